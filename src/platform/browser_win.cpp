#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "platform/browser.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Some shell handlers are COM objects; the call may come from any thread.
class ComScope {
  public:
    ComScope()
        : ok_(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (ok_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    bool ok_;
};

}  // namespace

void open_browser(const std::string& url) {
    ComScope com;
    // The shell hands an http address to the registered default browser. A failure is not
    // reported: the setup's log line already carries the address.
    const std::wstring wide = win::widen(url);
    ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void open_with_system(const std::filesystem::path& path) {
    ComScope com;
    ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform

#include <windows.h>

#include "platform/thread_name.h"
#include "platform/win_owned.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// SetThreadDescription exists from Windows 10 1607 on; looked up at run time so that older
// systems still start the agent, only without thread names.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F kernel32_function(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    static const auto set = kernel32_function<SetDescription>("SetThreadDescription");
    if (!set) return;
    const std::wstring wide = win::widen(name);
    set(GetCurrentThread(), wide.c_str());
}

std::string current_thread_name() {
    static const auto get = kernel32_function<GetDescription>("GetThreadDescription");
    if (!get) return {};
    PWSTR described = nullptr;
    if (FAILED(get(GetCurrentThread(), &described)) || !described) return {};
    const win::LocalPtr<wchar_t> text(described);
    return win::narrow(text.get());
}

}  // namespace platform

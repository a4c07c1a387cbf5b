#include <stdlib.h>
#include <windows.h>

#include <vector>

#include "platform/environment.h"
#include "platform/win_text.h"

namespace platform {

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wname = win::widen(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buf(n);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    return win::narrow(std::wstring_view(buf.data(), got));
}

void set_env(const std::string& name, const std::string& value) {
    // Both the Win32 block and the C runtime's copy, so that either reader sees the value.
    const std::wstring wname = win::widen(name), wvalue = win::widen(value);
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    _wputenv_s(wname.c_str(), wvalue.c_str());
}

void unset_env(const std::string& name) {
    const std::wstring wname = win::widen(name);
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
}

}  // namespace platform

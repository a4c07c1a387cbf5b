#pragma once
// UTF-8 <-> UTF-16 at the edge of the Win32 wide-character calls.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/system_call_error.h"
#include "platform/win_owned.h"

namespace platform::win {

inline std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// "{call} falló (error Windows {code}): {system message}".
inline std::string error_text(const char* call, DWORD code) {
    wchar_t* allocated = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&allocated), 0, nullptr);
    const LocalPtr<wchar_t> buf(allocated);
    std::string message;
    if (len && buf) {
        message = narrow(std::wstring_view(buf.get(), len));
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                    message.back() == ' ' || message.back() == '.'))
            message.pop_back();
    }
    if (message.empty()) message = "sin descripción del sistema";
    return failed_call_text(call, code, message);
}

}  // namespace platform::win

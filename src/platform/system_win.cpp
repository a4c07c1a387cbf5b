#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/win_text.h"

namespace platform {
std::string native_system_name() {
    return "Windows";
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

const char* line_end() {
    return "\r\n";
}

std::string host_name() {
    // The DNS host name as the user gave it, not the NetBIOS name (upper case, 15 characters).
    DWORD n = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
    if (n == 0) return "localhost";
    std::vector<wchar_t> buf(n);
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n) || n == 0) return "localhost";
    return win::narrow(std::wstring_view(buf.data(), n));
}

std::string os_release() {
    // GetVersionEx lies to programs without a manifest; RtlGetVersion tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return "";
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!fn || fn(&info) != 0) return "";
    if (info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000) return "11";
    if (info.dwMajorVersion == 10) return "10";
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 3) return "8.1";
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) return "8";
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) return "7";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
}

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

// The process's affinity within its processor group (at most 64 cores).
unsigned usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform

#include <windows.h>

#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// The file stays open without sharing until the process ends; Windows closes it then, so a
// process killed outright leaves no stale lock.
std::mutex g_mutex;
HANDLE g_handle = nullptr;

// One event per lock file, in this session's namespace: its name is a hash of the file's full
// path in lower case (FNV-1a), as a kernel object's name cannot hold backslashes.
std::wstring event_name(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(file, ec);
    if (ec) full = file;
    unsigned long long hash = 14695981039346656037ull;
    for (wchar_t c : full.wstring()) {
        hash ^= static_cast<unsigned long long>(std::towlower(c));
        hash *= 1099511628211ull;
    }
    wchar_t hex[17];
    swprintf(hex, 17, L"%016llx", hash);
    return L"Local\\OrvantisAgentRunning-" + std::wstring(hex);
}

}  // namespace

bool hold_instance_lock(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    if (g_handle) return true;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return false;
        // The folder's permissions keep this user out of a file another user made.
        if (code == ERROR_ACCESS_DENIED)
            throw ForeignLockFile(
                win::error_text("CreateFileW", code) + " ('" + win::narrow(file.wstring()) + "')",
                "");
        throw std::runtime_error(win::error_text("CreateFileW", code) + " ('" +
                                 win::narrow(file.wstring()) + "')");
    }
    g_handle = h;
    return true;
}

void keep_instance_lock_across_exec() noexcept {}

bool signal_lock_holder(const std::filesystem::path& file) noexcept {
    try {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name(file).c_str());
        if (!event) return false;
        const bool set = SetEvent(event) != 0;
        CloseHandle(event);
        return set;
    } catch (...) {
        return false;
    }
}

void watch_lock_signals(const std::filesystem::path& file, std::function<void()> on_signal) {
    // Auto-reset: each signal wakes the watcher once. Kept open until the process ends.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, event_name(file).c_str());
    if (!event) throw std::runtime_error(win::error_text("CreateEventW", GetLastError()));
    std::thread([event, on_signal = std::move(on_signal)] {
        while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) on_signal();
    }).detach();
}

}  // namespace platform

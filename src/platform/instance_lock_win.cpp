#include <windows.h>

#include <mutex>
#include <stdexcept>

#include "platform/instance_lock.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// The file stays open without sharing until the process ends; Windows closes it then, so a
// process killed outright leaves no stale lock.
std::mutex g_mutex;
HANDLE g_handle = nullptr;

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

}  // namespace platform

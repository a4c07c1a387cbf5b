#pragma once
// Ownership of what Win32 hands the caller to free: freed when the owner goes, on every path.
#include <windows.h>

#include <memory>

namespace platform::win {

// Memory the system allocated for the caller with LocalAlloc (FormatMessageW,
// ConvertSidToStringSidW, CommandLineToArgvW, GetThreadDescription).
struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

// A kernel object handle (a token, a thread, a process).
struct HandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace platform::win

#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/thread_cpu.h"

namespace platform {

struct ThreadCpuClock::Impl {
    HANDLE thread = nullptr;  // a real handle, valid on other threads and after the thread ends
};

ThreadCpuClock ThreadCpuClock::of_this_thread() {
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                         THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
        throw std::runtime_error("DuplicateHandle falló (error Windows " +
                                 std::to_string(GetLastError()) + ")");
    }
    ThreadCpuClock c;
    c.impl_ = new Impl{handle};
    return c;
}

ThreadCpuClock::ThreadCpuClock(ThreadCpuClock&& other) noexcept : impl_(other.impl_) {
    other.impl_ = nullptr;
}

ThreadCpuClock& ThreadCpuClock::operator=(ThreadCpuClock&& other) noexcept {
    if (this != &other) {
        if (impl_) CloseHandle(impl_->thread);
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

ThreadCpuClock::~ThreadCpuClock() {
    if (impl_) CloseHandle(impl_->thread);
    delete impl_;
}

std::chrono::nanoseconds ThreadCpuClock::used() const {
    if (impl_ == nullptr) return {};
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(impl_->thread, &created, &exited, &kernel, &user)) return {};
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts 100-nanosecond intervals.
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
}

}  // namespace platform

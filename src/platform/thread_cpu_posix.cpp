#include <pthread.h>
#include <time.h>

#include <stdexcept>

#include "platform/thread_cpu.h"

#if defined(__APPLE__)
#include <mach/mach.h>
#endif

namespace platform {

struct ThreadCpuClock::Impl {
#if defined(__APPLE__)
    mach_port_t thread = MACH_PORT_NULL;
#else
    clockid_t clock{};
#endif
};

ThreadCpuClock ThreadCpuClock::of_this_thread() {
    ThreadCpuClock c;
    auto* impl = new Impl;
#if defined(__APPLE__)
    impl->thread = pthread_mach_thread_np(pthread_self());
#else
    if (pthread_getcpuclockid(pthread_self(), &impl->clock) != 0) {
        delete impl;
        throw std::runtime_error("pthread_getcpuclockid falló");
    }
#endif
    c.impl_ = impl;
    return c;
}

ThreadCpuClock::ThreadCpuClock(ThreadCpuClock&& other) noexcept : impl_(other.impl_) {
    other.impl_ = nullptr;
}

ThreadCpuClock& ThreadCpuClock::operator=(ThreadCpuClock&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

ThreadCpuClock::~ThreadCpuClock() {
    delete impl_;
}

std::chrono::nanoseconds ThreadCpuClock::used() const {
    if (impl_ == nullptr) return {};
#if defined(__APPLE__)
    thread_basic_info_data_t info{};
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    if (thread_info(impl_->thread, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info),
                    &count) != KERN_SUCCESS) {
        return {};
    }
    return std::chrono::seconds(info.user_time.seconds + info.system_time.seconds) +
           std::chrono::microseconds(info.user_time.microseconds + info.system_time.microseconds);
#else
    timespec ts{};
    // A clock of a thread that has ended may be gone; its time then no longer counts.
    if (clock_gettime(impl_->clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#endif
}

}  // namespace platform

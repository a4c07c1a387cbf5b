#pragma once
// The processor time of one thread, readable from any other thread: a watchdog measures the
// work a thread has done instead of the time that has passed, so that a busy machine does not
// make a slow page look stuck.
#include <chrono>

namespace platform {

class ThreadCpuClock {
  public:
    // The calling thread's clock. Throws std::runtime_error when the system gives none.
    static ThreadCpuClock of_this_thread();

    ThreadCpuClock(ThreadCpuClock&&) noexcept;
    ThreadCpuClock& operator=(ThreadCpuClock&&) noexcept;
    ThreadCpuClock(const ThreadCpuClock&) = delete;
    ThreadCpuClock& operator=(const ThreadCpuClock&) = delete;
    ~ThreadCpuClock();

    // User and system time of the thread so far; after the thread has ended, what it had used
    // (or zero where the system no longer tells).
    std::chrono::nanoseconds used() const;

  private:
    ThreadCpuClock() = default;
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace platform

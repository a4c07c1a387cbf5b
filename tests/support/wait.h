#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `done` every 50 ms; false when `timeout` passed first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace testsupport

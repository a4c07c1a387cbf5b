#pragma once
// How a unit lets tests replace one of its parts (a spooler, the waits between retries) for a
// while: the unit keeps the part in a SeamSlot, and its ScopedXForTesting class is a
// ScopedSeam, which puts the test's part in place and the one before back when it goes, so a
// test cannot leave its replacement to the next one.
#include <mutex>
#include <utility>

namespace util {

template <class T>
class SeamSlot {
  public:
    SeamSlot() = default;
    explicit SeamSlot(T initial) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Puts `value` in place; returns the one it replaces.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        std::swap(value, value_);
        return value;
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

template <class T>
class ScopedSeam {
  public:
    ScopedSeam(SeamSlot<T>& slot, T value)
        : slot_(slot), previous_(slot.exchange(std::move(value))) {}
    ~ScopedSeam() { slot_.exchange(std::move(previous_)); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

  private:
    SeamSlot<T>& slot_;
    T previous_;
};

}  // namespace util

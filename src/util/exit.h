#pragma once
#include <functional>

#include "util/test_seam.h"

namespace util {

// Ends the process: flushes the logs, then leaves without running static destructors, which
// other threads may still be using.
[[noreturn]] void exit_process(int code);

// What exit_process flushes first (the logger registers its own when it is first used).
void set_flush_hook(void (*flush)());

// What exit_process does, after the flush, when the process ends with a code other than 0: the
// windowless program tells its user why it ends. nullptr: nothing.
void set_exit_notice(void (*notice)(int code));

// The test seam: while one lives, exit_process calls `hook` in place of the real ending (after
// nothing else); the hook must not return (it throws). The agent never makes one.
class ScopedExitHookForTesting : ScopedSeam<std::function<void(int)>> {
  public:
    explicit ScopedExitHookForTesting(std::function<void(int)> hook);
};

}  // namespace util

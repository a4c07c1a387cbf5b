#pragma once
#include <functional>

namespace util {

// Ends the process: flushes the logs, then leaves without running static destructors, which
// other threads may still be using.
[[noreturn]] void exit_process(int code);

// What exit_process flushes first (the logger registers its own when it is first used).
void set_flush_hook(void (*flush)());

// What exit_process does, after the flush, when the process ends with a code other than 0: the
// windowless program tells its user why it ends. nullptr: nothing.
void set_exit_notice(void (*notice)(int code));

// Tests put a hook in place of the real ending; the hook must not return (it throws).
void set_exit_hook(std::function<void(int)> hook);

}  // namespace util

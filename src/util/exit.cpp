#include "util/exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

// AddressSanitizer builds (GCC names it one way, Clang the other); LeakSanitizer comes with it
// everywhere but on Windows.
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
#define ORVANTIS_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature) && !defined(_WIN32)
#if __has_feature(address_sanitizer)
#define ORVANTIS_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef ORVANTIS_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace util {
namespace {
SeamSlot<std::function<void(int)>> g_hook;
std::atomic<void (*)()> g_flush{nullptr};
std::atomic<void (*)(int)> g_notice{nullptr};
}  // namespace

void set_flush_hook(void (*flush)()) {
    g_flush = flush;
}

void set_exit_notice(void (*notice)(int code)) {
    g_notice = notice;
}

void exit_process(int code) {
    if (const auto hook = g_hook.get()) {
        hook(code);
        std::abort();  // a hook that returns breaks the promise of [[noreturn]]
    }
    if (auto flush = g_flush.load()) flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Only once, even when another thread ends the process while the notice is shown.
    if (auto notice = g_notice.exchange(nullptr); notice && code != 0) notice(code);
#ifdef ORVANTIS_LEAK_CHECK_AT_EXIT
    // _Exit skips LeakSanitizer's check at exit; this one reports and keeps the exit code.
    __lsan_do_recoverable_leak_check();
#endif
    std::_Exit(code);
}

ScopedExitHookForTesting::ScopedExitHookForTesting(std::function<void(int)> hook)
    : ScopedSeam(g_hook, std::move(hook)) {}

}  // namespace util

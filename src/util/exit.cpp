#include "util/exit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "modules/logger.h"

namespace util {
namespace {
std::mutex g_hook_mutex;
std::function<void(int)> g_hook;
}  // namespace

void exit_process(int code) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) {
        hook(code);
        std::abort();  // a hook that returns breaks the promise of [[noreturn]]
    }
    logger::flush_all();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void set_exit_hook(std::function<void(int)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

}  // namespace util

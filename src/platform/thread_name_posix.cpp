#include <pthread.h>

#include "platform/thread_name.h"

namespace platform {
namespace {

#if defined(__APPLE__)
constexpr size_t MAX_NAME_BYTES = 63;
#else
constexpr size_t MAX_NAME_BYTES = 15;  // the kernel's 16 bytes, terminator included
#endif

}  // namespace

void set_current_thread_name(std::string_view name) {
    const std::string fitted = fit_thread_name(name, MAX_NAME_BYTES);
#if defined(__APPLE__)
    pthread_setname_np(fitted.c_str());
#else
    pthread_setname_np(pthread_self(), fitted.c_str());
#endif
}

std::string current_thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace platform

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/console.h"

namespace platform {

void prepare_console() {}

void write_text(Stream stream, std::string_view utf8) {
    std::FILE* f = stream == Stream::out ? stdout : stderr;
    std::fwrite(utf8.data(), 1, utf8.size(), f);
    std::fflush(f);
}

bool stderr_supports_colour() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

void watch_interrupts(std::function<void()> on_interrupt) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_interrupt = std::move(on_interrupt)]() mutable {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        on_interrupt();
    }).detach();
}

}  // namespace platform

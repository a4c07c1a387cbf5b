// A program for the process tests that must watch what happens after a process is gone or
// has turned into another one:
//   detach MARKER DELAY_MS   starts itself detached as a reporter, then exits at once
//   report MARKER            writes what the detached process sees of itself
//   replace                  blocks SIGINT and SIGTERM, then becomes a shell that reports its
//                            signal mask
//   replace-missing          tries to become a program that does not exist
//   run-long MARKER          writes its pid to MARKER.helper, then runs a shell that writes its
//                            own pid to MARKER and sleeps, and waits for it
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "detach" && argc == 4) {
        const std::string marker = argv[2];
        const long delay_ms = std::stol(argv[3]);
        // A descriptor without close-on-exec, which must not reach the detached program.
        const int leaked = ::open("/dev/null", O_RDONLY);
        {
            std::ofstream(marker + ".parent")
                << ::getpid() << " " << ::getsid(0) << " " << leaked << " " << now_ns() << "\n";
        }
        platform::spawn_detached({platform::executable_path().string(), "report", marker},
                                 std::chrono::milliseconds(delay_ms));
        return 0;
    }
    if (mode == "report" && argc == 3) {
        // Run detached: what it can see of itself, the marker renamed into place last.
        const std::string marker = argv[2];
        const long long started = now_ns();
        std::string fds;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            std::vector<int> numbers;
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const int fd = std::atoi(e->d_name);
                if (fd != ::dirfd(d)) numbers.push_back(fd);
            }
            ::closedir(d);
            std::sort(numbers.begin(), numbers.end());
            for (int fd : numbers) fds += std::to_string(fd) + " ";
        }
        std::string targets;
        for (int fd = 0; fd < 3; ++fd) {
            char buf[4096] = {};
            const ssize_t n =
                ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
            targets += std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + " ";
        }
        {
            std::ofstream out(marker + ".tmp");
            out << started << "\n"
                << ::getppid() << " " << ::getsid(0) << "\n"
                << fds << "\n"
                << targets << "\n";
        }
        std::rename((marker + ".tmp").c_str(), marker.c_str());
        return 0;
    }
    if (mode == "replace") {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        platform::replace_process_image(
            "/bin/sh",
            {"sh", "-c", "grep SigBlk /proc/self/status; echo \"$0 $1\"", "replaced", "ok"});
    }
    if (mode == "replace-missing") {
        try {
            platform::replace_process_image("/nonexistent/orvantis-agent", {"orvantis-agent"});
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
            return 3;
        }
    }
    if (mode == "run-long" && argc == 3) {
        const std::string marker = argv[2];
        { std::ofstream(marker + ".helper") << ::getpid() << "\n"; }
        platform::run({"/bin/sh", "-c",
                       "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 60", marker},
                      "", std::chrono::seconds(120));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s detach MARKER DELAY_MS | replace | replace-missing | run-long MARKER\n",
                 argv[0]);
    return 2;
}

// Stands in for a new agent version. Asked "--version", prints UPDATE_PROBE_VERSION (1.5.0 when
// unset) and ends, as the agent does. Otherwise writes its pid and its arguments, one a line, to
// the file named by UPDATE_PROBE_RECORD, and ends with exit code 0. With UPDATE_PROBE_LOCK naming a
// file, a last line says whether this process holds a lock on it ("lock: held"), as seen by
// another process that tries to take it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool lock_held_by_this_process(const char* file) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(file, O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) != 0 ? 1 : 0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        const char* version = std::getenv("UPDATE_PROBE_VERSION");
        std::printf("%s\n", version ? version : "1.5.0");
        return 0;
    }
    const char* record = std::getenv("UPDATE_PROBE_RECORD");
    if (!record) return 3;
    const std::string part = std::string(record) + ".part";
    std::FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return 4;
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    if (const char* lock = std::getenv("UPDATE_PROBE_LOCK"))
        std::fprintf(f, "lock: %s\n", lock_held_by_this_process(lock) ? "held" : "free");
    if (std::fclose(f) != 0 || std::rename(part.c_str(), record) != 0) return 5;
    return 0;
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/process_common.h"

extern char** environ;

namespace platform {
namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("No se pudo crear una tubería: " + errno_text(errno));
#else
    if (::pipe(fds) != 0)
        throw std::runtime_error("No se pudo crear una tubería: " + errno_text(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// argv as the exec family wants it; the strings stay owned by the caller.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

bool is_secret(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto secret : SECRET_VARIABLES)
        if (name == secret) return true;
    return false;
}

// The environment a started program gets: ours without the agent's secrets. Built before any
// fork, since it allocates.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(const EnvironmentChanges& changes = {}) {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            if (is_secret(entry)) continue;
            const std::string_view name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const auto& [n, v] : changes) changed = changed || n == name;
            if (!changed) entries_.emplace_back(entry);
        }
        for (const auto& [n, v] : changes) entries_.push_back(n + "=" + v);
        for (const auto& entry : entries_) pointers_.push_back(const_cast<char*>(entry.c_str()));
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The file exec would run for `program`: itself when it names a directory, else the first
// executable match on PATH. Empty when there is none.
std::string resolve_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* env_path = std::getenv("PATH");
    std::string_view path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const size_t colon = path.find(':');
        std::string dir(path.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return {};
        path.remove_prefix(colon + 1);
    }
}

// Signals stay blocked in the agent's threads; a child must start with none blocked and every
// disposition at its default.
void reset_signals_in_child() {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &sa, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes (or, with `cloexec_only`, marks close-on-exec) every descriptor from `first` up.
// Safe between fork and exec: system calls only.
void close_descriptors_from(int first, long max_fd, bool cloexec_only) {
#if defined(__linux__) && defined(SYS_close_range)
    const unsigned flags = cloexec_only ? 4u /* CLOSE_RANGE_CLOEXEC */ : 0u;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, flags) == 0) return;
#endif
    for (long fd = first; fd < max_fd; ++fd) {
        if (cloexec_only)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        else
            ::close(static_cast<int>(fd));
    }
}

// Closes every descriptor in [first, end). Safe between fork and exec.
[[maybe_unused]] void close_descriptors_between(int first, int end) {
#if defined(__linux__) && defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(end - 1),
                  0u) == 0)
        return;
#endif
    for (int fd = first; fd < end; ++fd) ::close(fd);
}

long descriptor_limit() {
    const long n = ::sysconf(_SC_OPEN_MAX);
    return n > 0 ? std::min(n, 65536L) : 1024L;
}

// SIGPIPE from writing to a child that stopped reading would end the agent: it is blocked in
// this thread while writing and a pending one is consumed afterwards.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const struct timespec zero {};
            while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

// Kills and reaps the child unless it has already been reaped, so that no path leaves a
// running program or a zombie behind.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) kill_and_reap();
    }
    pid_t pid() const { return pid_; }
    bool reaped() const { return pid_ <= 0; }

    // Non-blocking; true once the child has ended (and been reaped).
    bool poll_exit() {
        if (pid_ <= 0) return true;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            finish(status);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;  // not ours to wait for any more
            exit_code_ = -1;
            return true;
        }
        return false;
    }

    void wait() {
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                finish(status);
            } else if (r < 0 && errno != EINTR) {
                pid_ = -1;
                exit_code_ = -1;
            }
        }
    }

    // The child leads its own process group: the whole group goes, so that a script's own
    // children do not linger after it.
    void kill_and_reap() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait();
    }

    int exit_code() const { return exit_code_; }

  private:
    void finish(int status) {
        pid_ = -1;
        if (WIFEXITED(status))
            exit_code_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exit_code_ = 128 + WTERMSIG(status);
        else
            exit_code_ = -1;
    }

    pid_t pid_;
    int exit_code_ = -1;
};

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

#if defined(__linux__)
// A program started here ends with the thread that started it, so with the agent: `lp` cut off
// by the agent's end (a crash, kill -9, a power cut's shutdown) must not hand the job over
// behind its back, since the agent, started again, would print it a second time. Linux only:
// the fork is for the parent-death signal, which posix_spawn cannot ask for.
pid_t spawn_child(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                  const EnvironmentChanges& changes) {
    const std::string path = resolve_on_path(argv[0]);
    if (path.empty()) throw program_not_found(argv[0]);
    auto args = c_argv(argv);
    ChildEnvironment env(changes);
    Pipe report = make_pipe();  // carries exec's error back; closed by a successful exec
    const int report_fd = report.write.get();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + errno_text(errno));
    if (pid == 0) {
        // System calls only from here: other threads of the agent may hold any lock.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the agent already ended
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (report_fd > 3) close_descriptors_between(3, report_fd);
        close_descriptors_from(report_fd + 1, descriptor_limit(), false);
        reset_signals_in_child();
        ::execve(path.c_str(), args.data(), env.get());
        const int e = errno;
        [[maybe_unused]] const auto n = ::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    report.write.reset();
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        Child(pid).wait();
        if (exec_error == ENOENT) throw program_not_found(argv[0]);
        throw std::runtime_error("No se pudo ejecutar " + argv[0] + ": " + errno_text(exec_error));
    }
    return pid;
}
#else
pid_t spawn_child(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                  const EnvironmentChanges& changes) {
    SpawnAttributes sa;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&sa.attr, flags);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setpgroup(&sa.attr, 0);

    posix_spawn_file_actions_adddup2(&sa.actions, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, err_fd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
#endif

    auto args = c_argv(argv);
    ChildEnvironment env(changes);
    pid_t pid = -1;
    // posix_spawnp looks the program up on our own PATH; the child gets `env`.
    const int rc = ::posix_spawnp(&pid, args[0], &sa.actions, &sa.attr, args.data(), env.get());
    if (rc == ENOENT) throw program_not_found(argv[0]);
    if (rc != 0) throw std::runtime_error("No se pudo ejecutar " + argv[0] + ": " + errno_text(rc));
    return pid;
}
#endif

std::vector<std::string> g_arguments;

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Reads what `fd` holds now into `sink`; false (and `fd` closed) at end of file.
bool drain(Fd& fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

// Writes the next piece of `input` into the child's standard input; closes it when all is
// written or the child wants no more.
void feed_more(Fd& feed, short revents, const std::string& input, size_t& fed) {
    if (revents & (POLLERR | POLLHUP)) {
        feed.reset();  // the child closed its input: the rest is not wanted
        return;
    }
    const size_t chunk = std::min<size_t>(input.size() - fed, 1u << 16);
    const ssize_t w = ::write(feed.get(), input.data() + fed, chunk);
    if (w > 0) {
        fed += static_cast<size_t>(w);
        if (fed == input.size()) feed.reset();
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        feed.reset();
    }
}

// Feeds `input` and collects both outputs until they close, the child ends or the deadline.
void exchange(Fd& feed, const std::string& input, Fd& out, Fd& err, Child& child, RunResult& result,
              Clock::time_point deadline) {
    size_t fed = 0;
    if (input.empty()) feed.reset();
    while (out || err) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Wakes at least every 100 ms: a program that ended while something it started still
        // holds our pipes open must not keep us waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 100));
        pollfd fds[3];
        nfds_t n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (feed) idx_in = static_cast<int>(n), fds[n++] = {feed.get(), POLLOUT, 0};
        if (out) idx_out = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
        if (err) idx_err = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
        const int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll: " + errno_text(errno));
        }
        if (ready == 0) {
            if (!child.poll_exit()) continue;
            if (out) drain(out, result.out);
            if (err) drain(err, result.err);
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents) feed_more(feed, fds[idx_in].revents, input, fed);
        if (idx_out >= 0 && fds[idx_out].revents) drain(out, result.out);
        if (idx_err >= 0 && fds[idx_err].revents) drain(err, result.err);
    }
    feed.reset();
}

// Both outputs are closed (or the time is up); the program itself may still be finishing.
int wait_for_exit(Child& child, Clock::time_point deadline, const std::string& program,
                  std::chrono::milliseconds timeout) {
    while (!child.poll_exit()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            child.kill_and_reap();
            throw program_timed_out(program, timeout);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const struct timespec pause {
            0, static_cast<long>(std::min<long long>(left.count() + 1, 10)) * 1000000L
        };
        ::nanosleep(&pause, nullptr);
    }
    return child.exit_code();
}

// Runs argv with `child_stdin` as its standard input and `input` written through `feed`.
RunResult run_with(const std::vector<std::string>& argv, int child_stdin, Fd feed,
                   const std::string& input, std::chrono::milliseconds timeout,
                   const EnvironmentChanges& changes, Fd* child_end) {
    require_program(argv);
    const auto deadline = Clock::now() + timeout;
    Pipe out = make_pipe(), err = make_pipe();
    Child child(spawn_child(argv, child_stdin, out.write.get(), err.write.get(), changes));
    if (child_end) child_end->reset();
    out.write.reset();
    err.write.reset();
    if (feed) set_nonblocking(feed.get());
    set_nonblocking(out.read.get());
    set_nonblocking(err.read.get());

    SigpipeGuard sigpipe_guard;
    RunResult result;
    exchange(feed, input, out.read, err.read, child, result, deadline);
    result.exit_code = wait_for_exit(child, deadline, argv[0], timeout);
    return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout, const EnvironmentChanges& changes) {
    Pipe in = make_pipe();
    const int child_stdin = in.read.get();
    return run_with(argv, child_stdin, std::move(in.write), input, timeout, changes, &in.read);
}

RunResult run(const std::vector<std::string>& argv, HeldFile& input,
              std::chrono::milliseconds timeout) {
    input.rewind();  // the child reads through the same open file, from where it stands
    return run_with(argv, static_cast<int>(input.handle()), Fd(), "", timeout, {}, nullptr);
}

void spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds delay) {
    require_program(argv);
    // Everything that allocates happens here, before fork: between fork and exec a
    // multi-threaded program may only make system calls.
    const std::string program = resolve_on_path(argv[0]);
    if (program.empty() || ::access(program.c_str(), F_OK) != 0) throw program_not_found(argv[0]);
    auto args = c_argv(argv);
    ChildEnvironment env;
    const long max_fd = descriptor_limit();
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) throw std::runtime_error("No se pudo abrir /dev/null: " + errno_text(errno));
    // Carries the grandchild's exec error back; closed by a successful exec.
    Pipe report = make_pipe();
    const bool wait_for_exec = delay.count() <= 0;
    const struct timespec pause {
        static_cast<time_t>(delay.count() / 1000),
            static_cast<long>(delay.count() % 1000) * 1000000L
    };

    const pid_t middle = ::fork();
    if (middle < 0) throw std::runtime_error("fork: " + errno_text(errno));
    if (middle == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // The grandchild: no controlling terminal, no parent to wait for it but init.
        reset_signals_in_child();
        ::dup2(null_fd.get(), STDIN_FILENO);
        ::dup2(null_fd.get(), STDOUT_FILENO);
        ::dup2(null_fd.get(), STDERR_FILENO);
        int report_fd = -1;
        if (wait_for_exec) {
            report_fd = ::dup2(report.write.get(), 3);
            if (report_fd >= 0) ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
        }
        close_descriptors_from(wait_for_exec ? 4 : 3, max_fd, false);
        if (!wait_for_exec) {
            struct timespec left = pause;
            while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
        ::execve(program.c_str(), args.data(), env.get());
        const int e = errno;
        if (report_fd >= 0) {
            [[maybe_unused]] ssize_t w = ::write(report_fd, &e, sizeof e);
        }
        ::_exit(127);
    }

    report.write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("No se pudo iniciar " + argv[0] + " en segundo plano");
    if (wait_for_exec) {
        int child_errno = 0;
        ssize_t n;
        while ((n = ::read(report.read.get(), &child_errno, sizeof child_errno)) < 0 &&
               errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof child_errno)) {
            if (child_errno == ENOENT) throw program_not_found(argv[0]);
            throw std::runtime_error("No se pudo ejecutar " + argv[0] + ": " +
                                     errno_text(child_errno));
        }
    }
}

void replace_process_image(const std::filesystem::path& path,
                           const std::vector<std::string>& argv) {
    auto args = c_argv(argv);
    // The new image keeps this thread's signal mask (the agent blocks SIGINT and SIGTERM) and
    // every descriptor without close-on-exec: neither belongs to it. Marking rather than
    // closing keeps the running program intact should exec fail.
    close_descriptors_from(3, descriptor_limit(), true);
    keep_instance_lock_across_exec();
    sigset_t none, old;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old);
    ::execv(path.c_str(), args.data());
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw std::runtime_error("No se pudo ejecutar " + path.string() + ": " + errno_text(e));
}

long current_process_id() {
    return static_cast<long>(::getpid());
}

bool process_running(long pid) {
    if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const std::vector<std::string>& process_arguments() {
    return g_arguments;
}

void set_process_arguments(std::vector<std::string> argv) {
    g_arguments = std::move(argv);
}

}  // namespace platform

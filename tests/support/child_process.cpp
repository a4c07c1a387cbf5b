#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

bool is_agent_setting(const std::string& name) {
    return name.rfind("ORVANTIS_", 0) == 0 || name.rfind("AGENT_", 0) == 0 ||
           name == "HEARTBEAT_INTERVAL" || name == "LOG_LEVEL" || name == "ACCOUNT_NAME" ||
           name == "DISPLAY" || name == "WAYLAND_DISPLAY";
}

std::map<std::string, std::string> environment_without_agent_settings() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos || is_agent_setting(entry.substr(0, eq))) continue;
        vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return vars;
}

pid_t start_child(const ChildLaunch& launch) {
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argv_s = launch.argv;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : launch.env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_path = launch.out.string();
    const std::string err_path = launch.err.string();
    const std::string cwd = launch.dir.string();
    const auto limit = launch.file_size_limit;

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (limit) {
        const struct rlimit fsize { static_cast<rlim_t>(*limit), static_cast<rlim_t>(*limit) };
        if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(125);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be refused: a short quiet wait for the kernel to hand back its status.
    for (int i = 0; i < 250; ++i) {
        if (auto code = try_reap(pid)) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace testsupport

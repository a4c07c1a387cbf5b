#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"
#include "support/wait.h"

extern char** environ;

namespace testsupport {
namespace {

bool is_agent_setting(const std::string& name) {
    return name.rfind("ORVANTIS_", 0) == 0 || name.rfind("AGENT_", 0) == 0 ||
           name == "HEARTBEAT_INTERVAL" || name == "LOG_LEVEL" || name == "ACCOUNT_NAME" ||
           name == "DISPLAY" || name == "WAYLAND_DISPLAY";
}

}  // namespace

AgentProcess::AgentProcess(std::filesystem::path dir, std::filesystem::path binary)
    : dir_(std::move(dir)) {
    if (binary.empty()) binary = ORVANTIS_AGENT_BINARY;
    exe_ = dir_ / binary.filename();
    std::filesystem::copy_file(binary, exe_, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);

    std::string opener_template =
        (std::filesystem::temp_directory_path() / "orvantis-opener-XXXXXX").string();
    if (!mkdtemp(opener_template.data())) throw std::runtime_error("mkdtemp failed");
    opener_dir_ = opener_template;
    const auto opener = opener_dir_ / "xdg-open";
    std::ofstream(opener)
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$(dirname \"$0\")/opened.txt\"\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

AgentProcess::~AgentProcess() {
    kill();
    std::error_code ec;
    std::filesystem::remove_all(opener_dir_, ec);
}

std::string AgentProcess::browser_opened() const {
    return read_file(opener_dir_ / "opened.txt");
}

void AgentProcess::write_env(const std::string& text) const {
    std::ofstream out(dir_ / ".env", std::ios::binary | std::ios::trunc);
    out << text;
}

void AgentProcess::start(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> extra = env;
    const char* path = std::getenv("PATH");
    extra.emplace("PATH", opener_dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        if (is_agent_setting(name) || extra.count(name)) continue;
        envs.push_back(entry);
    }
    for (const auto& [k, v] : extra) envs.push_back(k + "=" + v);

    std::vector<std::string> argv_s{exe_.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = (dir_ / "stdout.txt").string();
    const std::string err_path = (dir_ / "stderr.txt").string();
    const std::string cwd = dir_.string();
    const auto limit = file_size_limit_;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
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
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    exit_code_.reset();
}

std::string AgentProcess::stderr_text() const {
    return read_file(dir_ / "stderr.txt");
}
std::string AgentProcess::stdout_text() const {
    return read_file(dir_ / "stdout.txt");
}
std::string AgentProcess::log_text() const {
    return read_file(dir_ / "logs" / "agent.log");
}

bool AgentProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                   std::source_location where) const {
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout,
                      "'" + text + "' in the agent's stderr", where);
}

bool AgentProcess::reap() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout,
                                           std::source_location where) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    if (timeout <= 0ms) {
        reap();
        return exit_code_;
    }
    wait_until([&] { return reap(); }, timeout, "the agent to exit", where, 20ms);
    return exit_code_;
}

bool AgentProcess::running() {
    return pid_ > 0 && !wait_exit(0ms);
}

void AgentProcess::interrupt() const {
    if (pid_ > 0) ::kill(pid_, SIGINT);
}

void AgentProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be refused: a short quiet wait for the kernel to hand back its status.
    for (int i = 0; i < 250 && !reap(); ++i) std::this_thread::sleep_for(20ms);
}

}  // namespace testsupport

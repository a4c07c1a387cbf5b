#include "support/agent_process.h"

#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace testsupport {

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
    ChildLaunch launch;
    launch.env = environment_without_agent_settings();
    for (const auto& [k, v] : env) launch.env[k] = v;
    const char* path = std::getenv("PATH");
    if (!env.count("PATH"))
        launch.env["PATH"] = opener_dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
    launch.argv = {exe_.string()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.dir = dir_;
    launch.out = dir_ / "stdout.txt";
    launch.err = dir_ / "stderr.txt";
    launch.file_size_limit = file_size_limit_;
    pid_ = start_child(launch);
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
    const auto code = try_reap(pid_);
    if (!code) return false;
    exit_code_ = code;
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
    if (const auto code = kill_and_reap(pid_)) {
        exit_code_ = code;
        pid_ = -1;
    }
}

}  // namespace testsupport

#include "winagent/wine_agent.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/child_process.h"

namespace winagent_test {
namespace fs = std::filesystem;

namespace {

std::string required_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run this program through scripts/wine-tests.sh");
    return v;
}

}  // namespace

fs::path wine_prefix() {
    return required_env("WINEPREFIX");
}

fs::path drive_c(const std::string& relative) {
    return wine_prefix() / "drive_c" / fs::path(std::u8string(relative.begin(), relative.end()));
}

std::string windows_path(const fs::path& unix_path) {
    const fs::path c = fs::weakly_canonical(wine_prefix() / "drive_c");
    const fs::path p = fs::weakly_canonical(unix_path);
    std::string rest;
    std::string out;
    const std::string cs = c.string(), ps = p.string();
    if (ps.rfind(cs + "/", 0) == 0) {
        out = "C:";
        rest = ps.substr(cs.size());
    } else {
        out = "Z:";
        rest = ps;
    }
    for (char& ch : rest)
        if (ch == '/') ch = '\\';
    return out + rest;
}

std::string queue(const std::string& role) {
    return required_env("ORVANTIS_WINE_QUEUE_PREFIX") + role;
}

fs::path capture_file(const std::string& role) {
    return fs::path(required_env("ORVANTIS_WINE_CAPTURE_DIR")) / (queue(role) + ".prn");
}

void clear_capture(const std::string& role) {
    std::error_code ec;
    fs::remove(capture_file(role), ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string wait_for_capture(const std::string& role, size_t min_size,
                             std::chrono::milliseconds timeout, std::source_location where) {
    std::string last;
    int steady = 0;
    wait_until(
        [&] {
            std::string now = read_file(capture_file(role));
            steady = (now == last && !now.empty()) ? steady + 1 : 0;
            last = std::move(now);
            return last.size() >= min_size && steady >= 3;
        },
        timeout,
        std::to_string(min_size) + " settled bytes in the capture of queue '" + queue(role) + "'",
        where, 200ms);
    return last;
}

WineAgent::WineAgent(fs::path dir, std::string exe, std::string name)
    : dir_(std::move(dir)), outputs_(name.empty() ? "" : name + ".") {
    owns_dir_ = fs::create_directories(dir_);
    const fs::path source = fs::path(ORVANTIS_WINDOWS_BUILD_DIR) / exe;
    exe_ = dir_ / (name.empty() ? exe : name);
    fs::copy_file(source, exe_, fs::copy_options::overwrite_existing);
}

WineAgent::~WineAgent() {
    kill();
    std::error_code ec;
    if (owns_dir_) {
        fs::remove_all(dir_, ec);
        return;
    }
    for (const fs::path& p :
         {exe_, dir_ / (outputs_ + "stdout.txt"), dir_ / (outputs_ + "stderr.txt")})
        fs::remove(p, ec);
}

void WineAgent::write_env(const std::string& text) const {
    std::ofstream out(dir_ / ".env", std::ios::binary | std::ios::trunc);
    out << text;
}

void WineAgent::start(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
    testsupport::ChildLaunch launch;
    launch.env = testsupport::environment_without_agent_settings();
    launch.env["ORVANTIS_NO_BROWSER"] = "1";
    // A Windows desktop always has its display: every Wine process of the run draws on the X
    // display scripts/wine-tests.sh started (one X driver for the whole Wine session).
    if (const char* display = std::getenv("ORVANTIS_WINE_DISPLAY")) launch.env["DISPLAY"] = display;
    for (const auto& [k, v] : env) launch.env[k] = v;
    launch.argv = {"wine"};
    launch.argv.insert(launch.argv.end(), console_.begin(), console_.end());
    launch.argv.push_back(console_.empty() ? exe_.string() : windows_path(exe_));
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.dir = dir_;
    launch.out = dir_ / (outputs_ + "stdout.txt");
    launch.err = dir_ / (outputs_ + "stderr.txt");
    pid_ = testsupport::start_child(launch);
    exit_code_.reset();
}

void WineAgent::use_console(const std::string& action, const std::string& wait_text) {
    console_ = {(fs::path(ORVANTIS_WINDOWS_BUILD_DIR) / "console_probe.exe").string(),
                windows_path(dir_ / "console.txt"), action, wait_text};
}

std::string WineAgent::console_text() const {
    return read_file(dir_ / "console.txt");
}

std::string WineAgent::stderr_text() const {
    return read_file(dir_ / (outputs_ + "stderr.txt"));
}
std::string WineAgent::stdout_text() const {
    return read_file(dir_ / (outputs_ + "stdout.txt"));
}
std::string WineAgent::log_text() const {
    return read_file(dir_ / "logs" / "agent.log");
}

bool WineAgent::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                std::source_location where) const {
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout,
                      "'" + text + "' in the Windows agent's stderr", where, 100ms);
}

bool WineAgent::wait_for_log(const std::string& text, std::chrono::milliseconds timeout,
                             std::source_location where) const {
    return wait_until([&] { return log_text().find(text) != std::string::npos; }, timeout,
                      "'" + text + "' in the Windows agent's agent.log", where, 100ms);
}

bool WineAgent::reap() {
    const auto code = testsupport::try_reap(pid_);
    if (!code) return false;
    exit_code_ = code;
    pid_ = -1;
    return true;
}

std::optional<int> WineAgent::wait_exit(std::chrono::milliseconds timeout,
                                        std::source_location where) {
    if (exit_code_ || pid_ <= 0) return exit_code_;
    if (timeout <= 0ms) {
        reap();
        return exit_code_;
    }
    wait_until([&] { return reap(); }, timeout, "the Windows agent to exit", where, 20ms);
    return exit_code_;
}

bool WineAgent::running() {
    return pid_ > 0 && !wait_exit(0ms);
}

void WineAgent::kill() {
    if (pid_ <= 0) return;
    if (const auto code = testsupport::kill_and_reap(pid_)) {
        exit_code_ = code;
        pid_ = -1;
    }
}

}  // namespace winagent_test

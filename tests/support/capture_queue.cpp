#include "support/capture_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/process.h"
#include "support/wait.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SETUP_HINT = "run scripts/cups-test-setup.sh (as root) first";

// lpadmin and friends live in sbin, which a test's PATH may lack.
platform::RunResult cups_tool(std::vector<std::string> argv) {
    try {
        return platform::run(argv, "", 30s);
    } catch (const platform::ProgramNotFound&) {
        argv[0] = "/usr/sbin/" + argv[0];
        return platform::run(argv, "", 30s);
    }
}

std::optional<fs::path> capture_dir_of(const std::string& queue) {
    const auto r = platform::run({"lpstat", "-v", queue}, "", 10s);
    const std::string marker = "orvantis-capture:";
    const size_t at = r.out.find(marker);
    if (r.exit_code != 0 || at == std::string::npos) return std::nullopt;
    std::string path = r.out.substr(at + marker.size());
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return fs::path(path).parent_path();
}

}  // namespace

std::optional<fs::path> require_cups() {
    try {
        const auto r = platform::run({"lpstat", "-r"}, "", 10s);
        if (r.out.find("is running") == std::string::npos ||
            r.out.find("not") != std::string::npos) {
            ADD_FAILURE() << "The CUPS scheduler is not running: " << SETUP_HINT;
            return std::nullopt;
        }
        std::optional<fs::path> dir;
        for (const auto& q : SETUP_QUEUES) {
            dir = capture_dir_of(q);
            if (!dir) {
                ADD_FAILURE() << "The CUPS test queue " << q << " is missing: " << SETUP_HINT;
                return std::nullopt;
            }
        }
        return dir;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "CUPS cannot be asked (" << e.what() << "): " << SETUP_HINT;
        return std::nullopt;
    }
}

CaptureQueue::CaptureQueue(const std::string& prefix) {
    static std::atomic<int> counter{0};
    const auto dir = require_cups();
    if (!dir) return;
    name_ = prefix + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    file_ = *dir / (name_ + ".out");
    std::error_code ec;
    fs::remove(file_, ec);
    const auto r = cups_tool(
        {"lpadmin", "-p", name_, "-E", "-v", "orvantis-capture:" + file_.string(), "-m", "raw"});
    if (r.exit_code != 0) {
        ADD_FAILURE() << "lpadmin could not create " << name_ << ": " << r.err << SETUP_HINT;
        return;
    }
    ready_ = true;
}

CaptureQueue::~CaptureQueue() {
    if (name_.empty()) return;
    try {
        cups_tool({"cancel", "-a", name_});
        cups_tool({"lpadmin", "-x", name_});
    } catch (...) {
    }
    std::error_code ec;
    fs::remove(file_, ec);
}

bool CaptureQueue::idle() const {
    return platform::run({"lpstat", "-o", name_}, "", 10s).out.empty();
}

std::string CaptureQueue::bytes() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string CaptureQueue::wait_for_bytes(size_t size, std::chrono::milliseconds timeout) const {
    std::string got;
    wait_until(
        [&] {
            got = bytes();
            return got.size() >= size;
        },
        timeout, std::to_string(size) + " bytes in the capture of queue '" + name_ + "'");
    return got;
}

std::string CaptureQueue::settled_bytes(std::chrono::milliseconds timeout) const {
    wait_until([&] { return idle(); }, timeout, "queue '" + name_ + "' idle");
    return bytes();
}

}  // namespace testsupport

#include "printing_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"

namespace printing_test {
namespace {

namespace fs = std::filesystem;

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

CaptureQueue::CaptureQueue() {
    static std::atomic<int> counter{0};
    const auto dir = require_cups();
    if (!dir) return;
    name_ = "orvantis_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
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

std::string CaptureQueue::wait_for_bytes(size_t size, std::chrono::milliseconds timeout) const {
    std::string got;
    wait_until(
        [&] {
            std::ifstream in(file_, std::ios::binary);
            got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return got.size() >= size;
        },
        timeout);
    return got;
}

std::string CaptureQueue::settled_bytes(std::chrono::milliseconds timeout) const {
    wait_until(
        [&] {
            const auto r = platform::run({"lpstat", "-o", name_}, "", 10s);
            return r.out.empty();
        },
        timeout);
    return wait_for_bytes(0, 0ms);
}

ScopedPath::ScopedPath(const fs::path& dir, bool keep_rest) : old_(platform::get_env("PATH")) {
    std::string value = dir.string();
    if (keep_rest && old_) value += ":" + *old_;
    platform::set_env("PATH", value);
}

ScopedPath::~ScopedPath() {
    if (old_)
        platform::set_env("PATH", *old_);
    else
        platform::unset_env("PATH");
}

void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    ::chmod(p.c_str(), 0755);
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

std::string sample_pdf() {
    // Offsets in the cross-reference table are those of this exact text.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
        "<< /Length 18 >>\nstream\n0 0 m 200 100 l S\n\nendstream",
    };
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 4; ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool process_ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace printing_test

// A log file that cannot be written (a full disk) is told on the console once, again only
// after writing recovered and failed anew, never cuts a line, and never stops the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "modules/logger/logger.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Standard error goes to a file while the object lives.
class CapturedStderr {
  public:
    explicit CapturedStderr(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return testsupport::read_file(file_);
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::shared_ptr<spdlog::logger> file_logger(const fs::path& path) {
    auto log = std::make_shared<spdlog::logger>("prueba", logger::make_file_sink(path));
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::trace);
    return log;
}

TEST(LogWriteFailure, FullDeviceIsToldOnceAndLoggingGoesOn) {
    testsupport::Sandbox box;
    fs::create_symlink("/dev/full", box.path("agent.log"));
    CapturedStderr err(box.path("stderr"));
    auto log = file_logger(box.path("agent.log"));
    for (int i = 0; i < 200; ++i) EXPECT_NO_THROW(log->info("Job #{} impreso", i));
    const std::string text = err.text();
    EXPECT_EQ(count(text, "[logger] No se pudo escribir en " + box.path("agent.log").string() +
                              ": No space left on device. Los mensajes siguen solo en la "
                              "consola.\n"),
              1u)
        << text;
    EXPECT_EQ(count(text, "[logger]"), 1u) << text;
}

TEST(LogWriteFailure, ToldAgainOnlyAfterRecoveringAndNoLineIsCut) {
    // The file-size limit stands in for a disk that fills up and is freed again.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto limit = [&](rlim_t bytes) {
        rlimit r = old;
        r.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    };

    testsupport::Sandbox box;
    const fs::path path = box.path("agent.log");
    CapturedStderr err(box.path("stderr"));
    auto log = file_logger(path);
    limit(1000);  // 61-byte lines: the 17th crosses the limit half-way
    for (int i = 0; i < 40; ++i) log->info("Línea de prueba número {:03}", i);
    limit(old.rlim_cur);  // space again
    for (int i = 40; i < 45; ++i) log->info("Línea de prueba número {:03}", i);
    limit(fs::file_size(path));  // full once more
    for (int i = 45; i < 50; ++i) log->info("Línea de prueba número {:03}", i);
    ::setrlimit(RLIMIT_FSIZE, &old);

    const std::string text = err.text();
    EXPECT_EQ(count(text, "[logger] No se pudo escribir en " + path.string() + ": File too large"),
              2u)
        << text;
    EXPECT_EQ(count(text, "[logger] Se escribe de nuevo en " + path.string() + ".\n"), 1u) << text;

    // Whole lines only: those before the first failure, then the five of the recovery.
    std::ifstream in(path);
    std::vector<std::string> numbers;
    for (std::string line; std::getline(in, line);) {
        ASSERT_NE(line.find("[INFO] prueba — Línea de prueba número "), std::string::npos) << line;
        numbers.push_back(line.substr(line.size() - 3));
    }
    ASSERT_GE(numbers.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(numbers.end() - 5, numbers.end()),
              (std::vector<std::string>{"040", "041", "042", "043", "044"}));
    for (size_t i = 0; i + 5 < numbers.size(); ++i) {
        char expected[24];
        std::snprintf(expected, sizeof expected, "%03zu", i);
        EXPECT_EQ(numbers[i], expected);
    }
    std::ifstream raw(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.back(), '\n');
}

}  // namespace

// The process facility on Windows, with this test program as the child (see wine_main.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "wine/wine_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string self() {
    return wine_test::utf8(platform::executable_path().wstring());
}

TEST(WineProcess, FeedsInputAndCollectsBothOutputsAndTheExitCode) {
    std::string input;
    for (int i = 0; i < 200000; ++i) input += static_cast<char>(i % 251);  // more than a pipe holds
    const auto r = platform::run({self(), "--child", "echo", "7"}, input, 60s);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(r.out == input) << r.out.size() << " bytes back of " << input.size();
    EXPECT_EQ(r.err, "err");

    const auto empty = platform::run({self(), "--child", "echo", "0"}, "", 60s);
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "");
}

TEST(WineProcess, ArgumentsArriveExactly) {
    const std::vector<std::string> args = {
        "a b",
        "c\"d",
        "e\\",
        "\\\\servidor\\cola\\",
        "Caja \xC3\x91"
        "and\xC3\xBA",
        "",
        "f\\\"g",
        "h\tj",
        "/VERYSILENT",
    };
    std::vector<std::string> argv = {self(), "--child", "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = platform::run(argv, "", 60s);
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected);
}

TEST(WineProcess, TimeOutStopsTheProgram) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(platform::run({self(), "--child", "sleep", "60000"}, "", 1s),
                 platform::ProgramTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(WineProcess, MissingProgramIsProgramNotFound) {
    EXPECT_THROW(platform::run({"no_existe_este_programa.exe"}, "", 10s),
                 platform::ProgramNotFound);
    EXPECT_THROW(platform::run({"C:\\no\\existe\\programa.exe", "x"}, "", 10s),
                 platform::ProgramNotFound);
}

// How the self-update starts the installer: on its own, with Inno Setup's silent switches.
TEST(WineProcess, DetachedProgramRunsOnItsOwnWithItsArguments) {
    const fs::path marker =
        platform::temp_directory() /
        fs::path(L"orvantis_detached_" + std::to_wstring(GetCurrentProcessId()) + L"_\u00f1.txt");
    fs::remove(marker);
    platform::spawn_detached({self(), "--child", "touch", wine_test::utf8(marker.wstring()),
                              "/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES"});
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(marker));
    std::ifstream in(marker, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "/VERYSILENT\n/NORESTART\n/SUPPRESSMSGBOXES\n");
    in.close();
    fs::remove(marker);
}

// Wine's CreateProcessW now and then fails a start with ERROR_INTERNAL_ERROR when the machine is
// loaded (seen once in several whole runs of the suite); such a start is tried again: this test
// counts the handles runs leave, and a failed start closes its own on the same paths.
platform::RunResult run_retrying(const std::vector<std::string>& argv, const std::string& input,
                                 std::chrono::milliseconds timeout) {
    for (int attempt = 1;; ++attempt) {
        try {
            return platform::run(argv, input, timeout);
        } catch (const platform::ProgramTimedOut&) {
            throw;
        } catch (const std::runtime_error& e) {
            if (attempt == 3 || std::string(e.what()).find("1359") == std::string::npos) throw;
        }
    }
}

TEST(WineProcess, RunsLeaveNoHandleBehind) {
    const auto once = [] {
        run_retrying({self(), "--child", "echo", "3"}, "abc", 60s);
        try {
            run_retrying({self(), "--child", "sleep", "60000"}, "", 200ms);
        } catch (const platform::ProgramTimedOut&) {
        }
    };
    once();
    const long before = wine_test::resources().kernel_handles;
    for (int i = 0; i < 20; ++i) once();
    EXPECT_EQ(wine_test::resources().kernel_handles, before);
}

}  // namespace

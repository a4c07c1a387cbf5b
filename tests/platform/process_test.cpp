#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::run;

// Processes whose parent is this test program, with their state letter (Z: a zombie).
std::vector<std::pair<pid_t, char>> own_children() {
    std::vector<std::pair<pid_t, char>> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.emplace_back(std::stoi(name), state);
    }
    return out;
}

// True once `pid` has ended (gone, or a zombie of whoever adopted it).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string bytes_of_every_kind(size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(Run, ExitCodesAndBothOutputs) {
    struct Case {
        std::string script;
        int code;
        std::string out, err;
    } cases[] = {
        {"exit 0", 0, "", ""},
        {"exit 7", 7, "", ""},
        {"printf 'a\\nb'; printf 'fallo\\n' >&2; exit 1", 1, "a\nb", "fallo\n"},
        {"kill -TERM $$", 128 + SIGTERM, "", ""},
        {"printf '\\377\\000x'", 0, std::string("\xff\0x", 3), ""},
    };
    for (const auto& c : cases) {
        const auto r = run({"sh", "-c", c.script}, "", 10s);
        EXPECT_EQ(r.exit_code, c.code) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
}

TEST(Run, SeveralMegabytesEachWayWithoutDeadlock) {
    // tee writes its input to both outputs as it reads, so all three pipes are full at once.
    const std::string input = bytes_of_every_kind(8u << 20);
    const auto r = run({"sh", "-c", "tee /dev/stderr"}, input, 60s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out == input) << r.out.size();
    EXPECT_TRUE(r.err == input) << r.err.size();
}

TEST(Run, ProgramThatStopsReadingEarlyDoesNotHurtTheCaller) {
    // The rest of the input meets a closed pipe: no SIGPIPE may end the test program.
    const auto r = run({"head", "-c", "10"}, std::string(8u << 20, 'y'), 30s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(10, 'y'));
    const auto ignores =
        run({"sh", "-c", "exec 0<&-; echo listo"}, std::string(4u << 20, 'z'), 30s);
    EXPECT_EQ(ignores.out, "listo\n");
}

TEST(Run, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> args = {
        "Caja 1",       "it's", "\"comillas\"", "$(touch pwned)", "`id`", "-d", "--", "", "a\\b\\",
        "línea\nnueva", "*",    "; rm -rf /",   "ñandú €",
    };
    std::vector<std::string> argv = {"sh", "-c", "printf '%s\\0' \"$@\"", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run(argv, "", 10s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got;
    size_t start = 0;
    for (size_t i = 0; i < r.out.size(); ++i)
        if (r.out[i] == '\0') {
            got.push_back(r.out.substr(start, i - start));
            start = i + 1;
        }
    EXPECT_EQ(got, args);
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Run, ArgumentHoldingANulIsRefusedRatherThanCut) {
    testsupport::Sandbox box;
    const std::string arg("-d Caja\0Cocina", 14);
    EXPECT_THROW(run({"touch", box.path("ran").string(), arg}, "", 20s), std::invalid_argument);
    EXPECT_THROW(platform::spawn_detached({"touch", box.path("ran").string(), arg}),
                 std::invalid_argument);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(box.path("ran")));
}

TEST(Run, MissingProgramIsToldApartFromOtherFailures) {
    testsupport::Sandbox box;
    EXPECT_THROW(run({"orvantis-no-such-program"}, "", 5s), platform::ProgramNotFound);
    EXPECT_THROW(run({(box.dir() / "nothing-here").string()}, "", 5s), platform::ProgramNotFound);
    try {
        run({"orvantis-no-such-program", "-a"}, "", 5s);
    } catch (const platform::ProgramNotFound& e) {
        EXPECT_STREQ(e.what(), "Programa no encontrado: orvantis-no-such-program");
    }

    // A file that is there but cannot be run is another failure.
    box.write("not-executable", "#!/bin/sh\necho hi\n");
    ::chmod(box.path("not-executable").c_str(), 0644);
    try {
        run({box.path("not-executable").string()}, "", 5s);
        ADD_FAILURE() << "no error";
    } catch (const platform::ProgramNotFound& e) {
        ADD_FAILURE() << "taken for a missing program: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
}

TEST(Run, HangingProgramIsKilledWithWhatItStartedAndLeavesNoZombie) {
    testsupport::Sandbox box;
    const std::string pidfile = box.path("sleeper").string();
    try {
        run({"sh", "-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pidfile}, "", 500ms);
        ADD_FAILURE() << "no time-out";
    } catch (const platform::ProgramTimedOut& e) {
        EXPECT_STREQ(e.what(), "El programa 'sh' no terminó en 500 ms y fue detenido");
    }
    const pid_t sleeper = std::stoi(box.read("sleeper"));
    EXPECT_TRUE(wait_until([&] { return ended(sleeper); }, 10s)) << "the program's child lives on";
    EXPECT_TRUE(own_children().empty());

    // Closing its outputs does not save a program from the time-out.
    EXPECT_THROW(run({"sh", "-c", "exec >&- 2>&-; sleep 60"}, "", 300ms),
                 platform::ProgramTimedOut);
    // Nor does never reading its input.
    EXPECT_THROW(run({"sleep", "60"}, std::string(1u << 20, 'x'), 300ms),
                 platform::ProgramTimedOut);
    EXPECT_TRUE(own_children().empty());
}

TEST(Run, ProgramThatEndsIsNotWaitedForWhileItsChildHoldsTheOutput) {
    testsupport::Sandbox box;
    const std::string pidfile = box.path("bg").string();
    // The background sleep keeps standard output open; with a 60 s sleep and a 20 s allowance
    // only a runner that stops at the program's end returns at all.
    const auto r =
        run({"sh", "-c", "sleep 60 & echo $! > \"$1\"; echo hecho", "sh", pidfile}, "", 20s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "hecho\n");
    ::kill(std::stoi(box.read("bg")), SIGKILL);
}

TEST(Run, ChildStartsWithNoSignalBlockedOrIgnored) {
    // The agent blocks SIGINT and SIGTERM in every thread; it may ignore SIGPIPE.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    struct sigaction ignore {
    }, old_hup{}, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &old_hup);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);

    const auto r = run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, "", 10s);

    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    std::istringstream lines(r.out);
    std::string blk_line, ign_line;
    std::getline(lines, blk_line);
    std::getline(lines, ign_line);
    EXPECT_EQ(blk_line, "SigBlk:\t0000000000000000");
    ASSERT_EQ(ign_line.rfind("SigIgn:\t", 0), 0u) << r.out;
    // Signals 1 to 31; the two real-time signals just above them belong to the C library,
    // which sets them in the child itself.
    const unsigned long long ignored = std::stoull(ign_line.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << ign_line;
}

TEST(Run, OnlyTheStandardDescriptorsReachTheChild) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    const auto r = run({"sh", "-c", "ls /proc/$$/fd"}, "", 10s);
    ::close(leaked);
    std::istringstream in(r.out);
    std::vector<std::string> fds;
    for (std::string fd; in >> fd;) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << r.out;
}

struct DetachReport {
    long long started_ns = 0;
    pid_t ppid = 0, sid = 0;
    std::string fds, std_targets;
};

DetachReport read_report(const fs::path& marker) {
    std::ifstream in(marker);
    DetachReport rep;
    std::string line;
    std::getline(in, line);
    rep.started_ns = std::stoll(line);
    in >> rep.ppid >> rep.sid;
    std::getline(in, line);
    std::getline(in, rep.fds);
    std::getline(in, rep.std_targets);
    return rep;
}

#if defined(__linux__)
// A program the agent started (lp handing a job over) must not go on when the agent is killed:
// started again, the agent would print that job a second time.
TEST(Run, AProgramEndsWhenTheProcessThatStartedItIsKilled) {
    testsupport::Sandbox box;
    const fs::path marker = box.path("child");
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        ::execl(PLATFORM_TEST_HELPER, PLATFORM_TEST_HELPER, "run-long", marker.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 20s)) << "the shell never ran";
    pid_t child = 0;
    std::ifstream(marker) >> child;
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, 0), 0) << "the shell ended by itself";

    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    // Gone, or a zombie waiting for init to reap it.
    const auto ended = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(wait_until(ended, 20s)) << "the program outlived the process that started it";
    ::kill(child, SIGKILL);
}
#endif

TEST(SpawnDetached, StartsAfterTheDelayAndOutlivesItsParent) {
    testsupport::Sandbox box;
    const fs::path marker = box.path("report");
    // The helper exits right after the call; run() returning at all shows that nothing of the
    // detached program holds the helper's output pipes.
    const auto r = run({PLATFORM_TEST_HELPER, "detach", marker.string(), "700"}, "", 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 20s)) << "the program never ran";

    std::ifstream parent_in(box.path("report.parent"));
    pid_t helper_pid, helper_sid;
    int leaked_fd;
    long long before_ns;
    parent_in >> helper_pid >> helper_sid >> leaked_fd >> before_ns;

    const DetachReport rep = read_report(marker);
    EXPECT_GE(rep.started_ns - before_ns, 700'000'000LL) << "started before its delay";
    EXPECT_NE(rep.ppid, helper_pid);
    EXPECT_NE(rep.sid, helper_sid) << "still in the caller's session";
    EXPECT_NE(rep.sid, ::getsid(0));
    EXPECT_EQ(rep.fds, "0 1 2 ") << "descriptor " << leaked_fd << " was the helper's";
    EXPECT_EQ(rep.std_targets, "/dev/null /dev/null /dev/null ");
}

TEST(SpawnDetached, MissingProgramFailsAtOnce) {
    EXPECT_THROW(platform::spawn_detached({"orvantis-no-such-program"}), platform::ProgramNotFound);
    EXPECT_THROW(platform::spawn_detached({"orvantis-no-such-program"}, 5s),
                 platform::ProgramNotFound);
    EXPECT_TRUE(own_children().empty());
}

TEST(ReplaceProcessImage, NewImageStartsWithNoSignalBlocked) {
    const auto r = run({PLATFORM_TEST_HELPER, "replace"}, "", 20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nreplaced ok\n");
}

TEST(ReplaceProcessImage, FailureIsThrownAndTheProgramGoesOn) {
    const auto r = run({PLATFORM_TEST_HELPER, "replace-missing"}, "", 20s);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out,
              "No se pudo ejecutar /nonexistent/orvantis-agent: No such file or directory\n");
}

}  // namespace

/*
 * Checks the logger from three sides: the pure text helpers, the file sink as seen through the
 * bytes it leaves on disk, and the shared loggers handed out by name. The sink tests build a
 * private logger over a file in their own sandbox directory, log through it, then read the file
 * back as lines or raw text. Several read the file without a flush, so they also depend on the
 * sink passing each line on at once.
 */
#include "modules/logger/logger.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Wraps a new sink in a logger of its own instead of asking get_logger, so tests share no state.
// The level is lowered because a fresh spdlog logger starts at info and would drop debug messages.
std::shared_ptr<spdlog::logger> file_logger(const fs::path& path, const std::string& name = "t") {
    auto l = std::make_shared<spdlog::logger>(name, logger::make_file_sink(path));
    l->set_level(spdlog::level::debug);
    return l;
}

// Splits at '\n' only: a final newline adds no empty entry, while a '\r' before it would stay at
// the end of the string.
std::vector<std::string> lines_of(const fs::path& p) {
    std::istringstream in(testsupport::read_file(p));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Logger, LevelNamesAndAliases) {
    using spdlog::level::level_enum;
    struct Case {
        const char* text;
        level_enum level;
    } cases[] = {{"DEBUG", spdlog::level::debug},       {"debug", spdlog::level::debug},
                 {"Info", spdlog::level::info},         {"WARNING", spdlog::level::warn},
                 {"warn", spdlog::level::warn},         {"ERROR", spdlog::level::err},
                 {"CRITICAL", spdlog::level::critical}, {"fatal", spdlog::level::critical},
                 {"verbose", spdlog::level::info},      {"", spdlog::level::info}};
    // Case does not matter, and unknown or empty text falls back to info instead of failing.
    for (const auto& c : cases) EXPECT_EQ(logger::level_from_text(c.text), c.level) << c.text;
}

TEST(Logger, FileLineFormat) {
    // The message arrives already formatted, so its "{}" must come out as plain text.
    EXPECT_EQ(logger::format_file_line("2026-01-02 03:04:05", spdlog::level::warn, "api_client",
                                       "Heartbeat respondió 401: {}"),
              "2026-01-02 03:04:05 [WARNING] api_client — Heartbeat respondió 401: {}");
    EXPECT_EQ(logger::format_file_line("t", spdlog::level::debug, "x", "m"), "t [DEBUG] x — m");
}

TEST(Logger, OutsideTextCannotForgeOrTurnALine) {
    testsupport::Sandbox box;
    auto l = file_logger(box.path("agent.log"), "job_poller");
    // The argument carries a line break and a complete imitation of a log entry. Written raw it
    // would make a third line; escaped, the file keeps two.
    l->info("Job #{} — '{}'", 7, "Ticket\r\n2026-12-21 00:00:00 [ERROR] main — falso");
    // U+202E reverses how the text after it is displayed, and ESC [2J clears a terminal. Both must
    // reach the file as visible escapes.
    l->info("Impresora '{}'", "Caja\u202e1\x1b[2J");
    l->flush();
    const auto lines = lines_of(box.path("agent.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(
        " [INFO] job_poller — Job #7 — 'Ticket\\r\\n2026-12-21 00:00:00 [ERROR] main — falso'"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" [INFO] job_poller — Impresora 'Caja\\u202e1\\x1b[2J'"))
        << lines[1];
}

TEST(Logger, LineEndsAsAskedAndOnlyThere) {
    testsupport::Sandbox box;
    auto l =
        std::make_shared<spdlog::logger>("t", logger::make_file_sink(box.path("a.log"), "\r\n"));
    l->info("uno");
    l->info("dos\ntres");
    l->flush();
    const std::string text = testsupport::read_file(box.path("a.log"));
    // Two messages give two line ends. The newline inside "dos\ntres" would make it three if it
    // were not escaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2) << text;
    EXPECT_TRUE(text.ends_with(" [INFO] t — dos\\ntres\r\n")) << text;
}

TEST(Logger, WritesWholeLinesWithTheUnitName) {
    testsupport::Sandbox box;
    auto l = file_logger(box.path("agent.log"), "job_poller");
    l->info("Job #{} impreso", 42);
    l->warn("texto con {llaves}");
    l->flush();
    const auto lines = lines_of(box.path("agent.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" [INFO] job_poller — Job #42 impreso"), std::string::npos) << lines[0];
    // The exact length proves that only a 19-character timestamp precedes the text and that no
    // '\r' follows it.
    EXPECT_EQ(lines[0].size(), std::string("2026-01-01 00:00:00").size() +
                                   std::string(" [INFO] job_poller — Job #42 impreso").size());
    EXPECT_NE(lines[1].find("[WARNING] job_poller — texto con {llaves}"), std::string::npos);
}

TEST(Logger, RotatesBeforeALineWouldReachTheLimit) {
    testsupport::Sandbox box;
    const auto log = box.path("agent.log");
    {  // an oversized file from an earlier run is rotated before the first new line
        // The temporary stream closes at the end of this statement, so the full-size file is on
        // disk before the sink opens it.
        std::ofstream(log) << std::string(logger::MAX_LOG_BYTES, 'x');
    }
    auto l = file_logger(log);
    l->info("first");
    // Exactly the old size: the file was moved aside without the new line being added to it first.
    EXPECT_EQ(fs::file_size(box.path("agent.log.1")), logger::MAX_LOG_BYTES);
    EXPECT_EQ(lines_of(log).size(), 1u);

    // Fill the file to just below the limit, then one more line rotates it.
    const std::string big(1000, 'y');
    // Each line takes 1034 bytes: 19 of timestamp, 14 of level and name, 1000 of text and the
    // newline. The inner loop stops with at most 1100 bytes left, so two more lines cannot both
    // fit and one must rotate. Four passes after the first rotation exceed the three backups kept.
    for (int rotation = 0; rotation < 4; ++rotation) {
        while (fs::file_size(log) + 1100 < logger::MAX_LOG_BYTES) l->info(big);
        l->info(big);
        l->info(big);
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(box.dir())) names.insert(e.path().filename());
    EXPECT_EQ(names,
              (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}));
    // The file of x's would fail both checks, being exactly at the limit and without a newline, so
    // passing also shows that it was dropped as the oldest.
    for (const auto& name : names) {
        EXPECT_LT(fs::file_size(box.path(name)), logger::MAX_LOG_BYTES) << name;
        const std::string text = box.read(name);
        EXPECT_EQ(text.back(), '\n') << name << " ends inside a line";
    }
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    testsupport::Sandbox box;
    auto l = file_logger(box.path("agent.log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                l->info("thread {} line {} {}", t, i, std::string(200, 'a' + t));
        });
    for (auto& th : threads) th.join();
    const auto lines = lines_of(box.path("agent.log"));
    ASSERT_EQ(lines.size(), 4000u);
    for (const auto& line : lines) {
        const auto pos = line.find("thread ");
        // "thread " is 7 characters long, so pos + 7 is the thread's number, a single digit
        // because there are 8 threads. Thread 3 must end in 200 times 'd'; a piece of another
        // thread's line would break the run.
        ASSERT_NE(pos, std::string::npos) << line;
        const char c = static_cast<char>('a' + (line[pos + 7] - '0'));
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, c)) << line;
    }
}

TEST(Logger, OneLoggerPerNameEvenWhenAskedConcurrently) {
    std::vector<logger::Logger> got(16);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of a vector sized beforehand, so the test needs no
    // lock.
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { got[i] = logger::get_logger("concurrent_unit"); });
    for (auto& t : threads) t.join();
    for (const auto& l : got) EXPECT_EQ(l.get(), got[0].get());
    // Setting up the same logger twice in a race could leave it with extra sinks; one created
    // without contention gives the number to expect.
    EXPECT_EQ(logger::get_logger("concurrent_unit")->sinks().size(),
              logger::get_logger("another_unit")->sinks().size());
}

}  // namespace

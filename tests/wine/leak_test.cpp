// Every path of the Windows printing routes releases what it took: a thousand documents,
// printed and failed, leave the process holding what it held before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/logger.h"
#include "modules/print_engine.h"
#include "wine/wine_support.h"

namespace {

constexpr int DOCUMENTS = 1000;

// One document of each path, in turn; failures are the expected outcome of some paths.
void print_one(int i, const std::vector<std::function<void()>>& paths) {
    try {
        paths[static_cast<size_t>(i) % paths.size()]();
    } catch (const std::exception&) {
    }
}

TEST(WineLeaks, AThousandDocumentsLeaveNoHandleBehind) {
    const std::string bulk = wine_test::queue("bulk");
    const std::string refusing = wine_test::queue("refusing");
    const std::vector<std::function<void()>> paths = {
        [&] { print_engine::print_job(bulk, "raw", 1, std::nullopt, std::string(512, 'x')); },
        [&] { print_engine::print_job("no_existe", "raw", 1, std::nullopt, "x"); },
        [&] { print_engine::print_job(refusing, "escpos", 1, std::nullopt, "\x1B@"); },
        [&] { print_engine::print_job(bulk, "escpos", 2, std::nullopt, "\x1B@\x1DV\x41"); },
    };
    // A line per document would bury the test's output.
    const auto log = logger::get_logger("print_engine");
    const auto level = log->level();
    log->set_level(spdlog::level::warn);
    for (int i = 0; i < 20; ++i) print_one(i, paths);  // lets lazily made state settle first
    const auto before = wine_test::resources();
    for (int i = 0; i < DOCUMENTS; ++i) print_one(i, paths);
    const auto after = wine_test::resources();
    log->set_level(level);
    EXPECT_EQ(wine_test::describe(after), wine_test::describe(before));
}

}  // namespace

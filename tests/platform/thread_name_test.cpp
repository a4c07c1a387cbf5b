#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/text.h"

namespace {

TEST(ThreadName, IsCutBetweenCharacters) {
    const struct {
        const char* name;
        size_t max;
        const char* fitted;
    } cases[] = {
        {"printer:Caja", 15, "printer:Caja"},
        {"printer:Caja-Principal", 15, "printer:Caja-Pr"},
        {"printer:Cañería", 15, "printer:Cañer"},    // "í" would be split at byte 15
        {"printer:Cañerías", 16, "printer:Cañerí"},  // ends right after "í"
        {"€€€€€€", 15, "€€€€€"},                     // three-byte characters
        {"printer:🖨🖨", 15, "printer:🖨"},    // four-byte characters
        {"", 15, ""},
    };
    for (const auto& c : cases) {
        const std::string fitted = platform::fit_thread_name(c.name, c.max);
        EXPECT_EQ(fitted, c.fitted) << c.name;
        EXPECT_LE(fitted.size(), c.max);
        EXPECT_TRUE(util::is_valid_utf8(fitted));
    }
}

TEST(ThreadName, TheSystemKeepsTheNameOfTheCallingThread) {
    std::string seen;
    std::thread([&] {
        platform::set_current_thread_name("printer:Cañería de abajo");
        seen = platform::current_thread_name();
    }).join();
    EXPECT_EQ(seen, "printer:Cañer");
}

}  // namespace

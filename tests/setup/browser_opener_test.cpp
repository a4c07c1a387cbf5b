// The browser opener hands the address to the desktop's opener program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/browser.h"
#include "platform/environment.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

class BrowserOpenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_path = platform::get_env("PATH").value_or("");
        // A stand-in for xdg-open that records its arguments, written whole by a rename.
        box.write("xdg-open",
                  "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "printf '%s\\n' \"$@\" > \"$dir/args.tmp\" && mv \"$dir/args.tmp\" "
                  "\"$dir/opened.txt\"\n");
        std::filesystem::permissions(box.path("xdg-open"), std::filesystem::perms::owner_all);
        platform::set_env("PATH", box.dir().string() + ":" + old_path);
    }
    void TearDown() override { platform::set_env("PATH", old_path); }
    bool opened_within(std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
            if (std::filesystem::exists(box.path("opened.txt"))) return true;
        }
        return std::filesystem::exists(box.path("opened.txt"));
    }

    testsupport::Sandbox box;
    std::string old_path;
};

TEST_F(BrowserOpenerTest, HandsTheAddressToTheOpenerAsOneArgument) {
    platform::open_browser("http://localhost:7171/setup?a=1&b=2 c");
    ASSERT_TRUE(opened_within(5s));
    EXPECT_EQ(box.read("opened.txt"), "http://localhost:7171/setup?a=1&b=2 c\n");
}

TEST_F(BrowserOpenerTest, NoOpenerIsNoError) {
    platform::set_env("PATH", box.path("empty").string());
    EXPECT_NO_THROW(platform::open_browser("http://localhost:7171/setup"));
}

}  // namespace

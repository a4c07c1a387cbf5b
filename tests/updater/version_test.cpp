#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "modules/auto_updater/auto_updater.h"
#include "modules/auto_updater/auto_updater_internal.h"

namespace {

using auto_updater::internal::_is_newer;
using nlohmann::json;

struct Case {
    json latest;
    json current;
    bool newer;
};

TEST(VersionComparison, Table) {
    const std::string huge = "1." + std::string(40, '9');
    const Case cases[] = {
        {"1.4.0", "1.4.0", false},
        {"1.4.1", "1.4.0", true},
        {"1.5", "1.4.0", true},
        {"2", "1.4.0", true},
        {"1.4.0.1", "1.4.0", true},
        {"1.4", "1.4.0", false},  // a beginning of the other is the smaller
        {"1.4.0", "1.4", true},
        {"1.10.0", "1.9.0", true},  // numbers, not text
        {"1.9.0", "1.10.0", false},
        {"1.3.9", "1.4.0", false},
        {"01.05.000", "1.5.0", false},  // leading zeros are the same number
        {"1.5.0", "01.04.000", true},
        // Anything but dot-separated digits is 0.0.0.
        {"v1.5.0", "1.4.0", false},
        {"1.5.0-beta", "1.4.0", false},
        {"1..5", "1.4.0", false},
        {"1.5.", "1.4.0", false},
        {".1.5", "1.4.0", false},
        {"", "1.4.0", false},
        {" 1.5", "1.4.0", false},
        {"+1.5", "1.4.0", false},
        {"-1.5", "1.4.0", false},
        {"1.5\n", "1.4.0", false},
        {"１.５", "1.4.0", false},     // full-width digits are not decimal digits here
        {"0.0.1", "1.4.0-rc", true},   // a bad current version is 0.0.0 too
        {"0.0.0.0", "garbage", true},  // 0.0.0 is a beginning of 0.0.0.0
        {"0.0.0", "garbage", false},
        // Values that are not text at all count as 0.0.0, not as their number.
        {5, "1.4.0", false},
        {5, "0.0", true},
        {5, "0.0.0", false},
        {1.5, "1.4.0", false},
        {nullptr, "0", true},
        {json::array({1, 5}), "1.4.0", false},
        {json::object({{"v", "9"}}), "1.4.0", false},
        {true, "1.4.0", false},
        // Parts beyond any integer type compare exactly, without overflow.
        {huge, "1.4.0", true},
        {huge + "8", huge + "7", true},
        {huge, huge, false},
        {"1.1" + std::string(30, '0'), "1." + std::string(30, '9'), true},
        {"1." + std::string(30, '0') + "1", "1.1", false},       // the same number
        {"18446744073709551616", "18446744073709551615", true},  // 2^64 vs 2^64 − 1
        {"18446744073709551615", "18446744073709551616", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_is_newer(c.latest, c.current), c.newer)
            << c.latest.dump() << " vs " << c.current.dump();
    }
}

TEST(VersionComparison, ArchFollowsTheWidthOfTheBuild) {
    EXPECT_STREQ(auto_updater::arch_for(32), "x86");
    EXPECT_STREQ(auto_updater::arch_for(64), "x64");
    EXPECT_STREQ(auto_updater::ARCH, sizeof(void*) == 4 ? "x86" : "x64");
}

}  // namespace

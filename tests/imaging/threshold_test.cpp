#include "imaging/threshold.h"

#include <gtest/gtest.h>

#include <string>

#include "golden.h"

namespace {

using imaging::Gray8;
using imaging_test::from_hex;
using imaging_test::to_hex;

TEST(Threshold, BelowTheLevelIsBlackTheRestWhite) {
    // 20 pixels, so that both the vector body and the tail see every boundary value.
    Gray8 img = from_hex({"00817F82FF0180817F82FF0180817F82FF018081"});
    imaging::threshold(img.view(), 130);
    EXPECT_EQ(to_hex(img.view()),
              (std::vector<std::string>{"000000FFFF00000000FFFF00000000FFFF000000"}));
}

}  // namespace

#include "imaging/crop.h"

#include <gtest/gtest.h>

#include <string>

#include "golden.h"

namespace {

using imaging::Gray8;
using imaging_test::from_hex;
using imaging_test::to_hex;

TEST(Crop, KeepsRowsAtFullWidthAndClampsToTheImage) {
    Gray8 img = from_hex({"0102", "0304", "0506", "0708"});
    imaging::crop_rows(img, 1, 3);
    EXPECT_EQ(to_hex(img.view()), (std::vector<std::string>{"0304", "0506"}));
    imaging::crop_rows(img, 0, 99);
    EXPECT_EQ(img.height, 2);
    const Gray8 src = from_hex({"010203", "040506", "070809"});
    EXPECT_EQ(to_hex(imaging::crop(src.view(), {1, 1, 3, 9})),
              (std::vector<std::string>{"0506", "0809"}));
    EXPECT_TRUE(imaging::crop(src.view(), {2, 2, 2, 3}).empty());
}

}  // namespace

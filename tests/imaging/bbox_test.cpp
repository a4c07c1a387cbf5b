#include "imaging/bbox.h"

#include <gtest/gtest.h>

#include <string>

#include "golden.h"

namespace {

using imaging::Box;
using imaging::Gray8;
using imaging_test::from_hex;

TEST(InkBox, FindsTheBoxOfNonWhitePixels) {
    EXPECT_EQ(imaging::ink_bbox(Gray8(5, 4, 255).view()), std::nullopt);
    EXPECT_EQ(imaging::ink_bbox(Gray8().view()), std::nullopt);
    const Gray8 img = from_hex({"FFFFFFFFFF", "FFFFFEFFFF", "FF00FFFFFF", "FFFFFFFFFF"});
    EXPECT_EQ(imaging::ink_bbox(img.view()), (Box{1, 1, 3, 3}));
    EXPECT_EQ(imaging::ink_bottom(img.view()), 3);
    EXPECT_EQ(imaging::ink_bottom(Gray8(5, 4, 255).view()), 0);
    EXPECT_EQ(imaging::ink_bbox(Gray8(3, 2, 0).view()), (Box{0, 0, 3, 2}));
}

}  // namespace

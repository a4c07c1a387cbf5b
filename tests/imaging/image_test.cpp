#include "imaging/image.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace {

using imaging::checked_area;

TEST(CheckedArea, RefusesNegativeAndOversizedAreasBeforeAllocating) {
    struct Case {
        int w, h;
        std::optional<std::size_t> bytes;  // empty: throws
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 1000, 0},
        {3, 4, 12},
        {65536, 32768, std::size_t{1} << 31},  // exactly the limit
        {65536, 32769, std::nullopt},
        {INT_MAX, INT_MAX, std::nullopt},
        {-1, 5, std::nullopt},
        {5, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        if (c.bytes) {
            EXPECT_EQ(checked_area(c.w, c.h), *c.bytes);
        } else {
            EXPECT_THROW(checked_area(c.w, c.h), imaging::ImageError);
        }
    }
    EXPECT_THROW(imaging::Gray8(INT_MAX, INT_MAX), imaging::ImageError);
}

TEST(Gray8, ViewsShareThePixelsAndRowsSelectASlice) {
    imaging::Gray8 img(5, 4, 9);
    EXPECT_EQ(img.stride, 5u);
    img.row(2)[3] = 1;
    const imaging::ConstView v = std::as_const(img).view();
    EXPECT_EQ(v.row(2)[3], 1);
    const imaging::ConstView slice = v.rows(2, 4);
    EXPECT_EQ(slice.height, 2);
    EXPECT_EQ(slice.row(0)[3], 1);
    EXPECT_EQ(imaging::to_gray8(slice).pixels,
              std::vector<std::uint8_t>({9, 9, 9, 1, 9, 9, 9, 9, 9, 9}));
}

}  // namespace

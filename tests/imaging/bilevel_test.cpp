// The steps after sharpening: threshold, ink box, crop and 1-bit packing.
#include <gtest/gtest.h>

#include <string>

#include "golden.h"
#include "imaging/bbox.h"
#include "imaging/crop.h"
#include "imaging/pack.h"
#include "imaging/threshold.h"

namespace {

using imaging::Box;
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

TEST(InkBox, FindsTheBoxOfNonWhitePixels) {
    EXPECT_EQ(imaging::ink_bbox(Gray8(5, 4, 255).view()), std::nullopt);
    EXPECT_EQ(imaging::ink_bbox(Gray8().view()), std::nullopt);
    const Gray8 img = from_hex({"FFFFFFFFFF", "FFFFFEFFFF", "FF00FFFFFF", "FFFFFFFFFF"});
    EXPECT_EQ(imaging::ink_bbox(img.view()), (Box{1, 1, 3, 3}));
    EXPECT_EQ(imaging::ink_bottom(img.view()), 3);
    EXPECT_EQ(imaging::ink_bottom(Gray8(5, 4, 255).view()), 0);
    EXPECT_EQ(imaging::ink_bbox(Gray8(3, 2, 0).view()), (Box{0, 0, 3, 2}));
}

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

TEST(Pack, BlackIsASetBitLeftmostInBitSevenPaddedWhite) {
    struct Case {
        int width;
        int step;           // every step-th pixel, from the first, is drawn ...
        std::uint8_t ink;   // ... with this value
        std::string bytes;  // one packed row, hexadecimal
    };
    const Case cases[] = {
        {1, 1, 0, "80"},
        {7, 3, 0, "92"},
        {8, 3, 0, "92"},
        {9, 3, 0, "9200"},
        {9, 1, 0, "FF80"},  // all black: the padding bits stay clear
        {16, 3, 0, "9249"},
        {17, 3, 0, "924900"},
        {33, 1, 0, "FFFFFFFF80"},
        {33, 3, 0, "9249249200"},
        {33, 3, 127, "9249249200"},  // 127 counts as black ...
        {33, 3, 128, "0000000000"},  // ... 128 as white, with no dithering
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " step " + std::to_string(c.step));
        Gray8 img(c.width, 2, 255);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < c.width; x += c.step) img.row(y)[x] = c.ink;
        std::string packed = "head";
        imaging::append_packed_1bit(img.view(), packed);
        ASSERT_EQ(packed.substr(0, 4), "head");
        std::string hex;
        char byte[3];
        for (std::size_t i = 4; i < packed.size(); ++i) {
            std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(packed[i]));
            hex += byte;
        }
        EXPECT_EQ(hex, c.bytes + c.bytes);
    }
    EXPECT_EQ(imaging::packed_row_bytes(575), 72u);
    EXPECT_EQ(imaging::packed_row_bytes(0), 0u);
}

}  // namespace

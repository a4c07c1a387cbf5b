#include "imaging/pack.h"

#include <gtest/gtest.h>

#include <string>

#include "golden.h"

namespace {

using imaging::Gray8;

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

#include "modules/print_engine/raster/print_engine_escpos.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/print_engine/print_error.h"

namespace {

using imaging::Gray8;
using print_engine::escpos_stream;

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

TEST(EscPos, AnEmptyListIsInitialiseAndCut) {
    EXPECT_EQ(escpos_stream({}), bytes({0x1B, 0x40, 0x1D, 0x56, 0x41, 0x00}));
}

TEST(EscPos, TwoPagesGiveHeadersRowsLineFeedsAndOneCut) {
    const std::string s = escpos_stream({Gray8(576, 1000), Gray8(576, 500)});
    ASSERT_EQ(s.size(), 2 + (8 + 72 * 1000 + 1) + (8 + 72 * 500 + 1) + 4u);
    EXPECT_EQ(s.substr(0, 2), bytes({0x1B, 0x40}));
    EXPECT_EQ(s.substr(2, 8), bytes({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0xE8, 0x03}));
    const std::size_t second = 2 + 8 + 72 * 1000;
    EXPECT_EQ(s[second], '\x0A');
    EXPECT_EQ(s.substr(second + 1, 8), bytes({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0xF4, 0x01}));
    EXPECT_EQ(s[second + 9 + 72 * 500], '\x0A');
    EXPECT_EQ(s.substr(s.size() - 4), bytes({0x1D, 0x56, 0x41, 0x00}));
    // White pages: every raster byte is clear.
    EXPECT_EQ(s.substr(10, 72 * 1000), std::string(72 * 1000, '\0'));
}

TEST(EscPos, HeaderFieldsAndRowPadding) {
    struct Case {
        int width, height;
        std::string size_bytes;  // xL xH yL yH
        std::string black_row;   // one row of an all-black page
    };
    const Case cases[] = {
        {576, 1, bytes({72, 0, 1, 0}), std::string(72, '\xFF')},
        {575, 1, bytes({72, 0, 1, 0}), std::string(71, '\xFF') + "\xFE"},  // last bit clear
        {1, 1, bytes({1, 0, 1, 0}), "\x80"},                               // only bit 7
        {8, 256, bytes({1, 0, 0, 1}), "\xFF"},
        {16, 1000, bytes({2, 0, 0xE8, 0x03}), "\xFF\xFF"},
        {2048, 2, bytes({0, 1, 2, 0}), std::string(256, '\xFF')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string s = escpos_stream({Gray8(c.width, c.height, 0)});
        EXPECT_EQ(s.substr(2, 4), bytes({0x1D, 0x76, 0x30, 0x00}));
        EXPECT_EQ(s.substr(6, 4), c.size_bytes);
        EXPECT_EQ(s.substr(10, c.black_row.size()), c.black_row);
        EXPECT_EQ(s.size(), 2 + 8 + c.black_row.size() * c.height + 1 + 4);
    }
}

TEST(EscPos, GreyPixelsAreNotDithered) {
    Gray8 page(16, 2, 255);
    for (int x = 0; x < 16; ++x) page.row(1)[x] = static_cast<std::uint8_t>(x < 8 ? 127 : 128);
    const std::string s = escpos_stream({page});
    EXPECT_EQ(s.substr(10, 4), bytes({0x00, 0x00, 0xFF, 0x00}));
}

TEST(EscPos, PagesBeyondSixteenBitFieldsFailWithASpanishText) {
    try {
        escpos_stream({Gray8(576, 100), Gray8(576, 65536)});
        FAIL() << "no error";
    } catch (const print_engine::PrintError& e) {
        EXPECT_STREQ(e.what(),
                     "Imagen demasiado grande para ESC/POS: 576×65536 px (máximo 65535 filas)");
    }
    EXPECT_NO_THROW(escpos_stream({Gray8(8, 65535)}));
    EXPECT_THROW(escpos_stream({Gray8(8 * 65536, 1)}), print_engine::PrintError);
    EXPECT_NO_THROW(escpos_stream({Gray8(8 * 65535, 1)}));
}

}  // namespace

#include "imaging/autocontrast.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace {

using imaging::Gray8;
using imaging_test::to_hex;

Gray8 contrasted(Gray8 img) {
    imaging::autocontrast(img.view(), 2);
    return img;
}

imaging::Lut lut_of(const std::vector<std::uint8_t>& pixels) {
    imaging::Histogram hist{};
    for (auto v : pixels) ++hist[v];
    return imaging::autocontrast_lut(hist, 2);
}

TEST(Autocontrast, MatchesGoldenPixels) {
    // 60 pixels: one taken off each end; 128 pixels: two.
    EXPECT_EQ(to_hex(contrasted(imaging_test::soft_pattern(10, 6)).view()),
              (std::vector<std::string>{"001B426990B600264D74", "3169A0D8FF164D85BCF3",
                                        "6EB6FF165E539BE3D842", "AB262C858A90E810696E",
                                        "0B748AA0B6CD586E859B", "486E95BC052C5379A0C7"}));
    EXPECT_EQ(to_hex(contrasted(imaging_test::soft_pattern(16, 8)).view()),
              (std::vector<std::string>{
                  "0022497199C0052D557CA4CC11386088", "3871AAE2FF1C558DC6FF003871AAE2C6",
                  "77C0FF1C665AA4EEE2493E88D1C62D22", "B52D338D9399F31671777CD7DD555A60",
                  "117C93AAC0D760778DA4BB445A71889E", "4F779EC60B335A82AAD1163E668DB500",
                  "8DC61C558D71AAE23871558DC6FF5538", "CC337C71BBAFF960559E93DD44388277"}));
}

// The cut is taken off the dark end first, then off the light end of what remains; lo and hi
// are the first and last values still holding pixels.
TEST(Autocontrast, CutsTheDarkEndFirstThenTheLightEnd) {
    std::vector<std::uint8_t> pixels = {0, 0, 0, 10, 200, 250, 250, 250};
    pixels.insert(pixels.end(), 92, 100);  // 100 pixels: cut = 2 at each end
    const imaging::Lut lut = lut_of(pixels);
    EXPECT_EQ(lut[0], 0);  // one pixel of value 0 is left, so lo = 0
    EXPECT_EQ(lut[10], 10);
    EXPECT_EQ(lut[100], 102);
    EXPECT_EQ(lut[200], 204);
    EXPECT_EQ(lut[250], 255);

    // Both pixels of 0 are cut (lo = 40), and the one of 140 with one of 90 (hi = 90).
    std::vector<std::uint8_t> whole_bin = {0, 0, 40, 65, 140};
    whole_bin.insert(whole_bin.end(), 95, 90);
    const imaging::Lut cut = lut_of(whole_bin);
    EXPECT_EQ(cut[0], 0);
    EXPECT_EQ(cut[40], 0);
    EXPECT_EQ(cut[65], 127);   // 127.5, truncated
    EXPECT_EQ(cut[90], 254);   // 90 × 5.1 - 204 falls just short of 255
    EXPECT_EQ(cut[140], 255);  // clamped
}

// The table is int(v × scale + offset) with two roundings: a fused multiply-add gives 255 in
// the first case and 34 in the second.
TEST(Autocontrast, TableRoundsTheProductAndTheSumSeparately) {
    EXPECT_EQ(lut_of({1, 15, 50, 102})[102], 254);
    EXPECT_EQ(lut_of({1, 15, 50, 102})[15], 35);
    EXPECT_EQ(lut_of({1, 15, 50, 106})[15], 33);
}

TEST(Autocontrast, LeavesUniformAndEmptyImagesUnchanged) {
    const imaging::Lut uniform = lut_of(std::vector<std::uint8_t>(50, 77));
    for (int v = 0; v < 256; ++v) EXPECT_EQ(uniform[v], v);
    const imaging::Lut none = imaging::autocontrast_lut(imaging::Histogram{}, 2);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(none[v], v);
    Gray8 empty;
    EXPECT_NO_THROW(imaging::autocontrast(empty.view(), 2));
}

TEST(Histogram, CountsEveryPixelOfAView) {
    Gray8 img = imaging_test::mix_pattern(37, 11);
    imaging::Histogram hist{};
    imaging::add_to_histogram(std::as_const(img).view().rows(1, 11), hist);
    imaging::Histogram expected{};
    for (int y = 1; y < 11; ++y)
        for (int x = 0; x < 37; ++x) ++expected[img.row(y)[x]];
    EXPECT_EQ(hist, expected);
}

}  // namespace

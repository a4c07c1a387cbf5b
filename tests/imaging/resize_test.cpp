#include "imaging/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "golden.h"

namespace {

using imaging::Gray8;
using imaging::VectorUnit;
using imaging_test::from_hex;
using imaging_test::to_hex;

Gray8 reduce(const Gray8& src, int w, int h, VectorUnit unit, int piece_rows) {
    Gray8 out(w, h, 7);
    imaging::LanczosReducer reducer(unit);
    reducer.start(src.width, src.height, out.view());
    int done = 0;
    for (int y = 0; y < src.height; y += piece_rows) {
        const int now = reducer.push(src.view().rows(y, std::min(src.height, y + piece_rows)));
        EXPECT_GE(now, done);
        done = now;
    }
    EXPECT_TRUE(reducer.finished());
    return out;
}

struct Golden {
    const char* name;
    Gray8 input;
    int out_w, out_h;
    std::vector<std::string> expected;
};

std::vector<Golden> goldens() {
    return {
        {"mix 12x9 to 4x3 (by 3)",
         imaging_test::mix_pattern(12, 9),
         4,
         3,
         {"77908068", "7B918B76", "9296959A"}},
        {"mix 7x5 to 3x2 (by 2.33 and 2.5)",
         imaging_test::mix_pattern(7, 5),
         3,
         2,
         {"6C8C91", "809187"}},
        {"text 20x4 to 6x1", imaging_test::text_pattern(20, 4), 6, 1, {"B4BFB9B7BEBD"}},
        {"mix 3x2 to 5x4 (enlarging)",
         imaging_test::mix_pattern(3, 2),
         5,
         4,
         {"0000132E38", "141E3D5D68", "43507599A8", "66769FC8D8"}},
        {"edge 9x9 to 3x3 (overshoot clamped)",
         from_hex(std::vector<std::string>(9, "14141414E6E6E6E6E6")),
         3,
         3,
         {"049FF6", "049FF6", "049FF6"}},
    };
}

class ResizeByUnit : public testing::TestWithParam<VectorUnit> {};

TEST_P(ResizeByUnit, MatchesGoldenPixelsWholeAndRowByRow) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(to_hex(reduce(g.input, g.out_w, g.out_h, GetParam(), g.input.height).view()),
                  g.expected);
        EXPECT_EQ(to_hex(reduce(g.input, g.out_w, g.out_h, GetParam(), 1).view()), g.expected);
    }
}

// Page-like images (mostly white, where white windows are skipped) and dense ones, fed in
// pieces of every kind, give the same pixels on every vector unit.
TEST_P(ResizeByUnit, AgreesWithTheScalarKernelOnLargerImages) {
    struct Case {
        Gray8 src;
        int w, h;
    };
    const Case cases[] = {
        {imaging_test::sparse_pattern(1728, 61, 1), 576, 20},
        {imaging_test::sparse_pattern(301, 157, 2), 100, 52},
        {imaging_test::mix_pattern(203, 97), 67, 32},
        {imaging_test::mix_pattern(64, 40), 21, 40},   // one axis unchanged
        {imaging_test::text_pattern(50, 50), 50, 16},  // the other
        {imaging_test::mix_pattern(17, 9), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.src.width) + "x" + std::to_string(c.src.height));
        const Gray8 expected = reduce(c.src, c.w, c.h, VectorUnit::scalar, c.src.height);
        for (int piece : {1, 3, 4, 5, 64}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(reduce(c.src, c.w, c.h, GetParam(), piece).pixels, expected.pixels);
        }
    }
}

// White rows above and below the ink, given as a count instead of pixels, reduce exactly as
// when they are read, whatever the pieces.
TEST_P(ResizeByUnit, WhiteRowsGivenByCountReduceAsWhenRead) {
    const Gray8 ink = imaging_test::sparse_pattern(1728, 61, 1);
    for (const auto [above, below] : {std::pair{0, 0}, {1, 0}, {0, 2}, {7, 30}, {64, 5}}) {
        SCOPED_TRACE(std::to_string(above) + " above, " + std::to_string(below) + " below");
        Gray8 page(ink.width, above + ink.height + below, 255);
        for (int y = 0; y < ink.height; ++y)
            std::copy(ink.row(y), ink.row(y) + ink.width, page.row(above + y));
        const int h = page.height / 3;
        const Gray8 expected = reduce(page, 576, h, GetParam(), page.height);
        for (int piece : {1, 4, 5, 64}) {
            SCOPED_TRACE(piece);
            Gray8 out(576, h, 7);
            imaging::LanczosReducer reducer(GetParam());
            reducer.start(page.width, page.height, out.view());
            for (int y = 0; y < above; y += piece) reducer.push_white(std::min(piece, above - y));
            for (int y = 0; y < ink.height; y += piece)
                reducer.push(ink.view().rows(y, std::min(ink.height, y + piece)));
            for (int y = 0; y < below; y += piece) reducer.push_white(std::min(piece, below - y));
            EXPECT_TRUE(reducer.finished());
            EXPECT_EQ(out.pixels, expected.pixels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Units, ResizeByUnit,
                         testing::Values(VectorUnit::scalar, VectorUnit::sse2, VectorUnit::avx2),
                         [](const testing::TestParamInfo<VectorUnit>& info) {
                             switch (info.param) {
                                 case VectorUnit::scalar:
                                     return std::string("scalar");
                                 case VectorUnit::sse2:
                                     return std::string("sse2");
                                 default:
                                     return std::string("avx2");
                             }
                         });

TEST(Resize, PageLikeImageMatchesTheReference) {
    const Gray8 src = imaging_test::sparse_pattern(1728, 61, 1);
    EXPECT_EQ(imaging_test::pixel_hash(imaging::resize_lanczos(src.view(), 576, 20)),
              0xe822d4e5668f552eull);
}

TEST(Resize, ReuseAcrossImagesOfDifferentSizesKeepsResultsExact) {
    imaging::LanczosReducer reducer;
    const Gray8 a = imaging_test::mix_pattern(12, 9);
    const Gray8 b = imaging_test::sparse_pattern(90, 33, 3);
    for (int round = 0; round < 2; ++round) {
        for (const Gray8* src : {&a, &b}) {
            Gray8 out(src->width / 3, src->height / 3);
            reducer.start(src->width, src->height, out.view());
            reducer.push(src->view());
            EXPECT_EQ(out.pixels,
                      imaging::resize_lanczos(src->view(), out.width, out.height).pixels);
        }
    }
}

TEST(Resize, WhiteStaysWhite) {
    const Gray8 white(1730, 70, 255);
    const Gray8 out = imaging::resize_lanczos(white.view(), 576, 23);
    EXPECT_TRUE(std::all_of(out.pixels.begin(), out.pixels.end(), [](auto v) { return v == 255; }));
}

TEST(Resize, RefusesEmptySizes) {
    const Gray8 src = imaging_test::mix_pattern(4, 4);
    const std::pair<int, int> bad[] = {{0, 1}, {1, 0}, {-3, 2}};
    for (auto [w, h] : bad)
        EXPECT_THROW(imaging::resize_lanczos(src.view(), w, h), imaging::ImageError);
    const Gray8 empty;
    EXPECT_THROW(imaging::resize_lanczos(empty.view(), 1, 1), imaging::ImageError);
    EXPECT_THROW(imaging::lanczos_axis(0, 1), imaging::ImageError);
}

TEST(Resize, RowsOfTheWrongWidthAreRefused) {
    Gray8 out(2, 2);
    imaging::LanczosReducer reducer;
    reducer.start(6, 6, out.view());
    const Gray8 narrow(5, 1);
    EXPECT_THROW(reducer.push(narrow.view()), imaging::ImageError);
}

// The windows of a reduction by 3: centred on each output, 18 taps inside, each summing to
// 1.0 in 22-bit fixed point up to the rounding of its taps.
TEST(LanczosAxis, WindowsAreCentredAndNormalised) {
    const imaging::ResampleAxis axis = imaging::lanczos_axis(14880, 4960);
    EXPECT_EQ(axis.taps, 18);
    for (int i : {0, 1, 2, 3, 100, 2480, 4957, 4958, 4959}) {
        SCOPED_TRACE(i);
        const auto* w = &axis.weights[static_cast<std::size_t>(i) * axis.taps];
        const long sum = std::accumulate(w, w + axis.count[i], 0L);
        EXPECT_LE(std::abs(sum - (1L << 22)), axis.count[i]);
        if (i >= 3 && i <= 4956) {
            EXPECT_EQ(axis.first[i], 3 * i - 7);
            EXPECT_EQ(axis.count[i], 18);
            for (int k = 0; k < 17; ++k) EXPECT_EQ(w[k], w[16 - k]);  // symmetric around 3i + 1
        }
    }
    EXPECT_EQ(axis.first[0], 0);
    EXPECT_EQ(axis.first[4959] + axis.count[4959], 14880);
}

}  // namespace

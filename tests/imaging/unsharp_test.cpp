#include "imaging/unsharp.h"

#include <gtest/gtest.h>

#include "golden.h"
#include "imaging/autocontrast.h"

namespace {

using imaging::Gray8;
using imaging_test::from_hex;
using imaging_test::to_hex;

const imaging::UnsharpParams PAGE = {1.5f, 250, 2};

std::vector<std::string> sharpened(Gray8 img, imaging::VectorUnit unit) {
    imaging::UnsharpMask usm(unit);
    usm.apply(img.view(), PAGE);
    return to_hex(img.view());
}

class UnsharpByUnit : public testing::TestWithParam<imaging::VectorUnit> {
  protected:
    std::vector<std::string> sharpened(Gray8 img) {
        return ::sharpened(std::move(img), GetParam());
    }
};

const Gray8 BLOB = from_hex({"FAFAFAFAFAFAFA", "FAFAFAFAFAFAFA", "FAFAFAFAFAFAFA", "FAFAFA78B4FAFA",
                             "FAFAFAFAFAFAFA", "FAFAFAFAFAFAFA", "FAFAFAFAFAFAFA"});
const Gray8 EDGE = from_hex({"5A5A5AAAAAAA", "5A5A5AAAAAAA", "5A5A5AAAAAAA"});

// Radius 1.5 over three passes: a box of radius 1.0385 in 24-bit fixed point.
TEST(Unsharp, BoxOfTheBlur) {
    const imaging::BoxWeights box = imaging::gaussian_box(1.5f);
    EXPECT_EQ(box.radius, 1);
    EXPECT_EQ(box.ww, 5452595u);
    EXPECT_EQ(box.fw, 209715u);
    const imaging::BoxWeights none = imaging::gaussian_box(0.0f);
    EXPECT_EQ(none.radius, 0);
    EXPECT_EQ(none.ww, 1u << 24);
}

TEST(Unsharp, BlurMatchesGoldenPixels) {
    EXPECT_EQ(
        to_hex(imaging::box_gaussian_blur(imaging_test::soft_pattern(8, 6).view(), 1.5f).view()),
        (std::vector<std::string>{"7275797C7C7A7875", "75777A7D7D7B7978", "78797B7D7E7D7B7B",
                                  "797A7C7D7D7D7C7C", "78797B7C7C7C7B7B", "77797B7C7B7B7A7A"}));
    EXPECT_EQ(to_hex(imaging::box_gaussian_blur(BLOB.view(), 1.5f).view()),
              (std::vector<std::string>{"FAF9F9F7F8F9F9", "F9F8F6F4F5F7F8", "F9F6F2EFF0F3F7",
                                        "F9F5F1EDEEF2F6", "F9F6F2EFF0F3F7", "F9F8F6F4F5F7F8",
                                        "FAF9F9F7F8F9F9"}));
    EXPECT_EQ(to_hex(imaging::box_gaussian_blur(EDGE.view(), 1.5f).view()),
              (std::vector<std::string>(3, "5E67788C9DA6")));
}

TEST_P(UnsharpByUnit, MatchesGoldenPixels) {
    EXPECT_EQ(
        sharpened(imaging_test::soft_pattern(8, 6)),
        (std::vector<std::string>{"415261728AA73959", "607999B5D840688D", "7AAAD23B666193C1",
                                  "A34D4B7E7F87C23A", "407B8994A2B06A7A", "697A90A6354E697C"}));
    // Pixels within 2 of their blurred value (the corners) are left alone.
    EXPECT_EQ(sharpened(BLOB),
              (std::vector<std::string>{"FAFAFAFFFAFAFA", "FAFAFFFFFFFFFA", "FAFFFFFFFFFFFF",
                                        "FAFFFF0023FFFF", "FAFFFFFFFFFFFF", "FAFAFFFFFFFFFA",
                                        "FAFAFAFFFAFAFA"}));
    EXPECT_EQ(sharpened(EDGE), (std::vector<std::string>(3, "503A0FF5CAB4")));
}

TEST_P(UnsharpByUnit, ThinImagesRepeatTheirEdges) {
    EXPECT_EQ(sharpened(imaging_test::mix_pattern(1, 1)), (std::vector<std::string>{"00"}));
    EXPECT_EQ(sharpened(imaging_test::mix_pattern(5, 1)), (std::vector<std::string>{"000F4A85DC"}));
    EXPECT_EQ(sharpened(imaging_test::mix_pattern(1, 4)),
              (std::vector<std::string>{"00", "92", "FF", "00"}));
    Gray8 empty;
    EXPECT_NO_THROW(imaging::unsharp_mask(empty.view(), PAGE));
}

// A page-like image, white with specks and a solid bar: the blocks of background are skipped.
// The hashes are those of the reference library's results.
Gray8 speckled_page() {
    Gray8 img = imaging_test::sparse_pattern(300, 120, 11);
    for (int y = 40; y < 44; ++y)
        for (int x = 0; x < 150; ++x) img.row(y)[x] = 90;
    return img;
}

TEST_P(UnsharpByUnit, PageLikeImagesMatchTheReference) {
    Gray8 img = speckled_page();
    imaging::UnsharpMask usm(GetParam());
    usm.apply(img.view(), PAGE);
    EXPECT_EQ(imaging_test::pixel_hash(img), 0x028a728de579c134ull);
}

// With the contrast table applied on the way in, white becomes 254 here, and 254 is then the
// background that is skipped.
TEST(Unsharp, MappingOnTheWayInEqualsMappingFirst) {
    const Gray8 page = speckled_page();
    imaging::Histogram hist{};
    imaging::add_to_histogram(page.view(), hist);
    const imaging::Lut lut = imaging::autocontrast_lut(hist, 2);
    ASSERT_EQ(lut[255], 254);

    Gray8 fused = page;
    std::vector<int> rows;
    imaging::UnsharpMask usm;
    usm.apply(fused.view(), PAGE, &lut, [&](int y) { rows.push_back(y); });
    EXPECT_EQ(imaging_test::pixel_hash(fused), 0xc339eda7c9022714ull);
    ASSERT_EQ(rows.size(), 120u);
    for (int y = 0; y < 120; ++y) EXPECT_EQ(rows[y], y);

    Gray8 two_steps = page;
    imaging::apply_lut(two_steps.view(), lut);
    imaging::unsharp_mask(two_steps.view(), PAGE);
    EXPECT_EQ(two_steps.pixels, fused.pixels);
}

INSTANTIATE_TEST_SUITE_P(Units, UnsharpByUnit,
                         testing::Values(imaging::VectorUnit::scalar, imaging::VectorUnit::sse2,
                                         imaging::VectorUnit::avx2));

TEST(Unsharp, OneInstanceServesImagesOfAnySize) {
    imaging::UnsharpMask usm;
    const Gray8 images[] = {imaging_test::sparse_pattern(300, 40, 5),
                            imaging_test::mix_pattern(7, 90),
                            imaging_test::sparse_pattern(33, 3, 6)};
    for (int round = 0; round < 2; ++round) {
        for (const Gray8& img : images) {
            Gray8 reused = img, fresh = img;
            usm.apply(reused.view(), PAGE);
            imaging::unsharp_mask(fresh.view(), PAGE);
            EXPECT_EQ(reused.pixels, fresh.pixels);
        }
    }
}

}  // namespace

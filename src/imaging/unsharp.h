// Unsharp mask: every pixel that differs from its blurred value by more than `threshold` is
// pushed away from it by `percent` percent of the difference.
//
// The blur approximates a Gaussian of the given radius by three successive box blurs along
// each axis, all horizontal passes first, each pass rounded to 8 bits, with the pixels at the
// edges repeated. The box has a fractional radius r + a: the 2r + 1 pixels around a pixel
// weigh 1 each and the two next ones weigh a, all divided by 2r + 1 + 2a. Weights are fixed
// point with 24 fractional bits: (2r + 1) × ww + 2 × fw = 2^24, and a pass gives
// (ww × Σ inner + fw × Σ outer + 2^23) >> 24; for 8-bit pixels the sum stays below 2^32.
//
// A sharpened pixel is p + (p - blurred) × percent / 100, the quotient truncated toward zero,
// clamped to 0..255.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/image.h"
#include "imaging/lut.h"
#include "imaging/vector_unit.h"

namespace imaging {

struct UnsharpParams {
    float radius = 1.5f;
    int percent = 250;
    int threshold = 2;
};

// Fixed-point weights of one box pass.
struct BoxWeights {
    int radius = 0;        // r: the whole part of the box radius
    std::uint32_t ww = 0;  // weight of each of the 2r + 1 inner pixels
    std::uint32_t fw = 0;  // weight of each of the two outer pixels
};

// The box that three passes use for a Gaussian blur of the given radius.
BoxWeights gaussian_box(float radius);

// Sharpens img in place, streaming over its rows: only a window of blurred rows is kept. Runs of
// background (the value white has after `before`) are recognised in 16-pixel blocks and left
// alone, since a blur of uniform pixels gives them back unchanged. An instance keeps its
// buffers from one image to the next.
class UnsharpMask {
  public:
    explicit UnsharpMask(VectorUnit unit = best_vector_unit());

    // `before`, when given, maps every row first, as apply_lut would; after_row(y) is called as
    // soon as row y holds its final value (rows in order).
    void apply(MutView img, const UnsharpParams& params, const Lut* before = nullptr,
               const std::function<void(int)>& after_row = nullptr);

  private:
    // A ring of 2R + 1 rows of one stage, R = r + 1, with per row a flag for each 16-pixel block
    // (1: something other than background) and one for the whole row.
    struct Stage {
        std::vector<std::uint8_t> rows;
        std::vector<std::uint8_t> block_ink;
        std::vector<std::uint8_t> row_ink;
        int slots = 0;
        int done = 0;
    };
    const std::uint8_t* stage_row(int stage, int y) const;
    const std::uint8_t* stage_flags(int stage, int y) const;
    bool stage_row_ink(int stage, int y) const;
    void compute_stage(int stage, int y);
    void blur_row_horizontal(int y, std::uint8_t* out, std::uint8_t* flags);

    VectorUnit unit_;
    MutView img_;
    BoxWeights box_;
    const Lut* before_ = nullptr;
    std::uint8_t background_ = 255;
    int reach_ = 0;   // R: pixels a pass looks left, right, up or down
    int blocks_ = 0;  // 16-pixel blocks per row
    std::size_t stride_ = 0;
    Stage input_;      // flags of the mapped input rows
    Stage stages_[4];  // 0: horizontally blurred rows; 1..3: after each vertical pass
    std::vector<std::uint8_t> background_row_;
    std::vector<std::uint8_t> pad_a_, pad_b_;
    std::vector<const std::uint8_t*> terms_;
};

// Convenience for one image.
void unsharp_mask(MutView img, const UnsharpParams& params);

// Gaussian blur with the same three box passes, out of place (for inspection and tests).
Gray8 box_gaussian_blur(ConstView img, float radius);

}  // namespace imaging

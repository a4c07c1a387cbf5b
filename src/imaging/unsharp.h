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
#include <vector>

#include "imaging/image.h"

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

// Sharpens img in place, streaming over its rows: only a window of blurred rows is kept. An
// instance keeps its buffers from one image to the next.
class UnsharpMask {
  public:
    void apply(MutView img, const UnsharpParams& params);

  private:
    struct Stage {
        std::vector<std::uint8_t> rows;  // ring of 2R + 1 rows, R = r + 1
        int done = 0;                    // rows computed so far
    };
    const std::uint8_t* stage_row(int stage, int y) const;
    void compute_stage(int stage, int y);
    void blur_row_horizontal(const std::uint8_t* src, std::uint8_t* out);

    MutView img_;
    BoxWeights box_;
    int reach_ = 0;  // R: rows a pass looks up or down
    std::size_t stride_ = 0;
    Stage stages_[4];  // 0: horizontally blurred rows; 1..3: after each vertical pass
    std::vector<std::uint8_t> pad_a_, pad_b_;
};

// Convenience for one image.
void unsharp_mask(MutView img, const UnsharpParams& params);

// Gaussian blur with the same three box passes, out of place (for inspection and tests).
Gray8 box_gaussian_blur(ConstView img, float radius);

}  // namespace imaging

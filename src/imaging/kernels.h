// The horizontal pass job shared by the vector kernels, and the AVX2 kernels, which are
// compiled on their own with -mavx2 and only called after the processor was found to support
// AVX2. Internal to the imaging library: this header must stay free of inline code, which the
// AVX2 unit would compile with AVX2 instructions for everyone.
#pragma once

#include <cstdint>

namespace imaging {

// One horizontal pass over a few rows: outputs [0, groups × 4), four at a time. Output x reads
// `taps` pixels (a multiple of 8) from src[r] + start[x]; outputs whose window [start[x],
// start[x + 3] + taps) holds no ink bit are white.
struct HorizontalJob {
    const std::uint8_t* const* src;
    std::uint8_t* const* out;
    const std::uint64_t* const* ink;
    int rows;
    const int* start;
    // Split weights of group g (outputs 4g..4g + 3) at hi/lo + block[g] × 4 × taps: output
    // after output (SSE2) or pair after pair (AVX2). Groups with the same weights share a block.
    const int* block;
    const std::int16_t* hi;
    const std::int16_t* lo;
    int taps;
    int groups;
};

namespace avx2 {

void resample_rows(const HorizontalJob& job);

// Thirty-two vertical outputs at column x (rows readable for 32 bytes there), as
// simd::resample_columns_16.
void resample_columns_32(const std::uint8_t* const* rows, int x, const std::int32_t* hi,
                         const std::int32_t* lo, int pairs, std::uint8_t* out);

// One box-blur pass over [0, width) rounded down to whole 32-pixel blocks, as the SSE2 pass of
// the unsharp mask: `inner` terms weighted by the low halves of w_hi/w_lo, two outer terms by
// the high halves. Returns the number of pixels done.
int box_pass(const std::uint8_t* const* terms, int inner, std::uint32_t w_hi, std::uint32_t w_lo,
             int width, std::uint8_t* out);

}  // namespace avx2
}  // namespace imaging

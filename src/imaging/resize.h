// Lanczos resampling (3 lobes, one step), separable: a horizontal pass rounded to 8 bits, then a
// vertical pass.
//
// Each output pixel i has its own window of source pixels centred at (i + 0.5) × in/out; when
// reducing, the kernel is stretched by the reduction factor. The weights of a window are
// normalised to sum to 1 and stored in fixed point with LANCZOS_PRECISION_BITS fractional bits,
// rounded to nearest (half away from zero). An output is (2^21 + Σ pixel × weight) >> 22,
// clamped to 0..255.
//
// Bit budget: pixels have 8 bits; a normalised Lanczos window sums in absolute value to less
// than 1.5, so |Σ pixel × weight| < 255 × 1.5 × 2^22 < 2^31 and 32-bit sums are exact. The
// vector paths split every weight as hi × 2^11 + lo (0 <= lo < 2^11, |hi| < 2^15) so that both
// halves fit the 16-bit multipliers; hi × 2^11 + lo is recombined in 32 bits, where wrap-around
// cannot change a result that fits.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/image.h"
#include "imaging/vector_unit.h"

namespace imaging {

inline constexpr int LANCZOS_PRECISION_BITS = 22;

// The fixed-point weights of one axis: output i reads source pixels
// [first[i], first[i] + count[i]) with weights[i × taps + k], k < count[i]; the rest of each
// row of `weights` is 0.
struct ResampleAxis {
    int in_size = 0;
    int out_size = 0;
    int taps = 0;  // longest window
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;
};

// Weights for resampling in_size pixels to out_size pixels (both > 0).
ResampleAxis lanczos_axis(int in_size, int out_size);

// Resizes a whole image in one step. Throws ImageError when a side of either size is 0 or less.
Gray8 resize_lanczos(ConstView src, int out_width, int out_height);

// Streaming form of resize_lanczos, with identical results: source rows arrive top to bottom
// in any number of pieces, and each destination row is written as soon as its window of source
// rows is complete. Only a window of horizontally resampled rows is kept, never the whole
// intermediate image. An instance keeps its buffers and weight tables from one image to the
// next (tables are rebuilt only when the sizes change).
class LanczosReducer {
  public:
    explicit LanczosReducer(VectorUnit unit = best_vector_unit());

    // Prepares the reduction of a src_width × src_height image into dst, whose size is the
    // target size. Throws ImageError when a side is 0 or less.
    void start(int src_width, int src_height, MutView dst);
    // Feeds the next source rows (as wide as the source). Returns the number of destination
    // rows complete so far; rows [previous value, new value) were written by this call.
    int push(ConstView rows);
    // The same for `rows` source rows of white (255), without reading any.
    int push_white(int rows);
    int rows_done() const { return out_done_; }
    bool finished() const { return out_done_ == dst_.height; }

  private:
    void prepare_horizontal(int src_w, int dst_w);
    void prepare_vertical(int src_h, int dst_h);
    static constexpr int H_GROUP = 4;  // source rows resampled together
    void horizontal(const std::uint8_t* const* src, const int* slots, int n);
    void vertical(int out_y);

    VectorUnit unit_;
    MutView dst_;
    int src_w_ = 0, src_h_ = 0;
    int rows_in_ = 0;
    int out_done_ = 0;

    // Horizontal pass. Stored windows are padded to a multiple of 8 taps and shifted left
    // where they would run past the row, so vector loads stay inside the row.
    ResampleAxis hx_;
    int h_taps_ = 0;  // padded window length, 0 when the row is too short for the vector path
    std::vector<int> h_start_;
    std::vector<std::int16_t> h_hi_, h_lo_;  // per output (SSE2) or per pair of outputs (AVX2)
    std::vector<int> h_block_;               // weight block of each group of four outputs
    std::vector<std::uint64_t> ink_bits_;    // per row of a group, one bit per pixel: not white
    std::size_t ink_words_ = 0;

    // Vertical pass: rows k and k + 1 of a window are multiplied together, their weights packed
    // as one 32-bit word of two 16-bit halves.
    ResampleAxis vy_;
    int v_pairs_ = 0;
    std::vector<std::int32_t> v_hi_, v_lo_;

    // Ring of horizontally resampled rows (source row r lives in slot r % ring_rows_), each
    // padded to whole 32-byte spans, with one flag per 16 columns (0: all white) and one per
    // row.
    int ring_rows_ = 0;
    std::size_t ring_stride_ = 0;
    int blocks_ = 0;
    std::vector<std::uint8_t> ring_;
    std::vector<std::uint8_t> block_ink_;
    std::vector<std::uint8_t> row_ink_;
    std::vector<const std::uint8_t*> row_ptrs_;
    std::vector<std::uint8_t> ink_scratch_;
};

}  // namespace imaging

/*
 * Sharpens an 8-bit image in place by comparing each pixel with a blurred copy that is made a few
 * rows at a time. UnsharpMask::apply asks for blurred rows from top to bottom; compute_stage pulls
 * the rows it needs from the stage below, down to stage 0, which flags the inked blocks of an
 * input row and blurs it horizontally. The passes share box_pass and the weights of gaussian_box.
 * Stages keep their rows in rings, so rows must be asked for in ascending order. The sharpened row
 * goes into the image only after stage 0 has read it.
 */
#include "imaging/unsharp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/kernels.h"
#include "imaging/simd.h"

namespace imaging {
namespace {

constexpr int BOX_PASSES = 3;
constexpr int BOX_BITS = 24;
constexpr int WEIGHT_SPLIT = 12;  // ww and fw are split as hi × 2^12 + lo for 16-bit multipliers
// The limit is that of a signed lane, as _mm_madd_epi16 reads it: radius 63 sums to at most 127 ×
// 255 = 32385, while radius 64 could reach 129 × 255 = 32895, above 32767.
constexpr int MAX_VECTOR_RADIUS = 63;  // (2r + 1) × 255 must fit a 16-bit lane

// One box pass over `width` pixels: out[x] = (ww × Σ_k inner[k][x] + fw × (outer0[x] +
// outer1[x]) + 2^23) >> 24, where terms[0..2r] are the inner pixels and terms[2r + 1],
// terms[2r + 2] the outer ones, each a pointer indexed by x.
void box_pass(const std::uint8_t* const* terms, const BoxWeights& box, int width, std::uint8_t* out,
              VectorUnit unit) {
    const int inner = 2 * box.radius + 1;
    int x = 0;
    const std::uint32_t split_mask = (1u << WEIGHT_SPLIT) - 1;
#if IMAGING_AVX2
    // The weights go in as 16-bit pairs, ww part low and fw part high; the loops below carry on
    // from the column returned.
    if (unit == VectorUnit::avx2 && box.radius <= MAX_VECTOR_RADIUS) {
        x = avx2::box_pass(terms, inner,
                           (box.ww >> WEIGHT_SPLIT) | ((box.fw >> WEIGHT_SPLIT) << 16),
                           (box.ww & split_mask) | ((box.fw & split_mask) << 16), width, out);
    }
#endif
#if IMAGING_SSE2
    if (unit != VectorUnit::scalar && box.radius <= MAX_VECTOR_RADIUS) {
        const __m128i zero = _mm_setzero_si128();
        // Puts the inner weight in the low half of each 32-bit lane and the outer one in the high
        // half, the order in which finish interleaves the two sums, so that one madd adds both
        // products.
        const auto pack = [](std::uint32_t a, std::uint32_t b) {
            return _mm_set1_epi32(static_cast<int>((a & 0xFFFF) | (b << 16)));
        };
        const __m128i w_hi = pack(box.ww >> WEIGHT_SPLIT, box.fw >> WEIGHT_SPLIT);
        const __m128i w_lo = pack(box.ww & split_mask, box.fw & split_mask);
        const __m128i half = _mm_set1_epi32(1 << (BOX_BITS - 1));
        // Shifting the high product by 12 and adding the low one rebuilds sum × weight. The total
        // can reach 255 × 2^24 + 2^23, which uses the top bit, so the right shift must be a
        // logical one: an arithmetic shift would turn results from 128 up negative, and the
        // packing would make them 0.
        const auto finish = [&](__m128i inner_sum, __m128i outer_sum, bool high) {
            const __m128i pairs = high ? _mm_unpackhi_epi16(inner_sum, outer_sum)
                                       : _mm_unpacklo_epi16(inner_sum, outer_sum);
            const __m128i hi = _mm_slli_epi32(_mm_madd_epi16(pairs, w_hi), WEIGHT_SPLIT);
            const __m128i sum = _mm_add_epi32(_mm_add_epi32(hi, _mm_madd_epi16(pairs, w_lo)), half);
            return _mm_srli_epi32(sum, BOX_BITS);  // the sum is below 2^32 as unsigned
        };
        for (; x + 16 <= width; x += 16) {
            __m128i in_lo = zero, in_hi = zero;
            for (int k = 0; k < inner; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(terms[k] + x));
                in_lo = _mm_add_epi16(in_lo, _mm_unpacklo_epi8(v, zero));
                in_hi = _mm_add_epi16(in_hi, _mm_unpackhi_epi8(v, zero));
            }
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(terms[inner] + x));
            const __m128i b =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(terms[inner + 1] + x));
            const __m128i out_lo =
                _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            const __m128i out_hi =
                _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
            // r0 to r3 hold columns 0..3, 4..7, 8..11 and 12..15 of the block, so packing them in
            // this order restores the pixel order.
            const __m128i r0 = finish(in_lo, out_lo, false);
            const __m128i r1 = finish(in_lo, out_lo, true);
            const __m128i r2 = finish(in_hi, out_hi, false);
            const __m128i r3 = finish(in_hi, out_hi, true);
            const __m128i bytes =
                _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), bytes);
        }
    }
#endif
    // Takes the columns the vector loops left over, or the whole row for the scalar unit or a
    // radius above 63; the 64-bit sums have no lane limit to respect.
    for (; x < width; ++x) {
        std::uint64_t in_sum = 0;
        for (int k = 0; k < inner; ++k) in_sum += terms[k][x];
        const std::uint64_t out_sum = std::uint64_t{terms[inner][x]} + terms[inner + 1][x];
        const std::uint64_t v = in_sum * box.ww + out_sum * box.fw + (1u << (BOX_BITS - 1));
        out[x] = static_cast<std::uint8_t>(v >> BOX_BITS);
    }
}

}  // namespace

// For radius 1.5, sigma2 is 0.75, length is √10 ≈ 3.16, l is 1 and a is -0.75 / -19.5 ≈ 0.038: a
// box of radius 1 whose two outer pixels weigh about 4 % of an inner one.
BoxWeights gaussian_box(float radius) {
    // Box radius whose three passes have the variance of the Gaussian: the whole part l from
    // the ideal box length, the fraction a from the remaining variance, in single precision.
    const float sigma2 = radius * radius / BOX_PASSES;
    const float length = std::sqrt(12.0 * sigma2 + 1.0);
    const float l = std::floor((length - 1.0) / 2.0);
    float a = (2 * l + 1) * (l * (l + 1) - 3 * sigma2);
    a /= 6 * (sigma2 - (l + 1) * (l + 1));
    const float box_radius = l + a;

    BoxWeights box;
    box.radius = static_cast<int>(box_radius);
    box.ww = static_cast<std::uint32_t>(static_cast<float>(1 << BOX_BITS) / (box_radius * 2 + 1));
    // The outer pixels share what the inner ones leave of 2^24. An odd remainder loses one unit,
    // too little to alter a uniform area: 255 × (2^24 - 1) + 2^23 still shifts down to 255.
    box.fw = ((1u << BOX_BITS) - (box.radius * 2 + 1) * box.ww) / 2;
    return box;
}

namespace {

// Flags of a row's 16-pixel blocks: 1 where a pixel differs from the background.
bool mark_blocks(const std::uint8_t* row, int width, std::uint8_t background, std::uint8_t* flags) {
    bool any = false;
    for (int b = 0, x = 0; x < width; ++b, x += 16) {
        // The last block may be shorter; only its pixels inside the width are compared, so nothing
        // past the row is read.
        const int n = std::min(16, width - x);
        bool ink = false;
#if IMAGING_SSE2
        if (n == 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            ink = _mm_movemask_epi8(
                      _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(background)))) != 0xFFFF;
        } else
#endif
        {
            for (int i = 0; i < n; ++i) ink |= row[x + i] != background;
        }
        flags[b] = ink ? 1 : 0;
        any |= ink;
    }
    return any;
}

// Maps a row through lut; runs of white, the common case, take the vector path.
void map_row(std::uint8_t* row, int width, const Lut& lut) {
    int x = 0;
#if IMAGING_SSE2
    const __m128i white = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i mapped_white = _mm_set1_epi8(static_cast<char>(lut[255]));
    for (; x + 16 <= width; x += 16) {
        __m128i* at = reinterpret_cast<__m128i*>(row + x);
        // Only an all-white block can be done with a single store; SSE2 has no table lookup, so
        // mixed blocks go through lut pixel by pixel.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(at), white)) == 0xFFFF) {
            _mm_storeu_si128(at, mapped_white);
            continue;
        }
        for (int i = 0; i < 16; ++i) row[x + i] = lut[row[x + i]];
    }
#endif
    for (; x < width; ++x) row[x] = lut[row[x]];
}

// The last step for 16 pixels at once; false when the parameters need the scalar path. The
// quotient d × percent / 100 is taken in single precision, exact while |d × percent| stays
// below 2^18 (a float then holds the product exactly and rounds the quotient by far less than
// the distance to the next integer).
bool sharpen_16(std::uint8_t* p, const std::uint8_t* blurred, const UnsharpParams& params) {
#if IMAGING_SSE2
    // These bounds keep |d × percent| within 255 × 1000 = 255000, below 2^18 = 262144, and let the
    // threshold fit a 16-bit lane. On false p is untouched and the caller falls back to its delta
    // table.
    if (params.percent < -1000 || params.percent > 1000 || params.threshold < -1 ||
        params.threshold > 255) {
        return false;
    }
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blurred));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF) return true;  // nothing to sharpen
    const __m128i zero = _mm_setzero_si128();
    // Each d is interleaved with a zero, so madd gives d × percent as a full 32-bit product, for
    // negative values too.
    const __m128i percent = _mm_set1_epi32(params.percent & 0xFFFF);  // (percent, 0) pairs
    const __m128i limit = _mm_set1_epi16(static_cast<short>(params.threshold));
    const __m128 hundred = _mm_set1_ps(100.0f);
    const auto half = [&](__m128i pix, __m128i blur) {
        const __m128i d = _mm_sub_epi16(pix, blur);
        const __m128i magnitude = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
        const __m128i sharpen = _mm_cmpgt_epi16(magnitude, limit);
        // The conversion truncates toward zero like the integer division behind the delta table: d
        // = -3 at 250 percent gives -7.5, hence -7, on both paths.
        const __m128i q_lo = _mm_cvttps_epi32(_mm_div_ps(
            _mm_cvtepi32_ps(_mm_madd_epi16(_mm_unpacklo_epi16(d, zero), percent)), hundred));
        const __m128i q_hi = _mm_cvttps_epi32(_mm_div_ps(
            _mm_cvtepi32_ps(_mm_madd_epi16(_mm_unpackhi_epi16(d, zero), percent)), hundred));
        const __m128i delta = _mm_and_si128(_mm_packs_epi32(q_lo, q_hi), sharpen);
        return _mm_adds_epi16(pix, delta);
    };
    const __m128i lo = half(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = half(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // The unsigned pack does the clamping: 250 with a change of 25 becomes 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
    return true;
#else
    (void)p, (void)blurred, (void)params;
    return false;
#endif
}

}  // namespace

// Needs a row with at least one inked block, since the searches for first and last have no other
// bound. compute_stage ensures this by calling it only when mark_blocks found ink.
void UnsharpMask::blur_row_horizontal(int y, std::uint8_t* out, std::uint8_t* flags) {
    const int width = img_.width;
    const int reach = reach_;
    const int r = box_.radius;
    const std::uint8_t* in_flags =
        &input_.block_ink[static_cast<std::size_t>(y % input_.slots) * blocks_];
    // Three passes spread ink by 3R pixels; blocks further than that from any ink stay
    // background, and only the span between the first and last inked blocks is computed.
    const int spread = (3 * reach + 15) / 16;
    int first = 0, last = blocks_ - 1;
    while (!in_flags[first]) ++first;
    while (!in_flags[last]) --last;
    // An inked block marks its neighbours up to spread blocks away: with R = 2, spread is (6 + 15)
    // / 16 = 1, so one block on each side.
    for (int b = 0; b < blocks_; ++b) {
        bool ink = false;
        for (int k = std::max(0, b - spread); k <= std::min(blocks_ - 1, b + spread); ++k)
            ink |= in_flags[k] != 0;
        flags[b] = ink ? 1 : 0;
    }
    const int x0 = std::max(0, (first - spread) * 16);
    const int x1 = std::min(width, (last + 1 + spread) * 16);
    const int span = x1 - x0;

    std::uint8_t* a = pad_a_.data();
    std::uint8_t* b = pad_b_.data();
    // Works on a copy, placed R bytes into the pad, because each pass needs room for R extra
    // pixels on both sides.
    std::memcpy(a + reach + x0, img_.row(y) + x0, static_cast<std::size_t>(span));
    const std::uint8_t** t = terms_.data();
    for (int pass = 0; pass < BOX_PASSES; ++pass) {
        // Beyond the span lies background; at the image's edges, the edge pixel repeats.
        std::uint8_t* row = a + reach + x0;
        // Redone before each pass, as the edge pixel changes from pass to pass. Where the span
        // stops inside the image it is at least 3R pixels from any ink, so background is what
        // would be read there.
        std::memset(row - reach, x0 == 0 ? row[0] : background_, static_cast<std::size_t>(reach));
        std::memset(row + span, x1 == width ? row[span - 1] : background_,
                    static_cast<std::size_t>(reach));
        // One row supplies all the terms by shifted pointers: for r = 1 the inner ones start at
        // -1, 0 and 1, the outer ones at -2 and 2.
        for (int k = 0; k <= 2 * r; ++k) t[k] = row + (k - r);
        t[2 * r + 1] = row - reach;
        t[2 * r + 2] = row + reach;
        const bool last_pass = pass == BOX_PASSES - 1;
        // Source and destination must differ, since later pixels still need their unblurred
        // neighbours; the last pass writes straight into the ring.
        box_pass(t, box_, span, last_pass ? out + x0 : b + reach + x0, unit_);
        std::swap(a, b);
    }
    // The slot may hold an older row, so everything outside the span is overwritten, up to the
    // stride.
    std::memset(out, background_, static_cast<std::size_t>(x0));
    std::memset(out + x1, background_, stride_ - static_cast<std::size_t>(x1));
}

// Clamping y repeats the first and last rows beyond the image. The row must be computed and still
// in the ring, which is not checked. A row without ink never had its pixels written to the slot,
// so background_row_ stands in for it.
const std::uint8_t* UnsharpMask::stage_row(int stage, int y) const {
    y = std::clamp(y, 0, img_.height - 1);
    const Stage& s = stages_[stage];
    const int slot = y % s.slots;
    if (!s.row_ink[slot]) return background_row_.data();
    return s.rows.data() + static_cast<std::size_t>(slot) * stride_;
}

// Valid only if stage_row_ink holds for the same row: compute_stage leaves the block flags of an
// ink-free row as they were, possibly from an older row in that slot.
const std::uint8_t* UnsharpMask::stage_flags(int stage, int y) const {
    y = std::clamp(y, 0, img_.height - 1);
    const Stage& s = stages_[stage];
    return s.block_ink.data() + static_cast<std::size_t>(y % s.slots) * blocks_;
}

bool UnsharpMask::stage_row_ink(int stage, int y) const {
    y = std::clamp(y, 0, img_.height - 1);
    return stages_[stage].row_ink[y % stages_[stage].slots] != 0;
}

// Computes the rows of a stage that are still missing up to y; rows already done cost nothing.
// Asking stage 3 for row y draws stage 2 to y + R, stage 1 to y + 2R and stage 0 to y + 3R, each
// limited to the last row.
void UnsharpMask::compute_stage(int stage, int y) {
    Stage& s = stages_[stage];
    while (s.done <= y) {
        const int row = s.done;
        const int slot = row % s.slots;
        std::uint8_t* out = s.rows.data() + static_cast<std::size_t>(slot) * stride_;
        std::uint8_t* flags = s.block_ink.data() + static_cast<std::size_t>(slot) * blocks_;
        if (stage == 0) {
            // The input row is mapped and examined here, just before its first use.
            std::uint8_t* in = img_.row(row);
            // Mapped in the image itself, so that apply later sharpens mapped pixels; as s.done
            // only moves forward, no row is mapped twice.
            if (before_) map_row(in, img_.width, *before_);
            std::uint8_t* in_flags =
                &input_.block_ink[static_cast<std::size_t>(row % input_.slots) * blocks_];
            const bool ink = mark_blocks(in, img_.width, background_, in_flags);
            input_.row_ink[row % input_.slots] = ink ? 1 : 0;
            s.row_ink[slot] = ink ? 1 : 0;
            if (ink) blur_row_horizontal(row, out, flags);
        } else {
            // Must precede the filling of terms_, which the recursion uses as well. Afterwards the
            // ring below holds rows row - R to row + R, just its 2R + 1 slots; running it one row
            // further would lose the oldest one needed.
            compute_stage(stage - 1, std::min(row + reach_, img_.height - 1));
            bool ink = false;
            for (int k = -reach_; k <= reach_; ++k) ink |= stage_row_ink(stage - 1, row + k);
            s.row_ink[slot] = ink ? 1 : 0;
            if (ink) {
                // A vertical pass moves ink only up and down, so the flags are the union of those
                // of the source rows, with no sideways spread.
                std::memset(flags, 0, static_cast<std::size_t>(blocks_));
                for (int k = -reach_; k <= reach_; ++k) {
                    if (stage_row_ink(stage - 1, row + k)) {
                        const std::uint8_t* f = stage_flags(stage - 1, row + k);
                        for (int b = 0; b < blocks_; ++b) flags[b] |= f[b];
                    }
                }
                const int r = box_.radius;
                const std::uint8_t** t = terms_.data();
                for (int k = 0; k <= 2 * r; ++k) t[k] = stage_row(stage - 1, row + k - r);
                t[2 * r + 1] = stage_row(stage - 1, row - reach_);
                t[2 * r + 2] = stage_row(stage - 1, row + reach_);
                // Runs of inked blocks are computed; the rest of the row is background.
                for (int b = 0; b < blocks_;) {
                    if (!flags[b]) {
                        std::memset(out + 16 * b, background_, 16);
                        ++b;
                        continue;
                    }
                    int e = b;
                    while (e < blocks_ && flags[e]) ++e;
                    const int x = 16 * b;
                    // Stops at the image width: for 20 pixels the second block ends at 32, but
                    // only 4 of its pixels are computed.
                    const int n = std::min(16 * e, img_.width) - x;
                    // Holds the 2 × 63 + 3 = 129 pointers of the largest vector radius; bigger
                    // boxes take the heap instead.
                    const std::uint8_t* shifted[2 * MAX_VECTOR_RADIUS + 3];
                    std::vector<const std::uint8_t*> many;
                    const std::uint8_t** ts = shifted;
                    if (r > MAX_VECTOR_RADIUS) {
                        many.resize(2 * r + 3);
                        ts = many.data();
                    }
                    for (int k = 0; k < 2 * r + 3; ++k) ts[k] = t[k] + x;
                    box_pass(ts, box_, n, out + x, unit_);
                    b = e;
                }
            }
        }
        ++s.done;
    }
}

UnsharpMask::UnsharpMask(VectorUnit unit) : unit_(usable_vector_unit(unit)) {}

// Derives all sizes and resets the rings for each image, so one instance can handle images of
// different sizes in turn. An empty image returns at once, without any after_row call. The table
// at before is read while rows are processed, so it must outlive the call.
void UnsharpMask::apply(MutView img, const UnsharpParams& params, const Lut* before,
                        const std::function<void(int)>& after_row) {
    if (img.empty()) return;
    img_ = img;
    box_ = gaussian_box(params.radius);
    before_ = before;
    background_ = before ? (*before)[255] : 255;
    reach_ = box_.radius + 1;
    blocks_ = (img.width + 15) / 16;
    stride_ = static_cast<std::size_t>(blocks_) * 16;
    const int slots = 2 * reach_ + 1;
    const auto size_stage = [&](Stage& s, int n) {
        const std::size_t bytes = checked_area(static_cast<int>(stride_), n);
        // Row buffers only grow and are not cleared, because the row flags reset below decide
        // whether a slot's pixels are used.
        if (s.rows.size() < bytes) s.rows.resize(bytes);
        s.block_ink.assign(static_cast<std::size_t>(blocks_) * n, 0);
        s.row_ink.assign(static_cast<std::size_t>(n), 0);
        s.slots = n;
        s.done = 0;
    };
    for (Stage& s : stages_) size_stage(s, slots);
    // Input flags are read again by the last step, 3R rows after the first stage used them.
    input_.block_ink.assign(static_cast<std::size_t>(blocks_) * (4 * slots), 0);
    // The ring has room to spare: for R = 2 it has 20 slots, where rows y to y + 3R take 7.
    input_.row_ink.assign(static_cast<std::size_t>(4 * slots), 0);
    input_.slots = 4 * slots;
    background_row_.assign(stride_, background_);
    // Leaves R bytes on each side of a row for the fill in blur_row_horizontal.
    const std::size_t padded = stride_ + 2 * reach_ + 16;
    if (pad_a_.size() < padded) pad_a_.resize(padded);
    if (pad_b_.size() < padded) pad_b_.resize(padded);
    terms_.resize(static_cast<std::size_t>(2 * box_.radius + 3));

    // Change added to a pixel for each difference from its blurred value, -255..255.
    int delta[511];
    // With percent 250 and threshold 2, a difference of 3 adds 7, -3 adds -7 and 2 adds nothing. A
    // threshold of -1 lets every difference through.
    for (int d = -255; d <= 255; ++d) {
        const bool sharpen = d > params.threshold || -d > params.threshold;
        delta[d + 255] = sharpen ? d * params.percent / 100 : 0;
    }

    for (int y = 0; y < img.height; ++y) {
        // The blurred row needs input rows up to y + 3R, which are all still unwritten.
        compute_stage(BOX_PASSES, y);
        // Points into a ring or at the background row, so it serves for this y only; the next
        // compute_stage call may reuse the slot.
        const std::uint8_t* blurred = stage_row(BOX_PASSES, y);
        const std::uint8_t* blurred_ink = stage_flags(BOX_PASSES, y);
        // Must be tested before blurred_ink is used, whose flags may be out of date when the row
        // has no ink.
        const bool blurred_row_ink = stage_row_ink(BOX_PASSES, y);
        const std::uint8_t* in_ink =
            &input_.block_ink[static_cast<std::size_t>(y % input_.slots) * blocks_];
        const bool in_row_ink = input_.row_ink[y % input_.slots] != 0;
        std::uint8_t* p = img.row(y);
        if (blurred_row_ink || in_row_ink) {
            for (int b = 0; b < blocks_; ++b) {
                // Background blurred to background is left as it is.
                if (!(blurred_row_ink && blurred_ink[b]) && !(in_row_ink && in_ink[b])) continue;
                const int x0 = 16 * b;
                const int x1 = std::min(x0 + 16, img.width);
                // A partial last block goes to the scalar loop, as sharpen_16 writes 16 bytes and
                // would run past the width.
                if (x1 - x0 == 16 && unit_ != VectorUnit::scalar &&
                    sharpen_16(p + x0, blurred + x0, params))
                    continue;
                for (int x = x0; x < x1; ++x) {
                    // The index is the difference shifted to 0..510: for p = 100 and blurred = 90
                    // at 250 percent the change is 25, giving 125.
                    const int v = p[x] + delta[p[x] - blurred[x] + 255];
                    p[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
                }
            }
        }
        // Row y of the image is not read again: stage 0 has already taken it, and later blurred
        // rows come from the rings. Rows left unchanged are reported too.
        if (after_row) after_row(y);
    }
}

// Allocates its buffers anew on each call, where a kept UnsharpMask would reuse them.
void unsharp_mask(MutView img, const UnsharpParams& params) {
    UnsharpMask usm;
    usm.apply(img, params);
}

Gray8 box_gaussian_blur(ConstView img, float radius) {
    // Sharpening by -100 % with no threshold maps every pixel p to p - (p - blurred) exactly.
    Gray8 out = to_gray8(img);
    // A pixel of 200 with a blurred value of 180 has d = 20 and a change of -20, which gives 180;
    // the threshold of -1 keeps small differences from being skipped.
    unsharp_mask(out.view(), UnsharpParams{radius, -100, -1});
    return out;
}

}  // namespace imaging

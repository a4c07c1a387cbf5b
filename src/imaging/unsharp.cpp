#include "imaging/unsharp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/simd.h"

namespace imaging {
namespace {

constexpr int BOX_PASSES = 3;
constexpr int BOX_BITS = 24;
constexpr int WEIGHT_SPLIT = 12;  // ww and fw are split as hi × 2^12 + lo for 16-bit multipliers
constexpr int MAX_VECTOR_RADIUS = 63;  // (2r + 1) × 255 must fit a 16-bit lane

// One box pass over `width` pixels: out[x] = (ww × Σ_k inner[k][x] + fw × (outer0[x] +
// outer1[x]) + 2^23) >> 24, where terms[0..2r] are the inner pixels and terms[2r + 1],
// terms[2r + 2] the outer ones, each a pointer indexed by x.
void box_pass(const std::uint8_t* const* terms, const BoxWeights& box, int width,
              std::uint8_t* out) {
    const int inner = 2 * box.radius + 1;
    int x = 0;
#if IMAGING_SSE2
    if (box.radius <= MAX_VECTOR_RADIUS) {
        const __m128i zero = _mm_setzero_si128();
        const auto pack = [](std::uint32_t a, std::uint32_t b) {
            return _mm_set1_epi32(static_cast<int>((a & 0xFFFF) | (b << 16)));
        };
        const std::uint32_t mask = (1u << WEIGHT_SPLIT) - 1;
        const __m128i w_hi = pack(box.ww >> WEIGHT_SPLIT, box.fw >> WEIGHT_SPLIT);
        const __m128i w_lo = pack(box.ww & mask, box.fw & mask);
        const __m128i half = _mm_set1_epi32(1 << (BOX_BITS - 1));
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
    for (; x < width; ++x) {
        std::uint64_t in_sum = 0;
        for (int k = 0; k < inner; ++k) in_sum += terms[k][x];
        const std::uint64_t out_sum = std::uint64_t{terms[inner][x]} + terms[inner + 1][x];
        const std::uint64_t v = in_sum * box.ww + out_sum * box.fw + (1u << (BOX_BITS - 1));
        out[x] = static_cast<std::uint8_t>(v >> BOX_BITS);
    }
}

// Fills the reach pixels left and right of row (which starts reach bytes into buf) with
// copies of its edge pixels.
void pad_edges(std::uint8_t* buf, int width, int reach) {
    std::memset(buf, buf[reach], static_cast<std::size_t>(reach));
    std::memset(buf + reach + width, buf[reach + width - 1], static_cast<std::size_t>(reach));
}

}  // namespace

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
    box.fw = ((1u << BOX_BITS) - (box.radius * 2 + 1) * box.ww) / 2;
    return box;
}

void UnsharpMask::blur_row_horizontal(const std::uint8_t* src, std::uint8_t* out) {
    const int width = img_.width;
    const int reach = reach_;
    const int r = box_.radius;
    std::uint8_t* a = pad_a_.data();
    std::uint8_t* b = pad_b_.data();
    std::memcpy(a + reach, src, static_cast<std::size_t>(width));
    const std::uint8_t* terms[2 * MAX_VECTOR_RADIUS + 3];
    std::vector<const std::uint8_t*> many;
    const std::uint8_t** t = terms;
    if (r > MAX_VECTOR_RADIUS) {
        many.resize(2 * r + 3);
        t = many.data();
    }
    for (int pass = 0; pass < BOX_PASSES; ++pass) {
        pad_edges(a, width, reach);
        for (int k = 0; k <= 2 * r; ++k) t[k] = a + reach + (k - r);
        t[2 * r + 1] = a;              // x - (r + 1)
        t[2 * r + 2] = a + 2 * reach;  // x + (r + 1)
        const bool last = pass == BOX_PASSES - 1;
        box_pass(t, box_, width, last ? out : b + reach);
        std::swap(a, b);
    }
}

const std::uint8_t* UnsharpMask::stage_row(int stage, int y) const {
    y = std::clamp(y, 0, img_.height - 1);
    const std::size_t slot = static_cast<std::size_t>(y % (2 * reach_ + 1));
    return stages_[stage].rows.data() + slot * stride_;
}

void UnsharpMask::compute_stage(int stage, int y) {
    Stage& s = stages_[stage];
    while (s.done <= y) {
        const int row = s.done;
        std::uint8_t* out =
            s.rows.data() + static_cast<std::size_t>(row % (2 * reach_ + 1)) * stride_;
        if (stage == 0) {
            blur_row_horizontal(img_.row(row), out);
        } else {
            compute_stage(stage - 1, std::min(row + reach_, img_.height - 1));
            const int r = box_.radius;
            const std::uint8_t* terms[2 * MAX_VECTOR_RADIUS + 3];
            std::vector<const std::uint8_t*> many;
            const std::uint8_t** t = terms;
            if (r > MAX_VECTOR_RADIUS) {
                many.resize(2 * r + 3);
                t = many.data();
            }
            for (int k = 0; k <= 2 * r; ++k) t[k] = stage_row(stage - 1, row + k - r);
            t[2 * r + 1] = stage_row(stage - 1, row - reach_);
            t[2 * r + 2] = stage_row(stage - 1, row + reach_);
            box_pass(t, box_, img_.width, out);
        }
        ++s.done;
    }
}

void UnsharpMask::apply(MutView img, const UnsharpParams& params) {
    if (img.empty()) return;
    img_ = img;
    box_ = gaussian_box(params.radius);
    reach_ = box_.radius + 1;
    stride_ = (static_cast<std::size_t>(img.width) + 15) / 16 * 16;
    const std::size_t ring = checked_area(static_cast<int>(stride_), 2 * reach_ + 1);
    for (Stage& s : stages_) {
        if (s.rows.size() < ring) s.rows.resize(ring);
        s.done = 0;
    }
    const std::size_t padded = static_cast<std::size_t>(img.width) + 2 * reach_ + 16;
    if (pad_a_.size() < padded) pad_a_.resize(padded);
    if (pad_b_.size() < padded) pad_b_.resize(padded);

    // Change added to a pixel for each difference from its blurred value, -255..255.
    int delta[511];
    for (int d = -255; d <= 255; ++d) {
        delta[d + 255] =
            (d > params.threshold || -d > params.threshold) ? d * params.percent / 100 : 0;
    }

    for (int y = 0; y < img.height; ++y) {
        // The blurred row needs original rows up to y + 3R, which are all still unwritten.
        compute_stage(BOX_PASSES, y);
        const std::uint8_t* blurred = stage_row(BOX_PASSES, y);
        std::uint8_t* p = img.row(y);
        int x = 0;
        while (x < img.width) {
#if IMAGING_SSE2
            if (x + 16 <= img.width) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blurred + x));
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF) {
                    x += 16;
                    continue;
                }
            }
#endif
            const int end = std::min(x + 16, img.width);
            for (; x < end; ++x) {
                const int v = p[x] + delta[p[x] - blurred[x] + 255];
                p[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
}

void unsharp_mask(MutView img, const UnsharpParams& params) {
    UnsharpMask usm;
    usm.apply(img, params);
}

Gray8 box_gaussian_blur(ConstView img, float radius) {
    // Sharpening by -100 % with no threshold maps every pixel p to p - (p - blurred) exactly.
    Gray8 out = to_gray8(img);
    unsharp_mask(out.view(), UnsharpParams{radius, -100, -1});
    return out;
}

}  // namespace imaging

// Small vector helpers shared by the kernels (SSE2, which every x86-64 processor has), each
// with a plain fallback for other targets. Internal to the imaging library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imaging/kernels.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define IMAGING_SSE2 1
#else
#define IMAGING_SSE2 0
#endif

namespace imaging {

inline constexpr bool SIMD_SSE2 = IMAGING_SSE2 != 0;

namespace simd {

// True when one of the n bytes at p is not 255.
inline bool has_non_white(const std::uint8_t* p, int n) {
    int i = 0;
#if IMAGING_SSE2
    const __m128i white = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, white)) != 0xFFFF) return true;
    }
#endif
    for (; i < n; ++i) {
        if (p[i] != 255) return true;
    }
    return false;
}

// Sets bit i of bits (64 per word, bits beyond n left alone) for every pixel i of the n at p
// that is not 255; returns whether there was any. bits holds (n + 63) / 64 words.
inline bool ink_bits(const std::uint8_t* p, int n, std::uint64_t* bits) {
    std::uint64_t any = 0;
    int i = 0;
#if IMAGING_SSE2
    const __m128i white = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; i + 64 <= n; i += 64) {
        std::uint64_t word = 0;
        for (int c = 0; c < 4; ++c) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * c));
            const auto m = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, white)));
            word |= (m ^ 0xFFFF) << (16 * c);
        }
        bits[i / 64] = word;
        any |= word;
    }
#endif
    for (; i < n; i += 64) {
        std::uint64_t word = 0;
        for (int k = 0; k < 64 && i + k < n; ++k) {
            if (p[i + k] != 255) word |= std::uint64_t{1} << k;
        }
        bits[i / 64] = word;
        any |= word;
    }
    return any != 0;
}

// Whether any of the bits [begin, end) is set (end > begin).
inline bool any_bit(const std::uint64_t* bits, int begin, int end) {
    const int first = begin >> 6;
    const int last = (end - 1) >> 6;
    const std::uint64_t head = ~std::uint64_t{0} << (begin & 63);
    const std::uint64_t tail = ~std::uint64_t{0} >> (63 - ((end - 1) & 63));
    if (first == last) return (bits[first] & head & tail) != 0;
    if (bits[first] & head) return true;
    for (int w = first + 1; w < last; ++w) {
        if (bits[w]) return true;
    }
    return (bits[last] & tail) != 0;
}

// flags[b] = 1 when the 16 bytes of block b of row are not all 255 (row holds blocks × 16
// readable bytes).
inline void mark_ink_blocks(const std::uint8_t* row, int blocks, std::uint8_t* flags) {
    for (int b = 0; b < blocks; ++b) flags[b] = has_non_white(row + 16 * b, 16) ? 1 : 0;
}

inline void or_bytes(std::uint8_t* dst, const std::uint8_t* src, int n) {
    int i = 0;
#if IMAGING_SSE2
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(a, b));
    }
#endif
    for (; i < n; ++i) dst[i] |= src[i];
}

#if IMAGING_SSE2
// Sum of the four 32-bit lanes of each of a, b, c, d, as the four lanes of the result.
inline __m128i sum_lanes_4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// Σ src[k] × (hi[k] × 2^11 + lo[k]) over k < taps (a multiple of 8), four lanes per sum.
inline __m128i dot_split(const std::uint8_t* src, const std::int16_t* hi, const std::int16_t* lo,
                         int taps) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc_hi = zero, acc_lo = zero;
    for (int k = 0; k < taps; k += 8) {
        const __m128i p =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + k)), zero);
        acc_hi = _mm_add_epi32(
            acc_hi, _mm_madd_epi16(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + k))));
        acc_lo = _mm_add_epi32(
            acc_lo, _mm_madd_epi16(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + k))));
    }
    return _mm_add_epi32(_mm_slli_epi32(acc_hi, 11), acc_lo);
}

// (2^21 + sum) >> 22 for four lanes, clamped to 0..255, as the four low bytes of the result.
inline int round_clip_4(__m128i sum) {
    const __m128i v = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 21)), 22);
    const __m128i w = _mm_packs_epi32(v, v);
    return _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
}
#endif

#if IMAGING_SSE2
template <int Taps>
void resample_rows_with(const HorizontalJob& job) {
    const int taps = Taps > 0 ? Taps : job.taps;
    for (int g = 0; g < job.groups; ++g) {
        const int x = 4 * g;
        const int* start = job.start + x;
        const std::int16_t* hi = job.hi + static_cast<std::size_t>(job.block[g]) * 4 * taps;
        const std::int16_t* lo = job.lo + static_cast<std::size_t>(job.block[g]) * 4 * taps;
        for (int r = 0; r < job.rows; ++r) {
            std::uint8_t* out = job.out[r] + x;
            if (!any_bit(job.ink[r], start[0], start[3] + taps)) {
                std::memset(out, 255, 4);
                continue;
            }
            const std::uint8_t* row = job.src[r];
            const __m128i a = dot_split(row + start[0], hi, lo, taps);
            const __m128i b = dot_split(row + start[1], hi + taps, lo + taps, taps);
            const __m128i c = dot_split(row + start[2], hi + 2 * taps, lo + 2 * taps, taps);
            const __m128i d = dot_split(row + start[3], hi + 3 * taps, lo + 3 * taps, taps);
            const int packed = round_clip_4(sum_lanes_4(a, b, c, d));
            std::memcpy(out, &packed, 4);
        }
    }
}
#endif

// The horizontal pass of HorizontalJob with the per-output weight layout.
inline void resample_rows(const HorizontalJob& job) {
#if IMAGING_SSE2
    switch (job.taps) {
        case 16:
            resample_rows_with<16>(job);
            break;
        case 24:
            resample_rows_with<24>(job);
            break;
        case 32:
            resample_rows_with<32>(job);
            break;
        default:
            resample_rows_with<0>(job);
            break;
    }
#else
    (void)job;
#endif
}

// Sixteen vertical outputs at column x: Σ rows[k][x + i] × weight k over the row pairs, with
// each pair's two 16-bit weights packed in one 32-bit word of hi and of lo.
inline void resample_columns_16(const std::uint8_t* const* rows, int x, const std::int32_t* hi,
                                const std::int32_t* lo, int pairs, std::uint8_t* out) {
#if IMAGING_SSE2
    const __m128i zero = _mm_setzero_si128();
    __m128i h0 = zero, h1 = zero, h2 = zero, h3 = zero;
    __m128i l0 = zero, l1 = zero, l2 = zero, l3 = zero;
    for (int p = 0; p < pairs; ++p) {
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p] + x));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * p + 1] + x));
        const __m128i a = _mm_unpacklo_epi8(r0, r1);
        const __m128i b = _mm_unpackhi_epi8(r0, r1);
        const __m128i q0 = _mm_unpacklo_epi8(a, zero);
        const __m128i q1 = _mm_unpackhi_epi8(a, zero);
        const __m128i q2 = _mm_unpacklo_epi8(b, zero);
        const __m128i q3 = _mm_unpackhi_epi8(b, zero);
        const __m128i wh = _mm_set1_epi32(hi[p]);
        const __m128i wl = _mm_set1_epi32(lo[p]);
        h0 = _mm_add_epi32(h0, _mm_madd_epi16(q0, wh));
        h1 = _mm_add_epi32(h1, _mm_madd_epi16(q1, wh));
        h2 = _mm_add_epi32(h2, _mm_madd_epi16(q2, wh));
        h3 = _mm_add_epi32(h3, _mm_madd_epi16(q3, wh));
        l0 = _mm_add_epi32(l0, _mm_madd_epi16(q0, wl));
        l1 = _mm_add_epi32(l1, _mm_madd_epi16(q1, wl));
        l2 = _mm_add_epi32(l2, _mm_madd_epi16(q2, wl));
        l3 = _mm_add_epi32(l3, _mm_madd_epi16(q3, wl));
    }
    const __m128i half = _mm_set1_epi32(1 << 21);
    auto finish = [&](__m128i h, __m128i l) {
        return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(h, 11), l), half), 22);
    };
    const __m128i lo16 = _mm_packs_epi32(finish(h0, l0), finish(h1, l1));
    const __m128i hi16 = _mm_packs_epi32(finish(h2, l2), finish(h3, l3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo16, hi16));
#else
    (void)rows, (void)x, (void)hi, (void)lo, (void)pairs, (void)out;
#endif
}

}  // namespace simd
}  // namespace imaging

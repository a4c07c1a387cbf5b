// Nothing here may use inline code shared with other files (standard library templates
// included): the linker could keep this file's AVX2 copy for all of them.
#include "imaging/kernels.h"

#include <immintrin.h>
#include <string.h>

namespace imaging::avx2 {
namespace {

inline __attribute__((always_inline)) bool any_bit(const std::uint64_t* bits, int begin, int end) {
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

// Two outputs at once: the low half of the result holds the four partial sums of the first,
// the high half those of the second. Taps > 0 fixes the length at compile time.
template <int Taps>
__m256i dot_pair(const std::uint8_t* a, const std::uint8_t* b, const std::int16_t* hi,
                 const std::int16_t* lo, int taps) {
    const int n = Taps > 0 ? Taps : taps;
    __m256i acc_hi = _mm256_setzero_si256(), acc_lo = _mm256_setzero_si256();
    for (int k = 0; k < n; k += 8) {
        long long pa, pb;
        memcpy(&pa, a + k, 8);
        memcpy(&pb, b + k, 8);
        const __m256i p = _mm256_cvtepu8_epi16(_mm_set_epi64x(pb, pa));
        const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + 2 * k));
        const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + 2 * k));
        acc_hi = _mm256_add_epi32(acc_hi, _mm256_madd_epi16(p, wh));
        acc_lo = _mm256_add_epi32(acc_lo, _mm256_madd_epi16(p, wl));
    }
    return _mm256_add_epi32(_mm256_slli_epi32(acc_hi, 11), acc_lo);
}

template <int Taps>
void rows_with(const HorizontalJob& job) {
    const int taps = Taps > 0 ? Taps : job.taps;
    const __m128i half = _mm_set1_epi32(1 << 21);
    for (int g = 0; g < job.groups; ++g) {
        const int x = 4 * g;
        const int* start = job.start + x;
        const std::int16_t* hi = job.hi + static_cast<long>(job.block[g]) * 4 * taps;
        const std::int16_t* lo = job.lo + static_cast<long>(job.block[g]) * 4 * taps;
        for (int r = 0; r < job.rows; ++r) {
            std::uint8_t* out = job.out[r] + x;
            if (!any_bit(job.ink[r], start[0], start[3] + taps)) {
                memset(out, 255, 4);
                continue;
            }
            const std::uint8_t* row = job.src[r];
            const __m256i ab = dot_pair<Taps>(row + start[0], row + start[1], hi, lo, taps);
            const __m256i cd =
                dot_pair<Taps>(row + start[2], row + start[3], hi + 2 * taps, lo + 2 * taps, taps);
            // Horizontal adds stay within each half: twice gives [a c a c | b d b d].
            __m256i s = _mm256_hadd_epi32(ab, cd);
            s = _mm256_hadd_epi32(s, s);
            const __m128i sums =
                _mm_unpacklo_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            const __m128i v = _mm_srai_epi32(_mm_add_epi32(sums, half), 22);
            const __m128i w = _mm_packs_epi32(v, v);
            const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
            memcpy(out, &packed, 4);
        }
    }
}

}  // namespace

void resample_rows(const HorizontalJob& job) {
    switch (job.taps) {
        case 16:
            rows_with<16>(job);
            break;
        case 24:
            rows_with<24>(job);
            break;
        case 32:
            rows_with<32>(job);
            break;
        default:
            rows_with<0>(job);
            break;
    }
}

void resample_columns_32(const std::uint8_t* const* rows, int x, const std::int32_t* hi,
                         const std::int32_t* lo, int pairs, std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i h0 = zero, h1 = zero, h2 = zero, h3 = zero;
    __m256i l0 = zero, l1 = zero, l2 = zero, l3 = zero;
    for (int p = 0; p < pairs; ++p) {
        const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * p] + x));
        const __m256i r1 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * p + 1] + x));
        // All unpacks stay within 128-bit halves, so the columns come back in order below.
        const __m256i a = _mm256_unpacklo_epi8(r0, r1);
        const __m256i b = _mm256_unpackhi_epi8(r0, r1);
        const __m256i q0 = _mm256_unpacklo_epi8(a, zero);
        const __m256i q1 = _mm256_unpackhi_epi8(a, zero);
        const __m256i q2 = _mm256_unpacklo_epi8(b, zero);
        const __m256i q3 = _mm256_unpackhi_epi8(b, zero);
        const __m256i wh = _mm256_set1_epi32(hi[p]);
        const __m256i wl = _mm256_set1_epi32(lo[p]);
        h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(q0, wh));
        h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(q1, wh));
        h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(q2, wh));
        h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(q3, wh));
        l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(q0, wl));
        l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(q1, wl));
        l2 = _mm256_add_epi32(l2, _mm256_madd_epi16(q2, wl));
        l3 = _mm256_add_epi32(l3, _mm256_madd_epi16(q3, wl));
    }
    const __m256i half = _mm256_set1_epi32(1 << 21);
    const __m256i r0 = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(h0, 11), l0), half), 22);
    const __m256i r1 = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(h1, 11), l1), half), 22);
    const __m256i r2 = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(h2, 11), l2), half), 22);
    const __m256i r3 = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(h3, 11), l3), half), 22);
    const __m256i lo16 = _mm256_packs_epi32(r0, r1);
    const __m256i hi16 = _mm256_packs_epi32(r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(lo16, hi16));
}

int box_pass(const std::uint8_t* const* terms, int inner, std::uint32_t w_hi, std::uint32_t w_lo,
             int width, std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i hi = _mm256_set1_epi32(static_cast<int>(w_hi));
    const __m256i lo = _mm256_set1_epi32(static_cast<int>(w_lo));
    const __m256i half = _mm256_set1_epi32(1 << 23);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i in_lo = zero, in_hi = zero;
        for (int k = 0; k < inner; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(terms[k] + x));
            in_lo = _mm256_add_epi16(in_lo, _mm256_unpacklo_epi8(v, zero));
            in_hi = _mm256_add_epi16(in_hi, _mm256_unpackhi_epi8(v, zero));
        }
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(terms[inner] + x));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(terms[inner + 1] + x));
        const __m256i out_lo =
            _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
        const __m256i out_hi =
            _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
        // Pairs (inner sum, outer sum) times (ww, fw), split in 12-bit halves; the sums stay
        // below 2^32 as unsigned numbers. Everything stays within 128-bit halves, so the packs
        // at the end restore the pixel order.
        __m256i r[4];
        const __m256i pairs[4] = {
            _mm256_unpacklo_epi16(in_lo, out_lo), _mm256_unpackhi_epi16(in_lo, out_lo),
            _mm256_unpacklo_epi16(in_hi, out_hi), _mm256_unpackhi_epi16(in_hi, out_hi)};
        for (int i = 0; i < 4; ++i) {
            const __m256i h = _mm256_slli_epi32(_mm256_madd_epi16(pairs[i], hi), 12);
            const __m256i sum =
                _mm256_add_epi32(_mm256_add_epi32(h, _mm256_madd_epi16(pairs[i], lo)), half);
            r[i] = _mm256_srli_epi32(sum, 24);
        }
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
    }
    return x;
}

}  // namespace imaging::avx2

/*
 * Turns each pixel of a view into 0 or 255 in place, row by row, 16 pixels at a time with SSE2 and
 * one by one for the rest.
 */
#include "imaging/threshold.h"

#include "imaging/simd.h"

namespace imaging {

void threshold(MutView img, std::uint8_t level) {
    for (int y = 0; y < img.height; ++y) {
        std::uint8_t* p = img.row(y);
        int x = 0;
#if IMAGING_SSE2
        // Level 0 has no level - 1 to compare with; the scalar loop then makes the row 255.
        if (level > 0) {
            // Unsigned v >= level as a signed comparison of v ^ 0x80 against (level - 1) ^ 0x80.
            const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
            const __m128i limit = _mm_set1_epi8(static_cast<char>((level - 1) ^ 0x80));
            for (; x + 16 <= img.width; x += 16) {
                __m128i* at = reinterpret_cast<__m128i*>(p + x);
                const __m128i v = _mm_xor_si128(_mm_loadu_si128(at), bias);
                _mm_storeu_si128(at, _mm_cmpgt_epi8(v, limit));
            }
        }
#endif
        for (; x < img.width; ++x) p[x] = p[x] < level ? 0 : 255;
    }
}

}  // namespace imaging

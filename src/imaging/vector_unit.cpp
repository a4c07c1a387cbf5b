#include "imaging/vector_unit.h"

#include "imaging/simd.h"

namespace imaging {

VectorUnit best_vector_unit() {
#if IMAGING_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return VectorUnit::avx2;
#endif
    return SIMD_SSE2 ? VectorUnit::sse2 : VectorUnit::scalar;
}

VectorUnit usable_vector_unit(VectorUnit wanted) {
    if (wanted == VectorUnit::avx2 && best_vector_unit() != VectorUnit::avx2)
        wanted = VectorUnit::sse2;
    if (wanted == VectorUnit::sse2 && !SIMD_SSE2) wanted = VectorUnit::scalar;
    return wanted;
}

}  // namespace imaging

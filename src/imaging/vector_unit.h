// Vector instructions the kernels may use. Every unit gives the same pixels; the choice only
// changes the speed (and lets tests run each path).
#pragma once

namespace imaging {

enum class VectorUnit { scalar, sse2, avx2 };

// The best unit this processor (and this build) supports.
VectorUnit best_vector_unit();

// `wanted`, or the best unit below it that this build supports.
VectorUnit usable_vector_unit(VectorUnit wanted);

}  // namespace imaging

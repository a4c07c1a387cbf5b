// Automatic contrast with a cut-off: the darkest and the lightest cut-off percent of the pixels
// are disregarded and the remaining range of grey values is stretched linearly to 0..255.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/image.h"
#include "imaging/lut.h"

namespace imaging {

using Histogram = std::array<std::uint64_t, 256>;

// Adds the pixels of img to hist.
void add_to_histogram(ConstView img, Histogram& hist);

// The mapping table for a histogram. cut = pixels × cutoff_percent / 100 (rounded down) is
// taken off the dark end first, then off the light end of what remains; lo and hi are the
// first and last grey values still holding pixels; when hi <= lo the table is the identity,
// otherwise v -> int(v × scale + offset), clamped to 0..255, with scale = 255 / (hi - lo) and
// offset = -lo × scale in double precision (the product and the sum rounded separately).
Lut autocontrast_lut(const Histogram& hist, int cutoff_percent);

// Histogram, table and mapping of one image, in place.
void autocontrast(MutView img, int cutoff_percent);

}  // namespace imaging

// Per-pixel mapping through a table of 256 values.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/image.h"

namespace imaging {

using Lut = std::array<std::uint8_t, 256>;

void apply_lut(MutView img, const Lut& lut);

}  // namespace imaging

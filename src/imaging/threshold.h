// Reduction to pure black and white: pixels below the level become 0, all others 255.
#pragma once

#include <cstdint>

#include "imaging/image.h"

namespace imaging {

void threshold(MutView img, std::uint8_t level);

}  // namespace imaging

// Cropping.
#pragma once

#include "imaging/bbox.h"
#include "imaging/image.h"

namespace imaging {

// The part of img inside box (clamped to the image), without copying.
ConstView crop(ConstView img, Box box);

// Keeps rows [top, bottom) of img (clamped to the image) in place, at full width.
void crop_rows(Gray8& img, int top, int bottom);

}  // namespace imaging

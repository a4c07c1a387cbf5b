// Bounding box of the ink of an image: of every pixel that is not white (255), which is the
// box of the non-zero pixels of the inverted image.
#pragma once

#include <optional>

#include "imaging/image.h"

namespace imaging {

// Half-open: columns [x0, x1), rows [y0, y1).
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

// Empty when the image holds no ink at all.
std::optional<Box> ink_bbox(ConstView img);

// The lower edge of the box alone (one past the last row with ink), 0 without ink: cheaper,
// since only the rows below the ink are scanned in full.
int ink_bottom(ConstView img);

}  // namespace imaging

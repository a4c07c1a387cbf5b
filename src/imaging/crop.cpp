#include "imaging/crop.h"

#include <algorithm>
#include <cstring>

namespace imaging {

ConstView crop(ConstView img, Box box) {
    const int x0 = std::clamp(box.x0, 0, img.width);
    const int x1 = std::clamp(box.x1, x0, img.width);
    const int y0 = std::clamp(box.y0, 0, img.height);
    const int y1 = std::clamp(box.y1, y0, img.height);
    if (x1 == x0 || y1 == y0) return {0, 0, img.stride, nullptr};
    return {x1 - x0, y1 - y0, img.stride, img.row(y0) + x0};
}

void crop_rows(Gray8& img, int top, int bottom) {
    top = std::clamp(top, 0, img.height);
    bottom = std::clamp(bottom, top, img.height);
    const std::size_t row_bytes = img.stride;
    if (top > 0) {
        std::memmove(img.pixels.data(), img.row(top), row_bytes * (bottom - top));
    }
    img.height = bottom - top;
    img.pixels.resize(row_bytes * img.height);
}

}  // namespace imaging

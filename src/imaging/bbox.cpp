#include "imaging/bbox.h"

#include <algorithm>

#include "imaging/simd.h"

namespace imaging {
namespace {

bool row_has_ink(const std::uint8_t* row, int width) {
    return simd::has_non_white(row, width);
}

}  // namespace

std::optional<Box> ink_bbox(ConstView img) {
    if (img.empty()) return std::nullopt;
    int top = 0;
    while (top < img.height && !row_has_ink(img.row(top), img.width)) ++top;
    if (top == img.height) return std::nullopt;
    int bottom = img.height;
    while (!row_has_ink(img.row(bottom - 1), img.width)) --bottom;

    int left = img.width, right = 0;
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* p = img.row(y);
        // Only the columns outside the box found so far can widen it.
        int x = 0;
        while (x < left && p[x] == 255) ++x;
        left = std::min(left, x);
        int r = img.width;
        while (r > right && p[r - 1] == 255) --r;
        right = std::max(right, r);
    }
    return Box{left, top, right, bottom};
}

int ink_bottom(ConstView img) {
    if (img.empty()) return 0;
    int bottom = img.height;
    while (bottom > 0 && !row_has_ink(img.row(bottom - 1), img.width)) --bottom;
    return bottom;
}

}  // namespace imaging

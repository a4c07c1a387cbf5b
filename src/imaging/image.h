// 8-bit greyscale page images and non-owning views of them.
//
// A view can wrap memory owned by someone else (a MuPDF pixmap, a band buffer) so that the
// kernels read it in place. Rows are `stride` bytes apart; only the first `width` bytes of a row
// are pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace imaging {

// Thrown for sizes the kernels refuse (negative, empty where pixels are needed, too large).
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Largest number of pixels (and bytes) one image may hold: 2^31, so that offsets stay well
// inside size_t and every row index and width fits an int.
inline constexpr std::size_t MAX_IMAGE_BYTES = std::size_t{1} << 31;

// width × height as a byte count, checked before anything is allocated.
std::size_t checked_area(int width, int height);

struct ConstView {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    const std::uint8_t* data = nullptr;

    const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
    bool empty() const { return width <= 0 || height <= 0; }
    // Rows [y0, y1) as a view of their own.
    ConstView rows(int y0, int y1) const { return {width, y1 - y0, stride, row(y0)}; }
};

struct MutView {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::uint8_t* data = nullptr;

    std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
    bool empty() const { return width <= 0 || height <= 0; }
    operator ConstView() const { return {width, height, stride, data}; }
};

// An image that owns its pixels, rows packed (stride == width).
struct Gray8 {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;

    Gray8() = default;
    // Allocates width × height pixels set to `fill`; throws ImageError for bad sizes.
    Gray8(int width, int height, std::uint8_t fill = 255);

    const std::uint8_t* row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * stride;
    }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride; }
    ConstView view() const { return {width, height, stride, pixels.data()}; }
    MutView view() { return {width, height, stride, pixels.data()}; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// A deep copy of any view as an owning image.
Gray8 to_gray8(ConstView src);

}  // namespace imaging

#include "imaging/image.h"

#include <cstring>

namespace imaging {

std::size_t checked_area(int width, int height) {
    if (width < 0 || height < 0) {
        throw ImageError("Tamaño de imagen no válido: " + std::to_string(width) + "×" +
                         std::to_string(height) + " px");
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (w != 0 && h > MAX_IMAGE_BYTES / w) {
        throw ImageError("Imagen demasiado grande: " + std::to_string(width) + "×" +
                         std::to_string(height) + " px");
    }
    return w * h;
}

Gray8::Gray8(int w, int h, std::uint8_t fill)
    : width(w), height(h), stride(static_cast<std::size_t>(w < 0 ? 0 : w)) {
    pixels.assign(checked_area(w, h), fill);
}

Gray8 to_gray8(ConstView src) {
    Gray8 out(src.width, src.height, 0);
    for (int y = 0; y < src.height; ++y) {
        std::memcpy(out.row(y), src.row(y), static_cast<std::size_t>(src.width));
    }
    return out;
}

}  // namespace imaging

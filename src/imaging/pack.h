// Reduction to one bit per pixel without dithering: a pixel below 128 is black and becomes a
// set bit. Within a byte, bit 7 is the leftmost of its eight pixels; a row that does not fill
// its last byte is padded with clear (white) bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/image.h"

namespace imaging {

inline std::size_t packed_row_bytes(int width) {
    return width <= 0 ? 0 : (static_cast<std::size_t>(width) + 7) / 8;
}

void pack_row_1bit(const std::uint8_t* row, int width, std::uint8_t* out);

// The reverse for a colour bitmap: 3 × width bytes, a set bit becoming three 0 bytes (black),
// a clear bit three 255 bytes (white).
void widen_row_bgr24(const std::uint8_t* packed, int width, std::uint8_t* out);

// Appends packed_row_bytes(width) × height bytes, rows from the top.
void append_packed_1bit(ConstView img, std::string& out);

}  // namespace imaging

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

// A whole packed page (rows of packed_row_bytes(width)) widened into a colour bitmap of rows
// `stride` bytes apart, each row's padding after 3 × width bytes set to 0. Large pages are
// split by rows over up to `threads` threads: the work is bound by memory bandwidth.
void widen_page_bgr24(const std::uint8_t* packed, int width, int height, std::uint8_t* out,
                      std::size_t stride, int threads);
// Threads for widen_page_bgr24: as many as the cores, up to 8 (a 600-dpi A4 sheet is 104 MB
// of bitmap; beyond some 8 threads memory is the bound).
int widen_threads();

// Appends packed_row_bytes(width) × height bytes, rows from the top.
void append_packed_1bit(ConstView img, std::string& out);

}  // namespace imaging

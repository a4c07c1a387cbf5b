// Tiny images written as rows of hexadecimal pixels, for golden tests of the kernels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace imaging_test {

inline imaging::Gray8 from_hex(const std::vector<std::string>& rows) {
    const int h = static_cast<int>(rows.size());
    const int w = h ? static_cast<int>(rows[0].size() / 2) : 0;
    imaging::Gray8 img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.row(y)[x] =
                static_cast<std::uint8_t>(std::stoi(rows[y].substr(2 * x, 2), nullptr, 16));
        }
    }
    return img;
}

inline std::vector<std::string> to_hex(imaging::ConstView img) {
    std::vector<std::string> rows;
    for (int y = 0; y < img.height; ++y) {
        std::string row;
        char byte[3];
        for (int x = 0; x < img.width; ++x) {
            std::snprintf(byte, sizeof byte, "%02X", img.row(y)[x]);
            row += byte;
        }
        rows.push_back(row);
    }
    return rows;
}

// Deterministic test patterns.
inline imaging::Gray8 mix_pattern(int w, int h) {
    imaging::Gray8 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.row(y)[x] = static_cast<std::uint8_t>((x * 37 + y * 91 + x * y * 13) % 256);
    return img;
}

// Dark strokes on white, like text.
inline imaging::Gray8 text_pattern(int w, int h) {
    imaging::Gray8 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.row(y)[x] =
                static_cast<std::uint8_t>((x * 7 + y * 3) % 11 > 3 ? 255 : (x * 29 + y * 17) % 120);
    return img;
}

// Grey values in a narrow band, 100..154.
inline imaging::Gray8 soft_pattern(int w, int h) {
    imaging::Gray8 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.row(y)[x] =
                static_cast<std::uint8_t>(100 + (x * 7 + y * 11) % 40 + (x * y % 5) * 3);
    return img;
}

// White with sparse specks of ink, as on a rendered page; a fixed pseudo-random sequence.
inline imaging::Gray8 sparse_pattern(int w, int h, unsigned seed) {
    imaging::Gray8 img(w, h, 255);
    unsigned s = seed;
    const auto next = [&] {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (next() % 23 == 0) img.row(y)[x] = static_cast<std::uint8_t>(next() % 256);
    return img;
}

// FNV-1a of the pixels, for goldens of images too large to write out.
inline std::uint64_t pixel_hash(const imaging::Gray8& img) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) h = (h ^ img.row(y)[x]) * 0x100000001b3ull;
    }
    return h;
}

}  // namespace imaging_test

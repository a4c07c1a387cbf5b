#include "imaging/autocontrast.h"

#include <algorithm>
#include <cstdint>

namespace imaging {

void add_to_histogram(ConstView img, Histogram& hist) {
    // Four interleaved counters per value keep runs of equal pixels from serialising on one
    // counter; they are flushed before they could overflow.
    std::array<std::array<std::uint32_t, 256>, 4> part{};
    const auto flush = [&] {
        for (auto& counters : part) {
            for (int v = 0; v < 256; ++v) hist[v] += counters[v];
            counters.fill(0);
        }
    };
    std::uint64_t pending = 0;
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* p = img.row(y);
        int x = 0;
        for (; x + 4 <= img.width; x += 4) {
            ++part[0][p[x]];
            ++part[1][p[x + 1]];
            ++part[2][p[x + 2]];
            ++part[3][p[x + 3]];
        }
        for (; x < img.width; ++x) ++part[0][p[x]];
        pending += static_cast<std::uint64_t>(img.width);
        if (pending >= (std::uint64_t{1} << 31)) {
            flush();
            pending = 0;
        }
    }
    flush();
}

Lut autocontrast_lut(const Histogram& hist, int cutoff_percent) {
    Histogram h = hist;
    std::uint64_t total = 0;
    for (std::uint64_t c : h) total += c;
    const auto cut_of = [&] {
        return total * static_cast<std::uint64_t>(std::max(cutoff_percent, 0)) / 100;
    };

    std::uint64_t cut = cut_of();
    for (int v = 0; v < 256 && cut > 0; ++v) {
        const std::uint64_t taken = std::min(cut, h[v]);
        h[v] -= taken;
        cut -= taken;
    }
    cut = cut_of();
    for (int v = 255; v >= 0 && cut > 0; --v) {
        const std::uint64_t taken = std::min(cut, h[v]);
        h[v] -= taken;
        cut -= taken;
    }

    int lo = 0;
    while (lo < 255 && h[lo] == 0) ++lo;
    int hi = 255;
    while (hi > 0 && h[hi] == 0) --hi;

    Lut lut;
    if (hi <= lo) {
        for (int v = 0; v < 256; ++v) lut[v] = static_cast<std::uint8_t>(v);
        return lut;
    }
    // This file is compiled without floating-point contraction: a fused multiply-add would
    // round v × scale + offset once instead of twice and change the table.
    const double scale = 255.0 / (hi - lo);
    const double offset = -lo * scale;
    for (int v = 0; v < 256; ++v) {
        const int mapped = static_cast<int>(v * scale + offset);
        lut[v] = static_cast<std::uint8_t>(std::clamp(mapped, 0, 255));
    }
    return lut;
}

void autocontrast(MutView img, int cutoff_percent) {
    Histogram hist{};
    add_to_histogram(img, hist);
    apply_lut(img, autocontrast_lut(hist, cutoff_percent));
}

}  // namespace imaging

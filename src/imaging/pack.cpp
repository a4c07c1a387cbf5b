#include "imaging/pack.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "imaging/simd.h"

namespace imaging {
namespace {

// Mirrors the bit order of a byte: vector masks put the leftmost pixel in bit 0.
constexpr std::array<std::uint8_t, 256> make_reversed() {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int r = 0;
        for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1) << (7 - b);
        t[v] = static_cast<std::uint8_t>(r);
    }
    return t;
}
constexpr auto REVERSED = make_reversed();

// Eight pixels of a packed byte as 24 colour bytes.
using Widened = std::array<std::array<std::uint8_t, 24>, 256>;
constexpr Widened make_widened() {
    Widened t{};
    for (int v = 0; v < 256; ++v)
        for (int b = 0; b < 8; ++b) {
            const std::uint8_t c = (v & (0x80 >> b)) ? 0 : 255;
            t[v][3 * b] = t[v][3 * b + 1] = t[v][3 * b + 2] = c;
        }
    return t;
}
constexpr Widened WIDENED = make_widened();

}  // namespace

void pack_row_1bit(const std::uint8_t* row, int width, std::uint8_t* out) {
    int x = 0;
#if IMAGING_SSE2
    for (; x + 16 <= width; x += 16) {
        // The top bit of a pixel is clear exactly when it is below 128.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const int black = ~_mm_movemask_epi8(v) & 0xFFFF;
        out[x / 8] = REVERSED[black & 0xFF];
        out[x / 8 + 1] = REVERSED[black >> 8];
    }
#endif
    for (; x < width; x += 8) {
        std::uint8_t byte = 0;
        for (int b = 0; b < 8 && x + b < width; ++b) {
            if (row[x + b] < 128) byte |= static_cast<std::uint8_t>(0x80 >> b);
        }
        out[x / 8] = byte;
    }
}

void widen_row_bgr24(const std::uint8_t* packed, int width, std::uint8_t* out) {
    if (width <= 0) return;
    const std::size_t full = static_cast<std::size_t>(width) / 8;
    std::size_t i = 0;
    while (i < full) {
        // Paper is mostly white: a run of clear bytes becomes one fill.
        std::size_t j = i;
        while (j < full && packed[j] == 0) ++j;
        if (j > i) {
            std::memset(out, 255, 24 * (j - i));
            out += 24 * (j - i);
            i = j;
        } else {
            std::memcpy(out, WIDENED[packed[i]].data(), 24);
            out += 24;
            ++i;
        }
    }
    if (width % 8)
        std::memcpy(out, WIDENED[packed[full]].data(), 3 * static_cast<std::size_t>(width % 8));
}

void widen_page_bgr24(const std::uint8_t* packed, int width, int height, std::uint8_t* out,
                      std::size_t stride, int threads) {
    if (width <= 0 || height <= 0) return;
    const std::size_t bpr = packed_row_bytes(width);
    const std::size_t used = 3 * static_cast<std::size_t>(width);
    const auto rows = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* dst = out + stride * static_cast<std::size_t>(y);
            widen_row_bgr24(packed + bpr * static_cast<std::size_t>(y), width, dst);
            std::memset(dst + used, 0, stride - used);
        }
    };
    // Below some 4 MB of bitmap a thread costs more than it saves.
    constexpr std::size_t PER_THREAD = std::size_t{4} << 20;
    const std::size_t bytes = stride * static_cast<std::size_t>(height);
    const int n = static_cast<int>(
        std::min<std::size_t>(std::max(1, threads), std::max<std::size_t>(1, bytes / PER_THREAD)));
    if (n <= 1) return rows(0, height);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(n - 1));
    for (int k = 1; k < n; ++k)
        pool.emplace_back(rows, static_cast<int>(static_cast<long long>(height) * k / n),
                          static_cast<int>(static_cast<long long>(height) * (k + 1) / n));
    rows(0, static_cast<int>(height / n));
    for (auto& t : pool) t.join();
}

int widen_threads() {
    static const int threads =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    return threads;
}

void append_packed_1bit(ConstView img, std::string& out) {
    const std::size_t bpr = packed_row_bytes(img.width);
    if (bpr == 0 || img.height <= 0) return;
    const std::size_t start = out.size();
    out.resize(start + checked_area(static_cast<int>(bpr), img.height));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
    for (int y = 0; y < img.height; ++y) pack_row_1bit(img.row(y), img.width, dst + bpr * y);
}

}  // namespace imaging

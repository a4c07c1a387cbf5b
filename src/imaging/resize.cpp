#include "imaging/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "imaging/simd.h"

namespace imaging {
namespace {

constexpr double LANCZOS_LOBES = 3.0;
constexpr std::int32_t ROUND_HALF = std::int32_t{1} << (LANCZOS_PRECISION_BITS - 1);
constexpr int SPLIT_BITS = 11;      // weight = hi × 2^11 + lo for the 16-bit multipliers
constexpr int INK_BLOCK_SHIFT = 5;  // source rows are scanned for ink in blocks of 32 pixels

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos(double x) {
    if (x >= -LANCZOS_LOBES && x < LANCZOS_LOBES) return sinc(x) * sinc(x / LANCZOS_LOBES);
    return 0.0;
}

std::int32_t to_fixed(double w) {
    const double scaled = w * static_cast<double>(1 << LANCZOS_PRECISION_BITS);
    return static_cast<std::int32_t>(std::trunc(scaled < 0 ? scaled - 0.5 : scaled + 0.5));
}

std::uint8_t clip8(std::int64_t sum) {
    const std::int64_t v = (sum + ROUND_HALF) >> LANCZOS_PRECISION_BITS;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void check_sizes(int src_w, int src_h, int dst_w, int dst_h) {
    if (src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) {
        throw ImageError("No se puede redimensionar " + std::to_string(src_w) + "×" +
                         std::to_string(src_h) + " px a " + std::to_string(dst_w) + "×" +
                         std::to_string(dst_h) + " px");
    }
}

void split_weight(std::int32_t w, std::int16_t& hi, std::int16_t& lo) {
    hi = static_cast<std::int16_t>(w >> SPLIT_BITS);
    lo = static_cast<std::int16_t>(w & ((1 << SPLIT_BITS) - 1));
}

std::int32_t pack_pair(std::int16_t a, std::int16_t b) {
    return static_cast<std::int32_t>(
        static_cast<std::uint16_t>(a) |
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16));
}

}  // namespace

ResampleAxis lanczos_axis(int in_size, int out_size) {
    if (in_size <= 0 || out_size <= 0) {
        throw ImageError("Tamaño de remuestreo no válido: " + std::to_string(in_size) + " a " +
                         std::to_string(out_size));
    }
    ResampleAxis axis;
    axis.in_size = in_size;
    axis.out_size = out_size;
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LANCZOS_LOBES * filter_scale;
    const double inv_filter_scale = 1.0 / filter_scale;
    const double max_taps = std::ceil(support) * 2 + 1;
    axis.taps = static_cast<int>(std::min(max_taps, static_cast<double>(in_size)));
    checked_area(out_size, axis.taps);
    axis.first.resize(out_size);
    axis.count.resize(out_size);
    axis.weights.assign(static_cast<std::size_t>(out_size) * axis.taps, 0);

    std::vector<double> w(axis.taps);
    int longest = 0;
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
        const int n = std::min(hi - lo, axis.taps);
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            w[k] = lanczos((lo + k - center + 0.5) * inv_filter_scale);
            total += w[k];
        }
        std::int32_t* out = &axis.weights[static_cast<std::size_t>(i) * axis.taps];
        for (int k = 0; k < n; ++k) out[k] = to_fixed(total != 0.0 ? w[k] / total : w[k]);
        axis.first[i] = lo;
        axis.count[i] = n;
        longest = std::max(longest, n);
    }
    // Keep only as many taps as the longest window needs.
    if (longest < axis.taps) {
        std::vector<std::int32_t> packed(static_cast<std::size_t>(out_size) * longest);
        for (int i = 0; i < out_size; ++i) {
            std::memcpy(&packed[static_cast<std::size_t>(i) * longest],
                        &axis.weights[static_cast<std::size_t>(i) * axis.taps],
                        sizeof(std::int32_t) * longest);
        }
        axis.weights = std::move(packed);
        axis.taps = longest;
    }
    return axis;
}

void LanczosReducer::prepare_horizontal(int src_w, int dst_w) {
    if (hx_.in_size == src_w && hx_.out_size == dst_w) return;
    hx_ = lanczos_axis(src_w, dst_w);
    const int padded = (hx_.taps + 7) / 8 * 8;
    h_taps_ = (SIMD_SSE2 && padded <= src_w) ? padded : 0;
    h_start_.assign(dst_w, 0);
    h_hi_.clear();
    h_lo_.clear();
    if (h_taps_ > 0) {
        h_hi_.assign(static_cast<std::size_t>(dst_w) * h_taps_, 0);
        h_lo_.assign(static_cast<std::size_t>(dst_w) * h_taps_, 0);
    }
    for (int x = 0; x < dst_w; ++x) {
        const int first = hx_.first[x];
        const int start = h_taps_ > 0 ? std::min(first, src_w - h_taps_) : first;
        h_start_[x] = start;
        if (h_taps_ == 0) continue;
        const std::int32_t* w = &hx_.weights[static_cast<std::size_t>(x) * hx_.taps];
        for (int k = 0; k < hx_.count[x]; ++k) {
            const std::size_t at = static_cast<std::size_t>(x) * h_taps_ + (first - start) + k;
            split_weight(w[k], h_hi_[at], h_lo_[at]);
        }
    }
    ink_prefix_.assign(((src_w + 31) >> INK_BLOCK_SHIFT) + 1, 0);
}

void LanczosReducer::prepare_vertical(int src_h, int dst_h) {
    if (vy_.in_size == src_h && vy_.out_size == dst_h) return;
    vy_ = lanczos_axis(src_h, dst_h);
    v_pairs_ = (vy_.taps + 1) / 2;
    v_hi_.assign(static_cast<std::size_t>(dst_h) * v_pairs_, 0);
    v_lo_.assign(static_cast<std::size_t>(dst_h) * v_pairs_, 0);
    for (int y = 0; y < dst_h; ++y) {
        const std::int32_t* w = &vy_.weights[static_cast<std::size_t>(y) * vy_.taps];
        for (int p = 0; p < v_pairs_; ++p) {
            std::int16_t h0 = 0, l0 = 0, h1 = 0, l1 = 0;
            if (2 * p < vy_.count[y]) split_weight(w[2 * p], h0, l0);
            if (2 * p + 1 < vy_.count[y]) split_weight(w[2 * p + 1], h1, l1);
            v_hi_[static_cast<std::size_t>(y) * v_pairs_ + p] = pack_pair(h0, h1);
            v_lo_[static_cast<std::size_t>(y) * v_pairs_ + p] = pack_pair(l0, l1);
        }
    }
}

void LanczosReducer::start(int src_width, int src_height, MutView dst) {
    check_sizes(src_width, src_height, dst.width, dst.height);
    prepare_horizontal(src_width, dst.width);
    prepare_vertical(src_height, dst.height);
    src_w_ = src_width;
    src_h_ = src_height;
    dst_ = dst;
    rows_in_ = 0;
    out_done_ = 0;

    ring_rows_ = vy_.taps;
    blocks_ = (dst.width + 15) / 16;
    ring_stride_ = static_cast<std::size_t>(blocks_) * 16;
    // One extra slot holds an all-white row that white source rows point to.
    const std::size_t ring_bytes = checked_area(static_cast<int>(ring_stride_), ring_rows_ + 1);
    if (ring_.size() < ring_bytes) ring_.resize(ring_bytes);
    std::fill(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_bytes), 255);
    block_ink_.assign(static_cast<std::size_t>(blocks_) * ring_rows_, 0);
    row_ink_.assign(ring_rows_, 0);
    row_ptrs_.assign(static_cast<std::size_t>(2 * v_pairs_), nullptr);
    ink_scratch_.assign(static_cast<std::size_t>(blocks_), 0);
}

void LanczosReducer::horizontal(const std::uint8_t* src, int slot) {
    std::uint8_t* out = &ring_[static_cast<std::size_t>(slot) * ring_stride_];
    std::uint8_t* flags = &block_ink_[static_cast<std::size_t>(slot) * blocks_];
    const int w = src_w_;

    // Which 32-pixel blocks hold anything but white: an output whose window lies in white
    // blocks only is white itself (the weights sum to 1 within rounding that cannot move 255).
    std::uint32_t* prefix = ink_prefix_.data();
    const int nblocks = (w + 31) >> INK_BLOCK_SHIFT;
    std::uint32_t inked = 0;
    for (int b = 0; b < nblocks; ++b) {
        prefix[b] = inked;
        const int x0 = b << INK_BLOCK_SHIFT;
        inked += simd::has_non_white(src + x0, std::min(32, w - x0)) ? 1 : 0;
    }
    prefix[nblocks] = inked;
    if (inked == 0) {
        row_ink_[slot] = 0;
        return;
    }
    row_ink_[slot] = 1;

    const int dst_w = dst_.width;
    int x = 0;
    if (h_taps_ > 0) {
        const int taps = h_taps_;
        for (; x + 4 <= dst_w; x += 4) {
            const int s0 = h_start_[x];
            const int s3 = h_start_[x + 3] + taps - 1;
            if (prefix[(s3 >> INK_BLOCK_SHIFT) + 1] == prefix[s0 >> INK_BLOCK_SHIFT]) {
                std::memset(out + x, 255, 4);
                continue;
            }
            const std::uint8_t* s[4] = {src + h_start_[x], src + h_start_[x + 1],
                                        src + h_start_[x + 2], src + h_start_[x + 3]};
            const std::size_t at = static_cast<std::size_t>(x) * taps;
            simd::resample_4(s, &h_hi_[at], &h_lo_[at], taps, out + x);
        }
    }
    for (; x < dst_w; ++x) {
        const int first = hx_.first[x];
        const std::int32_t* k = &hx_.weights[static_cast<std::size_t>(x) * hx_.taps];
        std::int64_t sum = 0;
        for (int i = 0; i < hx_.count[x]; ++i)
            sum += static_cast<std::int64_t>(src[first + i]) * k[i];
        out[x] = clip8(sum);
    }
    simd::mark_ink_blocks(out, blocks_, flags);
}

void LanczosReducer::vertical(int out_y) {
    const int first = vy_.first[out_y];
    const int n = vy_.count[out_y];
    const std::uint8_t* white = &ring_[static_cast<std::size_t>(ring_rows_) * ring_stride_];
    const std::uint8_t** ptr = row_ptrs_.data();
    const int padded = 2 * v_pairs_;
    bool any_ink = false;
    for (int k = 0; k < n; ++k) {
        const int slot = (first + k) % ring_rows_;
        any_ink |= row_ink_[slot] != 0;
        ptr[k] = row_ink_[slot] ? &ring_[static_cast<std::size_t>(slot) * ring_stride_] : white;
    }
    for (int k = n; k < padded; ++k) ptr[k] = white;  // weight 0

    std::uint8_t* out = dst_.row(out_y);
    const int w = dst_.width;
    if (!any_ink) {
        std::memset(out, 255, static_cast<std::size_t>(w));
        return;
    }
    // Blocks of 16 columns where no row of the window has ink stay white.
    std::uint8_t* ink = ink_scratch_.data();
    std::memset(ink, 0, static_cast<std::size_t>(blocks_));
    for (int k = 0; k < n; ++k) {
        const int slot = (first + k) % ring_rows_;
        if (row_ink_[slot])
            simd::or_bytes(ink, &block_ink_[static_cast<std::size_t>(slot) * blocks_], blocks_);
    }
    const std::int32_t* whi = &v_hi_[static_cast<std::size_t>(out_y) * v_pairs_];
    const std::int32_t* wlo = &v_lo_[static_cast<std::size_t>(out_y) * v_pairs_];
    const std::int32_t* wfull = &vy_.weights[static_cast<std::size_t>(out_y) * vy_.taps];
    for (int b = 0; b < blocks_; ++b) {
        const int x = b * 16;
        const int len = std::min(16, w - x);
        if (!ink[b]) {
            std::memset(out + x, 255, static_cast<std::size_t>(len));
            continue;
        }
        if (SIMD_SSE2) {
            alignas(16) std::uint8_t block[16];
            simd::resample_columns_16(ptr, x, whi, wlo, v_pairs_, block);
            std::memcpy(out + x, block, static_cast<std::size_t>(len));
        } else {
            for (int i = 0; i < len; ++i) {
                std::int64_t sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += static_cast<std::int64_t>(ptr[k][x + i]) * wfull[k];
                out[x + i] = clip8(sum);
            }
        }
    }
}

int LanczosReducer::push(ConstView rows) {
    if (rows.height > 0 && rows.width != src_w_) {
        throw ImageError("Ancho de banda incorrecto: " + std::to_string(rows.width) +
                         " px en lugar de " + std::to_string(src_w_));
    }
    for (int r = 0; r < rows.height && rows_in_ < src_h_; ++r) {
        const int y = rows_in_++;
        // Rows past the last window feed no output.
        if (out_done_ < dst_.height) horizontal(rows.row(r), y % ring_rows_);
        while (out_done_ < dst_.height && vy_.first[out_done_] + vy_.count[out_done_] <= rows_in_) {
            vertical(out_done_);
            ++out_done_;
        }
    }
    return out_done_;
}

Gray8 resize_lanczos(ConstView src, int out_width, int out_height) {
    check_sizes(src.width, src.height, out_width, out_height);
    Gray8 out(out_width, out_height);
    LanczosReducer reducer;
    reducer.start(src.width, src.height, out.view());
    reducer.push(src);
    return out;
}

}  // namespace imaging

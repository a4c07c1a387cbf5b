#include "imaging/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

#include "imaging/kernels.h"
#include "imaging/simd.h"

namespace imaging {
namespace {

constexpr double LANCZOS_LOBES = 3.0;
constexpr std::int32_t ROUND_HALF = std::int32_t{1} << (LANCZOS_PRECISION_BITS - 1);
constexpr int SPLIT_BITS = 11;  // weight = hi × 2^11 + lo for the 16-bit multipliers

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

    std::vector<double> w(axis.taps), at(axis.taps), prev_at(axis.taps);
    int prev_n = -1;
    int longest = 0;
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
        const int n = std::min(hi - lo, axis.taps);
        for (int k = 0; k < n; ++k) at[k] = (lo + k - center + 0.5) * inv_filter_scale;
        std::int32_t* out = &axis.weights[static_cast<std::size_t>(i) * axis.taps];
        // Reducing by a whole factor, most windows sit alike on their pixels: the same kernel
        // positions to the last bit give the same weights, so they are copied.
        if (n == prev_n && std::equal(at.begin(), at.begin() + n, prev_at.begin())) {
            std::memcpy(out, out - axis.taps, sizeof(std::int32_t) * static_cast<std::size_t>(n));
        } else {
            double total = 0.0;
            for (int k = 0; k < n; ++k) {
                w[k] = lanczos(at[k]);
                total += w[k];
            }
            for (int k = 0; k < n; ++k) out[k] = to_fixed(total != 0.0 ? w[k] / total : w[k]);
            std::swap(at, prev_at);
            prev_n = n;
        }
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

LanczosReducer::LanczosReducer(VectorUnit unit) : unit_(usable_vector_unit(unit)) {}

void LanczosReducer::prepare_horizontal(int src_w, int dst_w) {
    if (hx_.in_size == src_w && hx_.out_size == dst_w) return;
    hx_ = lanczos_axis(src_w, dst_w);
    const int padded = (hx_.taps + 7) / 8 * 8;
    h_taps_ = (unit_ != VectorUnit::scalar && padded <= src_w) ? padded : 0;
    h_start_.assign(dst_w, 0);
    // Room for whole pairs of outputs.
    const std::size_t weights = static_cast<std::size_t>(dst_w + 1) / 2 * 2 * h_taps_;
    h_hi_.assign(weights, 0);
    h_lo_.assign(weights, 0);
    const bool pairs = unit_ == VectorUnit::avx2;
    for (int x = 0; x < dst_w; ++x) {
        const int first = hx_.first[x];
        const int start = h_taps_ > 0 ? std::min(first, src_w - h_taps_) : first;
        h_start_[x] = start;
        if (h_taps_ == 0) continue;
        const std::int32_t* w = &hx_.weights[static_cast<std::size_t>(x) * hx_.taps];
        for (int k = 0; k < hx_.count[x]; ++k) {
            const int tap = first - start + k;
            // Pairs: chunks of 8 taps of output 2q, then of output 2q + 1, alternating.
            const std::size_t at = pairs ? static_cast<std::size_t>(x & ~1) * h_taps_ +
                                               (tap / 8) * 16 + (x & 1) * 8 + tap % 8
                                         : static_cast<std::size_t>(x) * h_taps_ + tap;
            split_weight(w[k], h_hi_[at], h_lo_[at]);
        }
    }
    // Reductions by a whole factor give most groups of four outputs the same weights (each
    // relative to its own window); keeping one copy of each keeps the table in the cache.
    h_block_.clear();
    if (h_taps_ > 0) {
        const std::size_t block = static_cast<std::size_t>(4) * h_taps_;
        std::map<std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>>, int> seen;
        std::vector<std::int16_t> hi, lo;
        for (int g = 0; g < dst_w / 4; ++g) {
            const auto at = static_cast<std::ptrdiff_t>(g * block);
            auto key = std::make_pair(
                std::vector<std::int16_t>(h_hi_.begin() + at, h_hi_.begin() + at + block),
                std::vector<std::int16_t>(h_lo_.begin() + at, h_lo_.begin() + at + block));
            auto [it, added] = seen.try_emplace(std::move(key), static_cast<int>(seen.size()));
            if (added) {
                hi.insert(hi.end(), it->first.first.begin(), it->first.first.end());
                lo.insert(lo.end(), it->first.second.begin(), it->first.second.end());
            }
            h_block_.push_back(it->second);
        }
        h_hi_ = std::move(hi);
        h_lo_ = std::move(lo);
    }
    ink_words_ = static_cast<std::size_t>(src_w) / 64 + 2;
    ink_bits_.assign(ink_words_ * H_GROUP, 0);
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

    // A window's rows, plus the rows of one group resampled before the window is used.
    ring_rows_ = vy_.taps + H_GROUP - 1;
    blocks_ = (dst.width + 31) / 32 * 2;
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

void LanczosReducer::horizontal(const std::uint8_t* const* src, const int* slots, int n) {
    // An output whose window holds only white is white: its weights sum to 1 within a rounding
    // that cannot move 255. So each row's white pixels are found first and only windows with
    // ink are computed. Rows are taken a few at a time so that each output's weights are read
    // once for all of them.
    const std::size_t words = ink_words_;
    const std::uint8_t* live_src[H_GROUP];
    std::uint8_t* live_out[H_GROUP];
    const std::uint64_t* live_ink[H_GROUP];
    int live = 0;
    for (int r = 0; r < n; ++r) {
        std::uint64_t* bits = &ink_bits_[r * words];
        const bool inked = simd::ink_bits(src[r], src_w_, bits);
        row_ink_[slots[r]] = inked ? 1 : 0;
        if (!inked) continue;
        live_src[live] = src[r];
        live_out[live] = &ring_[static_cast<std::size_t>(slots[r]) * ring_stride_];
        live_ink[live] = bits;
        ++live;
    }
    if (live == 0) return;

    const int dst_w = dst_.width;
    int x = 0;
    if (h_taps_ > 0) {
        const HorizontalJob job = {live_src,        live_out,        live_ink,     live,
                                   h_start_.data(), h_block_.data(), h_hi_.data(), h_lo_.data(),
                                   h_taps_,         dst_w / 4};
#if IMAGING_AVX2
        if (unit_ == VectorUnit::avx2) {
            avx2::resample_rows(job);
        } else {
            simd::resample_rows(job);
        }
#else
        simd::resample_rows(job);
#endif
        x = dst_w / 4 * 4;
    }
    for (; x < dst_w; ++x) {
        const int first = hx_.first[x];
        const std::int32_t* k = &hx_.weights[static_cast<std::size_t>(x) * hx_.taps];
        for (int r = 0; r < live; ++r) {
            if (!simd::any_bit(live_ink[r], first, first + hx_.count[x])) {
                live_out[r][x] = 255;
                continue;
            }
            std::int64_t sum = 0;
            for (int i = 0; i < hx_.count[x]; ++i) {
                sum += static_cast<std::int64_t>(live_src[r][first + i]) * k[i];
            }
            live_out[r][x] = clip8(sum);
        }
    }
    for (int r = 0; r < n; ++r) {
        if (row_ink_[slots[r]]) {
            simd::mark_ink_blocks(&ring_[static_cast<std::size_t>(slots[r]) * ring_stride_],
                                  blocks_,
                                  &block_ink_[static_cast<std::size_t>(slots[r]) * blocks_]);
        }
    }
}

void LanczosReducer::vertical(int out_y) {
    const int first = vy_.first[out_y];
    const int n = vy_.count[out_y];
    const std::uint8_t* white = &ring_[static_cast<std::size_t>(ring_rows_) * ring_stride_];
    const std::uint8_t** rows = row_ptrs_.data();
    bool any_ink = false;
    for (int k = 0; k < n; ++k) {
        const int slot = (first + k) % ring_rows_;
        any_ink |= row_ink_[slot] != 0;
        rows[k] = row_ink_[slot] ? &ring_[static_cast<std::size_t>(slot) * ring_stride_] : white;
    }
    for (int k = n; k < 2 * v_pairs_; ++k) rows[k] = white;  // weight 0

    std::uint8_t* out = dst_.row(out_y);
    const int w = dst_.width;
    if (!any_ink) {
        std::memset(out, 255, static_cast<std::size_t>(w));
        return;
    }
    // Columns where no row of the window has ink stay white.
    std::uint8_t* ink = ink_scratch_.data();
    std::memset(ink, 0, static_cast<std::size_t>(blocks_));
    for (int k = 0; k < n; ++k) {
        const int slot = (first + k) % ring_rows_;
        if (row_ink_[slot]) {
            simd::or_bytes(ink, &block_ink_[static_cast<std::size_t>(slot) * blocks_], blocks_);
        }
    }
    const std::int32_t* whi = &v_hi_[static_cast<std::size_t>(out_y) * v_pairs_];
    const std::int32_t* wlo = &v_lo_[static_cast<std::size_t>(out_y) * v_pairs_];
    const std::int32_t* wfull = &vy_.weights[static_cast<std::size_t>(out_y) * vy_.taps];
    const int span = unit_ == VectorUnit::avx2 ? 32 : 16;
    alignas(32) std::uint8_t block[32];
    for (int x = 0; x < w; x += span) {
        const int len = std::min(span, w - x);
        const bool inked = span == 32 ? (ink[x / 16] | ink[x / 16 + 1]) != 0 : ink[x / 16] != 0;
        if (!inked) {
            std::memset(out + x, 255, static_cast<std::size_t>(len));
            continue;
        }
        std::uint8_t* to = len == span ? out + x : block;
        switch (unit_) {
#if IMAGING_AVX2
            case VectorUnit::avx2:
                avx2::resample_columns_32(rows, x, whi, wlo, v_pairs_, to);
                break;
#endif
            case VectorUnit::sse2:
                simd::resample_columns_16(rows, x, whi, wlo, v_pairs_, to);
                break;
            default:
                for (int i = 0; i < len; ++i) {
                    std::int64_t sum = 0;
                    for (int k = 0; k < n; ++k) {
                        sum += static_cast<std::int64_t>(rows[k][x + i]) * wfull[k];
                    }
                    to[i] = clip8(sum);
                }
                break;
        }
        if (to == block) std::memcpy(out + x, block, static_cast<std::size_t>(len));
    }
}

int LanczosReducer::push(ConstView rows) {
    if (rows.height > 0 && rows.width != src_w_) {
        throw ImageError("Ancho de banda incorrecto: " + std::to_string(rows.width) +
                         " px en lugar de " + std::to_string(src_w_));
    }
    const int take = std::min(rows.height, src_h_ - rows_in_);
    for (int r = 0; r < take; r += H_GROUP) {
        const int n = std::min(H_GROUP, take - r);
        // Rows past the last window feed no output.
        if (out_done_ < dst_.height) {
            const std::uint8_t* src[H_GROUP];
            int slots[H_GROUP];
            for (int k = 0; k < n; ++k) {
                src[k] = rows.row(r + k);
                slots[k] = (rows_in_ + k) % ring_rows_;
            }
            horizontal(src, slots, n);
        }
        rows_in_ += n;
        while (out_done_ < dst_.height && vy_.first[out_done_] + vy_.count[out_done_] <= rows_in_) {
            vertical(out_done_);
            ++out_done_;
        }
    }
    return out_done_;
}

int LanczosReducer::push_white(int rows) {
    const int take = std::min(std::max(rows, 0), src_h_ - rows_in_);
    for (int r = 0; r < take; r += H_GROUP) {
        // As horizontal() finds for a white row: no ink, so its slot is never read.
        const int n = std::min(H_GROUP, take - r);
        for (int k = 0; k < n; ++k) row_ink_[(rows_in_ + k) % ring_rows_] = 0;
        rows_in_ += n;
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

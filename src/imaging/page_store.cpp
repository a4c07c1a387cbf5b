#include "imaging/page_store.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "imaging/pack.h"

namespace imaging {
namespace {

// Runs shorter than this stay inside a literal: a run token costs two bytes or more.
constexpr std::size_t MIN_RUN = 4;

void put_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_literal(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out) {
    if (n == 0) return;
    put_varint(((n - 1) << 1) | 1, out);
    out.insert(out.end(), data, data + n);
}

[[noreturn]] void corrupt() {
    throw ImageError("Página guardada dañada");
}

}  // namespace

void rle_encode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    std::size_t literal = 0;  // start of the pending literal
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t v = data[i];
        std::size_t j = i + 1;
        while (j < size && data[j] == v) ++j;
        if (j - i >= MIN_RUN) {
            put_literal(data + literal, i - literal, out);
            put_varint((j - i - 1) << 1, out);
            out.push_back(v);
            literal = j;
        }
        i = j;
    }
    put_literal(data + literal, size - literal, out);
}

void rle_decode(const std::uint8_t* code, std::size_t code_size, std::uint8_t* out,
                std::size_t size) {
    std::size_t in = 0, done = 0;
    while (done < size) {
        std::uint64_t h = 0;
        for (int shift = 0;; shift += 7) {
            if (in >= code_size || shift > 56) corrupt();
            const std::uint8_t b = code[in++];
            h |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        const std::uint64_t n = (h >> 1) + 1;
        if (n > size - done) corrupt();
        if (h & 1) {
            if (n > code_size - in) corrupt();
            std::memcpy(out + done, code + in, n);
            in += n;
        } else {
            if (in >= code_size) corrupt();
            std::memset(out + done, code[in++], n);
        }
        done += n;
    }
    if (in != code_size) corrupt();
}

void unpack_row_1bit(const std::uint8_t* packed, int width, std::uint8_t* out) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const std::uint8_t byte = packed[x / 8];
        for (int b = 0; b < 8; ++b) out[x + b] = (byte & (0x80 >> b)) ? 0 : 255;
    }
    for (int b = 0; x + b < width; ++b) out[x + b] = (packed[x / 8] & (0x80 >> b)) ? 0 : 255;
}

PageStore::PageStore(int count, std::size_t memory_limit,
                     std::function<std::unique_ptr<PageSpill>()> open_spill)
    : pages_(static_cast<std::size_t>(std::max(0, count))),
      memory_limit_(memory_limit),
      open_spill_(std::move(open_spill)),
      mutex_(std::make_unique<std::mutex>()) {}

PageStore::~PageStore() = default;
PageStore::PageStore(PageStore&&) noexcept = default;
PageStore& PageStore::operator=(PageStore&&) noexcept = default;

std::size_t PageStore::row_bytes(int index) const {
    return packed_row_bytes(pages_[index].width);
}

std::size_t PageStore::packed_bytes(int index) const {
    return row_bytes(index) * static_cast<std::size_t>(std::max(0, pages_[index].height));
}

void PageStore::put(int index, ConstView page) {
    Entry e;
    e.width = std::max(0, page.width);
    e.height = std::max(0, page.height);
    const std::size_t bpr = packed_row_bytes(e.width);
    const std::size_t packed_size = checked_area(static_cast<int>(bpr), e.height);
    // Work buffers kept by the thread from page to page: fresh ones for every page, freed
    // among the stored pages, would leave the heap ever more fragmented.
    thread_local std::vector<std::uint8_t> packed_rows, code;
    packed_rows.resize(packed_size);
    for (int y = 0; y < e.height; ++y)
        pack_row_1bit(page.row(y), e.width, packed_rows.data() + bpr * y);
    const std::vector<std::uint8_t>* kept = &packed_rows;
    if (packed_size >= CODE_FROM_BYTES) {
        code.clear();
        std::vector<std::size_t> chunks;
        for (int y = 0; y < e.height; y += CHUNK_ROWS) {
            chunks.push_back(code.size());
            const int rows = std::min(CHUNK_ROWS, e.height - y);
            rle_encode(packed_rows.data() + bpr * y, bpr * static_cast<std::size_t>(rows), code);
        }
        chunks.push_back(code.size());
        if (code.size() < packed_size) {
            kept = &code;
            e.coded = true;
            e.chunks = std::move(chunks);
        }
    }
    std::vector<std::uint8_t> packed(kept->begin(),
                                     kept->begin() + (e.coded ? code.size() : packed_size));
    e.stored_bytes = packed.size();

    std::lock_guard<std::mutex> lock(*mutex_);
    if (memory_bytes_ + e.stored_bytes > memory_limit_ && e.stored_bytes > 0) {
        if (!spill_) spill_ = open_spill_();
        e.offset = spill_->append(packed.data(), packed.size());
        e.spilled = true;
        spilled_bytes_ += e.stored_bytes;
    } else {
        e.data = std::move(packed);
        memory_bytes_ += e.stored_bytes;
    }
    pages_[index] = std::move(e);
}

const std::uint8_t* PageStore::stored(const Entry& e, std::size_t at, std::size_t size,
                                      std::vector<std::uint8_t>& read_back) const {
    if (!e.spilled) return e.data.data() + at;
    read_back.resize(size);
    std::lock_guard<std::mutex> lock(*mutex_);
    if (size > 0) spill_->read(e.offset + at, read_back.data(), size);
    return read_back.data();
}

void PageStore::packed(int index, std::uint8_t* out) const {
    packed_rows(index, 0, pages_[index].height, out);
}

void PageStore::packed_rows(int index, int first, int last, std::uint8_t* out) const {
    const Entry& e = pages_[index];
    first = std::clamp(first, 0, e.height);
    last = std::clamp(last, first, e.height);
    if (first == last) return;
    const std::size_t bpr = row_bytes(index);
    std::vector<std::uint8_t> read_back;
    if (!e.coded) {
        const std::size_t size = bpr * static_cast<std::size_t>(last - first);
        if (e.spilled) {
            std::lock_guard<std::mutex> lock(*mutex_);
            spill_->read(e.offset + bpr * first, out, size);
        } else {
            std::memcpy(out, e.data.data() + bpr * first, size);
        }
        return;
    }
    // The runs of rows that hold [first, last), each decoded on its own; the rows of a run
    // outside the range go through a scratch buffer.
    const int c0 = first / CHUNK_ROWS, c1 = (last - 1) / CHUNK_ROWS + 1;
    const std::uint8_t* code = stored(e, e.chunks[c0], e.chunks[c1] - e.chunks[c0], read_back);
    std::vector<std::uint8_t> scratch;
    for (int c = c0; c < c1; ++c) {
        const int y0 = c * CHUNK_ROWS, y1 = std::min(y0 + CHUNK_ROWS, e.height);
        const std::size_t size = bpr * static_cast<std::size_t>(y1 - y0);
        const std::uint8_t* chunk = code + (e.chunks[c] - e.chunks[c0]);
        const std::size_t chunk_size = e.chunks[c + 1] - e.chunks[c];
        if (y0 >= first && y1 <= last) {
            rle_decode(chunk, chunk_size, out + bpr * (y0 - first), size);
            continue;
        }
        scratch.resize(size);
        rle_decode(chunk, chunk_size, scratch.data(), size);
        const int from = std::max(first, y0), to = std::min(last, y1);
        std::memcpy(out + bpr * (from - first), scratch.data() + bpr * (from - y0),
                    bpr * static_cast<std::size_t>(to - from));
    }
}

void widen_stored_page_bgr24(const PageStore& pages, int index, std::uint8_t* out,
                             std::size_t stride, int threads,
                             std::vector<std::uint8_t>* white_rows) {
    const int width = pages.width(index), height = pages.height(index);
    if (width <= 0 || height <= 0) return;
    const std::size_t bpr = pages.row_bytes(index);
    const std::size_t used = 3 * static_cast<std::size_t>(width);
    const int chunks = (height + PageStore::CHUNK_ROWS - 1) / PageStore::CHUNK_ROWS;
    std::uint8_t* white = nullptr;  // one flag per row, each written by the thread of its row
    if (white_rows) {
        if (white_rows->size() != static_cast<std::size_t>(height)) white_rows->assign(height, 0);
        white = white_rows->data();
    }
    // Chunks [k0, k1), each read back into a buffer that stays in the cache, then widened.
    const auto widen_chunks = [&](int k0, int k1) {
        std::vector<std::uint8_t> rows(bpr * PageStore::CHUNK_ROWS);
        for (int k = k0; k < k1; ++k) {
            const int y0 = k * PageStore::CHUNK_ROWS;
            const int y1 = std::min(y0 + PageStore::CHUNK_ROWS, height);
            pages.packed_rows(index, y0, y1, rows.data());
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* bits = rows.data() + bpr * (y - y0);
                std::uint8_t* dst = out + stride * static_cast<std::size_t>(y);
                if (white) {
                    const bool clear = std::all_of(bits, bits + bpr, [](auto b) { return b == 0; });
                    // The bitmap is far larger than the cache: a white row it already holds is
                    // not written again.
                    if (clear && white[y]) continue;
                    white[y] = clear ? 1 : 0;
                }
                widen_row_bgr24(bits, width, dst);
                std::memset(dst + used, 0, stride - used);
            }
        }
    };
    // Below some 4 MB of bitmap a thread costs more than it saves.
    constexpr std::size_t PER_THREAD = std::size_t{4} << 20;
    const std::size_t bytes = stride * static_cast<std::size_t>(height);
    const int n = static_cast<int>(std::min<std::size_t>(
        {static_cast<std::size_t>(std::max(1, threads)), static_cast<std::size_t>(chunks),
         std::max<std::size_t>(1, bytes / PER_THREAD)}));
    // A damaged page or a failed read stops its thread; the first error is thrown once all
    // threads are done.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n));
    const auto share = [&](int t) {
        try {
            widen_chunks(static_cast<int>(static_cast<long long>(chunks) * t / n),
                         static_cast<int>(static_cast<long long>(chunks) * (t + 1) / n));
        } catch (...) {
            errors[static_cast<std::size_t>(t)] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(n - 1));
    for (int t = 1; t < n; ++t) pool.emplace_back(share, t);
    share(0);
    for (auto& t : pool) t.join();
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
}

std::size_t PageStore::memory_bytes() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return memory_bytes_;
}

std::uint64_t PageStore::spilled_bytes() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return spilled_bytes_;
}

}  // namespace imaging

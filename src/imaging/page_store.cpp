#include "imaging/page_store.h"

#include <algorithm>
#include <cstring>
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
        rle_encode(packed_rows.data(), packed_size, code);
        if (code.size() < packed_size) {
            kept = &code;
            e.coded = true;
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

void PageStore::packed(int index, std::uint8_t* out) const {
    const Entry& e = pages_[index];
    const std::size_t size = packed_bytes(index);
    const std::uint8_t* stored = e.data.data();
    std::vector<std::uint8_t> read_back;
    if (e.spilled && !e.coded) {
        std::lock_guard<std::mutex> lock(*mutex_);
        spill_->read(e.offset, out, size);
        return;
    }
    if (e.spilled) {
        read_back.resize(e.stored_bytes);
        std::lock_guard<std::mutex> lock(*mutex_);
        spill_->read(e.offset, read_back.data(), read_back.size());
        stored = read_back.data();
    }
    if (e.coded) {
        rle_decode(stored, e.stored_bytes, out, size);
    } else if (size > 0) {
        std::memcpy(out, stored, size);
    }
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

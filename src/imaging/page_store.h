// Black-and-white page images held compactly between rendering and output: one bit a pixel
// (packed as the ESC/POS raster wants them), run-length coded when that is smaller, in memory
// up to a limit and in a spill (a scratch file the caller provides) beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace imaging {

// Run-length coding of packed rows. Tokens: a varint h, then for h even a run of h / 2 + 1
// copies of the next byte, for h odd the next h / 2 + 1 bytes as they are.
void rle_encode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);
// Decodes exactly `size` bytes into out; throws ImageError when the code does not hold them.
void rle_decode(const std::uint8_t* code, std::size_t code_size, std::uint8_t* out,
                std::size_t size);

// Where pages that do not fit the memory limit go. Calls come one at a time.
class PageSpill {
  public:
    virtual ~PageSpill() = default;
    virtual std::uint64_t append(const std::uint8_t* data, std::size_t size) = 0;  // its offset
    virtual void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
};

class PageStore {
  public:
    // Pages packed or coded at or above this size are run-length coded when that is smaller.
    static constexpr std::size_t CODE_FROM_BYTES = 16 << 10;
    // A coded page is coded in runs of this many rows, each on its own, so that rows of a page
    // can be read back without the rows above them (by several threads at once).
    static constexpr int CHUNK_ROWS = 64;

    // open_spill is called once, when the first page does not fit memory_limit; it may throw.
    PageStore(int count, std::size_t memory_limit,
              std::function<std::unique_ptr<PageSpill>()> open_spill);
    ~PageStore();
    PageStore(PageStore&&) noexcept;
    PageStore& operator=(PageStore&&) noexcept;

    int size() const { return static_cast<int>(pages_.size()); }
    int width(int index) const { return pages_[index].width; }
    int height(int index) const { return pages_[index].height; }
    std::size_t row_bytes(int index) const;
    std::size_t packed_bytes(int index) const;

    // Stores page `index` (pixels below 128 are black). Safe to call from several threads for
    // different pages.
    void put(int index, ConstView page);
    // The packed rows of a stored page: row_bytes × height bytes, rows from the top, bit 7 the
    // leftmost pixel, a set bit black.
    void packed(int index, std::uint8_t* out) const;
    // Rows [first, last) of those, from any thread.
    void packed_rows(int index, int first, int last, std::uint8_t* out) const;

    // Bytes held in memory, and written to the spill, by the pages so far.
    std::size_t memory_bytes() const;
    std::uint64_t spilled_bytes() const;

  private:
    struct Entry {
        int width = 0;
        int height = 0;
        bool coded = false;
        bool spilled = false;
        std::uint64_t offset = 0;  // in the spill
        std::size_t stored_bytes = 0;
        std::vector<std::uint8_t> data;   // when in memory
        std::vector<std::size_t> chunks;  // coded: where each run of CHUNK_ROWS rows starts
    };
    // Reads `size` stored bytes of a page from `at` on, from memory or the spill.
    const std::uint8_t* stored(const Entry& e, std::size_t at, std::size_t size,
                               std::vector<std::uint8_t>& read_back) const;
    std::vector<Entry> pages_;
    std::size_t memory_limit_;
    std::function<std::unique_ptr<PageSpill>()> open_spill_;
    std::unique_ptr<PageSpill> spill_;
    std::size_t memory_bytes_ = 0;
    std::uint64_t spilled_bytes_ = 0;
    std::unique_ptr<std::mutex> mutex_;
};

// Stored page `index` widened into a colour bitmap as widen_page_bgr24 does from its packed
// rows, on up to `threads` threads that each read back and widen their own rows, a few at a
// time, so that the packed page is never held whole.
//
// white_rows, when given, says which rows of `out` already hold a white row (1) as this call
// would write it; those rows are left as they are, and on return it says the same of the new
// page. A bitmap used again for the next page of the same size is thus written only where the
// two pages differ in white rows. The caller empties it when the bitmap changes shape.
void widen_stored_page_bgr24(const PageStore& pages, int index, std::uint8_t* out,
                             std::size_t stride, int threads,
                             std::vector<std::uint8_t>* white_rows = nullptr);

// Unpacks one packed row into 8-bit pixels: black 0, white 255.
void unpack_row_1bit(const std::uint8_t* packed, int width, std::uint8_t* out);

}  // namespace imaging

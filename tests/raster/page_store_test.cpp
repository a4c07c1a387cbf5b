// The page store: run-length code, packing, spilling, and the unpacked images it gives back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/pack.h"
#include "imaging/page_store.h"
#include "modules/print_engine/print_error.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::uint8_t v, std::size_t n) {
    return Bytes(n, v);
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes encoded(const Bytes& data) {
    Bytes code;
    imaging::rle_encode(data.data(), data.size(), code);
    return code;
}

TEST(RunLength, KnownCodesAndRoundTrips) {
    struct Case {
        const char* name;
        Bytes data;
        Bytes code;  // empty: only the round trip is checked
    };
    std::mt19937 rng(5);
    Bytes noise(5000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    const Case cases[] = {
        {"nothing", {}, {}},
        {"three equal bytes stay literal", {7, 7, 7}, {0x05, 7, 7, 7}},
        {"four equal bytes are a run", {7, 7, 7, 7}, {0x06, 7}},
        {"literal, run, literal", {1, 2, 0, 0, 0, 0, 0, 3}, {0x03, 1, 2, 0x08, 0, 0x01, 3}},
        // 200 copies: h = 199 × 2 = 398, a two-byte varint.
        {"a run past one varint byte", repeat(0, 200), {0x8E, 0x03, 0}},
        {"a white page row after row", repeat(0, 620 * 7016), {}},
        {"black and white stripes",
         concat({repeat(0, 100), repeat(0xFF, 3), repeat(0, 50), repeat(0xFF, 9)}),
         {}},
        {"noise", noise, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes code = encoded(c.data);
        if (!c.code.empty() || c.data.empty()) EXPECT_EQ(code, c.code);
        Bytes back(c.data.size(), 0xAA);
        imaging::rle_decode(code.data(), code.size(), back.data(), back.size());
        EXPECT_EQ(back, c.data);
    }
    // A white A4 page at 600 dpi (4.3 MB packed) codes to a few bytes.
    EXPECT_LT(encoded(repeat(0, 620 * 7016)).size(), 8u);
}

TEST(RunLength, DamagedCodeThrowsInsteadOfReadingPastIt) {
    const Bytes data = concat({repeat(0, 40), {1, 2, 3}, repeat(9, 40)});
    const Bytes code = encoded(data);
    Bytes out(data.size());
    for (std::size_t cut = 0; cut < code.size(); ++cut) {
        EXPECT_THROW(imaging::rle_decode(code.data(), cut, out.data(), out.size()),
                     imaging::ImageError)
            << "cut at " << cut;
    }
    // More code than the page holds.
    Bytes longer = code;
    longer.push_back(0x06);
    longer.push_back(0);
    EXPECT_THROW(imaging::rle_decode(longer.data(), longer.size(), out.data(), out.size()),
                 imaging::ImageError);
}

// Holds everything appended; counts the calls.
class MemorySpill final : public imaging::PageSpill {
  public:
    explicit MemorySpill(std::string* data) : data_(data) {}
    std::uint64_t append(const std::uint8_t* data, std::size_t size) override {
        const std::uint64_t at = data_->size();
        data_->append(reinterpret_cast<const char*>(data), size);
        return at;
    }
    void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
        ASSERT_LE(offset + size, data_->size());
        std::copy_n(data_->data() + offset, size, reinterpret_cast<char*>(out));
    }

  private:
    std::string* data_;
};

imaging::Gray8 page_of(int w, int h, unsigned seed, int ink_percent) {
    std::mt19937 rng(seed);
    imaging::Gray8 img(w, h, 255);
    for (auto& p : img.pixels)
        if (static_cast<int>(rng() % 100) < ink_percent) p = 0;
    return img;
}

// Pages small and large, blank and noisy, odd widths: those kept in memory and those spilled
// (packed or coded) come back pixel for pixel, and their packed rows are the ESC/POS rows.
TEST(PageStore, PagesInMemoryAndSpilledComeBackExactly) {
    const std::vector<imaging::Gray8> pages = {
        page_of(576, 1000, 1, 3),   // coded
        page_of(575, 40, 2, 50),    // small: packed as is
        page_of(1, 300, 3, 50),     // one pixel wide
        page_of(2480, 600, 4, 0),   // blank, coded to almost nothing
        page_of(933, 1200, 5, 50),  // noise: coding would be larger, kept packed
        imaging::Gray8(),           // empty
    };
    for (const std::size_t memory_limit :
         {std::size_t{1} << 30, std::size_t{100000}, std::size_t{0}}) {
        SCOPED_TRACE("memory limit " + std::to_string(memory_limit));
        std::string spilled;
        int opened = 0;
        imaging::PageStore store(static_cast<int>(pages.size()), memory_limit, [&] {
            ++opened;
            return std::make_unique<MemorySpill>(&spilled);
        });
        // Out of order, as the rendering threads finish them.
        for (int i : {3, 0, 5, 1, 4, 2}) store.put(i, pages[i].view());
        EXPECT_LE(store.memory_bytes(), memory_limit);
        EXPECT_EQ(opened, memory_limit > (1 << 29) ? 0 : 1);
        EXPECT_EQ(store.spilled_bytes(), spilled.size());
        for (int i = 0; i < store.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            const imaging::Gray8 back = print_engine::raster::unpack_page(store, i);
            EXPECT_EQ(back.width, pages[i].width);
            EXPECT_EQ(back.height, pages[i].height);
            EXPECT_EQ(back.pixels, pages[i].pixels);
            std::string expected;
            imaging::append_packed_1bit(pages[i].view(), expected);
            std::string packed(store.packed_bytes(i), '\0');
            if (!packed.empty()) store.packed(i, reinterpret_cast<std::uint8_t*>(packed.data()));
            EXPECT_EQ(packed, expected);
            // Any rows alone, across and inside the runs rows are coded in.
            const std::size_t bpr = store.row_bytes(i);
            const int h = store.height(i);
            for (const auto [first, last] :
                 {std::pair{0, 1}, {63, 65}, {64, 128}, {5, h}, {h - 1, h}}) {
                if (first < 0 || last > h || first >= last) continue;
                SCOPED_TRACE("rows " + std::to_string(first) + " to " + std::to_string(last));
                std::string rows(bpr * (last - first), '\0');
                store.packed_rows(i, first, last, reinterpret_cast<std::uint8_t*>(rows.data()));
                EXPECT_EQ(rows, expected.substr(bpr * first, rows.size()));
            }
        }
    }
}

// 30 blank receipt pages of 65535 rows are 142 MB of raster data but almost nothing in the
// store: the stream is refused from the sizes alone, before anything is allocated for it.
TEST(PageStore, AnEscposStreamPastItsLimitIsRefusedBeforeItIsBuilt) {
    const imaging::Gray8 blank(576, 65535, 255);
    imaging::PageStore store(30, std::size_t{1} << 30, nullptr);
    for (int i = 0; i < store.size(); ++i) store.put(i, blank.view());
    EXPECT_LT(store.memory_bytes(), std::size_t{1} << 20);
    try {
        print_engine::escpos_stream(store);
        ADD_FAILURE() << "no error";
    } catch (const print_engine::PrintError& e) {
        EXPECT_STREQ(e.what(),
                     "Documento demasiado largo para ESC/POS: 134 MB de datos (máximo 128 MB)");
    }
}

TEST(PageStore, ASpillThatCannotOpenFailsThePut) {
    imaging::PageStore store(1, 0, []() -> std::unique_ptr<imaging::PageSpill> {
        throw std::runtime_error("No se pudo crear el archivo temporal");
    });
    EXPECT_THROW(store.put(0, page_of(64, 64, 1, 10).view()), std::runtime_error);
}

TEST(PackedRows, WideningGivesTheColourRowsOfTheGreyImage) {
    for (int width : {1, 7, 8, 9, 23, 576}) {
        SCOPED_TRACE(width);
        const imaging::Gray8 img = page_of(width, 1, static_cast<unsigned>(width), 50);
        std::vector<std::uint8_t> packed(imaging::packed_row_bytes(width));
        imaging::pack_row_1bit(img.row(0), width, packed.data());
        std::vector<std::uint8_t> bgr(3 * static_cast<std::size_t>(width) + 5, 0x11);
        imaging::widen_row_bgr24(packed.data(), width, bgr.data());
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(bgr[3 * x + c], img.row(0)[x]) << x;
        for (std::size_t k = 3 * static_cast<std::size_t>(width); k < bgr.size(); ++k)
            EXPECT_EQ(bgr[k], 0x11) << "wrote past the row";
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(width));
        imaging::unpack_row_1bit(packed.data(), width, grey.data());
        EXPECT_EQ(grey, img.pixels);
    }
}

// A page of 36 MB of bitmap, widened on four threads, is the page widened row by row, with
// zero padding after each row's pixels.
TEST(PackedRows, LargePageWidenedOnSeveralThreadsEqualsRowByRow) {
    const int width = 3001, height = 4000;
    const std::size_t stride = (3 * width + 3) & ~std::size_t{3};
    const imaging::Gray8 img = page_of(width, height, 9, 5);
    std::string packed;
    imaging::append_packed_1bit(img.view(), packed);
    const auto* bits = reinterpret_cast<const std::uint8_t*>(packed.data());
    std::vector<std::uint8_t> whole(stride * height, 0x11), expected(stride * height, 0);
    imaging::widen_page_bgr24(bits, width, height, whole.data(), stride, 4);
    for (int y = 0; y < height; ++y)
        imaging::widen_row_bgr24(bits + imaging::packed_row_bytes(width) * y, width,
                                 expected.data() + stride * y);
    EXPECT_TRUE(whole == expected);
    // The same page from the store, in memory and spilled, coded and not (noise is kept as it
    // is), each thread reading back its own rows.
    const imaging::Gray8 sparse = page_of(width, height, 9, 1);
    std::string sparse_packed;
    imaging::append_packed_1bit(sparse.view(), sparse_packed);
    std::vector<std::uint8_t> sparse_expected(stride * height, 0);
    imaging::widen_page_bgr24(reinterpret_cast<const std::uint8_t*>(sparse_packed.data()), width,
                              height, sparse_expected.data(), stride, 1);
    for (const std::size_t memory_limit : {std::size_t{1} << 30, std::size_t{0}}) {
        std::string spilled;
        imaging::PageStore store(2, memory_limit,
                                 [&] { return std::make_unique<MemorySpill>(&spilled); });
        store.put(0, img.view());
        store.put(1, sparse.view());
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(memory_limit) + " " + std::to_string(threads));
            std::fill(whole.begin(), whole.end(), 0x11);
            imaging::widen_stored_page_bgr24(store, 0, whole.data(), stride, threads);
            EXPECT_TRUE(whole == expected);
            std::fill(whole.begin(), whole.end(), 0x11);
            imaging::widen_stored_page_bgr24(store, 1, whole.data(), stride, threads);
            EXPECT_TRUE(whole == sparse_expected);
        }
    }
}

// Pages widened one after another into one bitmap, where it is white carried from each to the
// next, give each the bitmap it gets alone.
TEST(PackedRows, PagesWidenedIntoOneBitmapSkipOnlyWhatIsAlreadyWhite) {
    const int width = 1001, height = 3000;  // 9 MB: two threads
    const std::size_t stride = (3 * width + 3) & ~std::size_t{3};
    // Ink in bands of rows that move from page to page, and a blank page.
    std::vector<imaging::Gray8> pages;
    for (int p = 0; p < 4; ++p) {
        imaging::Gray8 page(width, height, 255);
        for (int y = 0; y < height; ++y)
            if (p < 3 && (y / (20 + 7 * p)) % 3 == 0) page.row(y)[(y * 13 + p) % width] = 0;
        pages.push_back(std::move(page));
    }
    imaging::PageStore store(5, std::size_t{1} << 30, nullptr);
    for (int i = 0; i < 4; ++i) store.put(i, pages[i].view());
    store.put(4, pages[0].view());
    std::vector<std::uint8_t> bitmap(stride * height, 0x11), white_rows;
    for (int i : {0, 1, 2, 3, 4, 1, 3, 3}) {
        SCOPED_TRACE(i);
        std::vector<std::uint8_t> alone(stride * height, 0x22);
        imaging::widen_stored_page_bgr24(store, i, alone.data(), stride, 1);
        imaging::widen_stored_page_bgr24(store, i, bitmap.data(), stride, 3, &white_rows);
        EXPECT_TRUE(bitmap == alone);
        ASSERT_EQ(white_rows.size(), static_cast<std::size_t>(height));
    }
}

// A coded page damaged in its spill fails its widening with the store's error, whichever
// thread reads the damage.
TEST(PackedRows, ADamagedStoredPageFailsItsWidening) {
    const int width = 2000, height = 3000;
    std::string spilled;
    imaging::PageStore store(1, 0, [&] { return std::make_unique<MemorySpill>(&spilled); });
    store.put(0, page_of(width, height, 3, 1).view());
    spilled.resize(spilled.size() - 1);
    spilled.insert(spilled.size() / 2, 1, '\xff');
    const std::size_t stride = (3 * width + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> out(stride * height);
    EXPECT_THROW(imaging::widen_stored_page_bgr24(store, 0, out.data(), stride, 4),
                 imaging::ImageError);
}

}  // namespace

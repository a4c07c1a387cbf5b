/*
 * Builds the whole ESC/POS print job as one byte string in memory. Both overloads of escpos_stream
 * hand stream_of two callbacks, one giving a page's size and one writing its packed rows, so
 * framing and limits are shared. stream_of measures and checks every page first and fills the
 * string in a second pass, so an oversized job throws before any output is allocated.
 */
#include "modules/print_engine/raster/print_engine_escpos.h"

#include <functional>
#include <stdexcept>

#include "imaging/pack.h"
#include "modules/print_engine/print_error.h"

namespace print_engine {
namespace {

constexpr std::size_t MAX_FIELD = 65535;

void check_fits(int width, int height) {
    const std::size_t bpr = imaging::packed_row_bytes(width);
    const char* limit = nullptr;
    // A negative height becomes a huge value in the cast and is refused here too.
    if (static_cast<std::size_t>(height) > MAX_FIELD) {
        limit = "65535 filas";
    } else if (bpr > MAX_FIELD) {
        limit = "65535 bytes por fila";
    }
    if (limit) {
        throw PrintError("Imagen demasiado grande para ESC/POS: " + std::to_string(width) + "×" +
                         std::to_string(height) + " px (máximo " + limit + ")");
    }
}

// The stream of `count` pages of the given sizes; `rows` writes page i's packed rows.
std::string stream_of(int count, const std::function<std::pair<int, int>(int)>& size,
                      const std::function<void(int, std::uint8_t*)>& rows) {
    // Counts the 2 opening and 4 closing bytes; each page adds its 8-byte header, its rows and a
    // line feed.
    std::size_t total = 2 + 4;
    for (int i = 0; i < count; ++i) {
        const auto [w, h] = size(i);
        check_fits(w, h);
        total += 8 + imaging::packed_row_bytes(w) * static_cast<std::size_t>(h) + 1;
    }
    if (total > MAX_ESCPOS_BYTES) {
        throw PrintError("Documento demasiado largo para ESC/POS: " + std::to_string(total >> 20) +
                         " MB de datos (máximo " + std::to_string(MAX_ESCPOS_BYTES >> 20) + " MB)");
    }
    std::string out;
    out.reserve(total);
    out += "\x1b\x40";
    for (int i = 0; i < count; ++i) {
        const auto [w, h] = size(i);
        const std::size_t bpr = imaging::packed_row_bytes(w);
        const auto rows_n = static_cast<std::size_t>(h);
        // Sizes go low byte first: 576 px wide is 72 bytes per row, sent as 48 00 hex, and 1000
        // rows are sent as E8 03.
        const char header[8] = {0x1d,
                                0x76,
                                0x30,
                                0x00,
                                static_cast<char>(bpr & 0xFF),
                                static_cast<char>(bpr >> 8),
                                static_cast<char>(rows_n & 0xFF),
                                static_cast<char>(rows_n >> 8)};
        out.append(header, sizeof header);
        const std::size_t at = out.size();
        out.resize(at + bpr * rows_n);
        // The pointer is taken after the resize, which may move the string's memory; a page
        // without pixels keeps its header and line feed.
        if (bpr * rows_n > 0) rows(i, reinterpret_cast<std::uint8_t*>(out.data() + at));
        out += '\x0a';
    }
    // The length is explicit because the command ends in a zero byte, which a plain C string
    // append would drop.
    out.append("\x1d\x56\x41\x00", 4);
    return out;
}

}  // namespace

std::string escpos_stream(const std::vector<imaging::Gray8>& pages) {
    return stream_of(
        static_cast<int>(pages.size()),
        [&](int i) {
            return std::pair{pages[i].width, pages[i].height};
        },
        [&](int i, std::uint8_t* out) {
            // Rows are packed straight into the stream, row y starting bpr * y bytes into the
            // page's block.
            const imaging::Gray8& p = pages[i];
            const std::size_t bpr = imaging::packed_row_bytes(p.width);
            for (int y = 0; y < p.height; ++y)
                imaging::pack_row_1bit(p.row(y), p.width, out + bpr * y);
        });
}

std::string escpos_stream(const imaging::PageStore& pages) {
    return stream_of(
        pages.size(),
        [&](int i) {
            return std::pair{pages.width(i), pages.height(i)};
        },
        [&](int i, std::uint8_t* out) { pages.packed(i, out); });
}

}  // namespace print_engine

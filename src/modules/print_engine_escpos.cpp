#include "modules/print_engine_escpos.h"

#include <stdexcept>

#include "imaging/pack.h"
#include "modules/print_engine.h"

namespace print_engine::detail {
namespace {

constexpr std::size_t MAX_FIELD = 65535;

void check_fits(const imaging::Gray8& page) {
    const std::size_t bpr = imaging::packed_row_bytes(page.width);
    const char* limit = nullptr;
    if (static_cast<std::size_t>(page.height) > MAX_FIELD) {
        limit = "65535 filas";
    } else if (bpr > MAX_FIELD) {
        limit = "65535 bytes por fila";
    }
    if (limit) {
        throw PrintError("Imagen demasiado grande para ESC/POS: " + std::to_string(page.width) +
                         "×" + std::to_string(page.height) + " px (máximo " + limit + ")");
    }
}

}  // namespace

std::string escpos_stream(const std::vector<imaging::Gray8>& pages) {
    std::size_t total = 2 + 4;
    for (const auto& page : pages) {
        check_fits(page);
        total +=
            8 + imaging::packed_row_bytes(page.width) * static_cast<std::size_t>(page.height) + 1;
    }
    std::string out;
    out.reserve(total);
    out += "\x1b\x40";
    for (const auto& page : pages) {
        const std::size_t bpr = imaging::packed_row_bytes(page.width);
        const auto h = static_cast<std::size_t>(page.height);
        const char header[8] = {0x1d,
                                0x76,
                                0x30,
                                0x00,
                                static_cast<char>(bpr & 0xFF),
                                static_cast<char>(bpr >> 8),
                                static_cast<char>(h & 0xFF),
                                static_cast<char>(h >> 8)};
        out.append(header, sizeof header);
        imaging::append_packed_1bit(page.view(), out);
        out += '\x0a';
    }
    out.append("\x1d\x56\x41\x00", 4);
    return out;
}

}  // namespace print_engine::detail

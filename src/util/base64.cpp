#include "util/base64.h"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr uint8_t PAD = 64;
constexpr uint8_t SKIP = 255;

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = SKIP;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
    t['='] = PAD;
    return t;
}

constexpr auto TABLE = make_table();

}  // namespace

std::string base64_decode(std::string_view text) {
    std::string out;
    out.resize(text.size() / 4 * 3 + 3);
    char* dst = out.data();
    uint32_t group = 0;
    size_t data_chars = 0;  // alphabet characters seen
    size_t pads = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        // Whole groups of four alphabet characters, the common case, go at once.
        if ((data_chars & 3) == 0 && pads == 0) {
            while (end - p >= 4) {
                const uint32_t a = TABLE[p[0]], b = TABLE[p[1]], c = TABLE[p[2]], d = TABLE[p[3]];
                if ((a | b | c | d) >= PAD) break;
                const uint32_t g = (a << 18) | (b << 12) | (c << 6) | d;
                *dst++ = static_cast<char>(g >> 16);
                *dst++ = static_cast<char>(g >> 8);
                *dst++ = static_cast<char>(g);
                data_chars += 4;
                p += 4;
            }
            if (p == end) break;
        }
        const uint8_t v = TABLE[*p++];
        if (v < PAD) {
            if (pads)
                throw Base64Error("Contenido base64 no válido: hay datos después del relleno '='");
            group = (group << 6) | v;
            if ((++data_chars & 3) == 0) {
                *dst++ = static_cast<char>(group >> 16);
                *dst++ = static_cast<char>(group >> 8);
                *dst++ = static_cast<char>(group);
                group = 0;
            }
        } else if (v == PAD) {
            ++pads;
        }
    }
    const size_t rest = data_chars & 3;
    const bool fits = pads <= 2 && ((rest + pads) & 3) == 0 && rest != 1;
    if (!fits)
        throw Base64Error("Contenido base64 no válido: " + std::to_string(data_chars) +
                          " caracteres de datos no encajan con " + std::to_string(pads) +
                          " de relleno '='");
    if (rest == 2) {
        *dst++ = static_cast<char>(group >> 4);
    } else if (rest == 3) {
        *dst++ = static_cast<char>(group >> 10);
        *dst++ = static_cast<char>(group >> 2);
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
}

}  // namespace util

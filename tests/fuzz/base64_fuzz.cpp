// Base64: any text is decoded or refused with Base64Error, never more bytes than it can
// hold; and the encoding of any bytes, with line breaks and blanks mixed in, decodes back.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "util/base64.h"

namespace {

std::string encode(std::string_view bytes) {
    static const char* const abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t v = uint8_t(bytes[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t wrap = in.byte();
    const std::string_view text = in.rest();

    try {
        const std::string decoded = util::base64_decode(text);
        FUZZ_CHECK(decoded.size() <= text.size() / 4 * 3);
    } catch (const util::Base64Error&) {
    }

    // As a cloud sends it: lines of `wrap` characters (none when 0), CR LF between them.
    std::string encoded = encode(text);
    if (wrap > 0) {
        std::string lines;
        for (size_t i = 0; i < encoded.size(); i += wrap) {
            if (i > 0) lines += (wrap & 1) ? "\r\n" : " \n";
            lines += encoded.substr(i, wrap);
        }
        encoded = std::move(lines);
    }
    FUZZ_CHECK(util::base64_decode(encoded) == text);
    return 0;
}

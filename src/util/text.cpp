#include "util/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace util {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    size_t len;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    uint32_t cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

uint32_t decode(std::string_view s, size_t i, size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    uint32_t cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

uint32_t lower_code_point(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    // Latin-1 capitals À..Þ except the multiplication sign.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
    // Latin Extended-A pairs capital/small at even/odd positions (Ā ā ... ı is special).
    if (cp >= 0x100 && cp <= 0x137 && cp != 0x130 && (cp % 2) == 0) return cp + 1;
    if (cp >= 0x139 && cp <= 0x148 && (cp % 2) == 1) return cp + 1;
    if (cp >= 0x14A && cp <= 0x177 && (cp % 2) == 0) return cp + 1;
    if (cp == 0x178) return 0xFF;
    if (cp == 0x179 || cp == 0x17B || cp == 0x17D) return cp + 1;
    return cp;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Where the run of ASCII bytes from s[i] ends; eight at a time, as most text is ASCII.
size_t ascii_run_end(std::string_view s, size_t i) {
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
        uint64_t block;
        std::memcpy(&block, s.data() + i, 8);
        if (block & HIGH_BITS) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1 when there is none there.
long escaped_unit(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = hex_digit(s[k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// Rewrites each lone surrogate escape as \uFFFD, in place: both are six bytes.
void replace_lone_surrogate_escapes(std::string& s) {
    for (size_t i = s.find('\\'); i != std::string::npos;) {
        const long unit = escaped_unit(s, i);
        if (unit < 0) {
            // Any other escape, "\\" included, is two bytes that hide nothing after them.
            i = s.find('\\', i + 2);
            continue;
        }
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
            const long next = escaped_unit(s, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i = s.find('\\', i + 12);
                continue;
            }
        }
        if (high || low) s.replace(i + 2, 4, "FFFD");
        i = s.find('\\', i + 6);
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = ascii_run_end(s, 0); i < s.size(); i = ascii_run_end(s, i)) {
        const size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string lenient_json_text(std::string json) {
    if (!is_valid_utf8(json)) json = sanitize_utf8(json);
    replace_lone_surrogate_escapes(json);
    return json;
}

std::string utf8_prefix(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        const size_t len = utf8_sequence_length(s, i);
        i += len == 0 ? 1 : len;
    }
    return std::string(s.substr(0, i));
}

std::string utf8_to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += s[i];
            ++i;
            continue;
        }
        if (len > 3) {
            out.append(s.substr(i, len));
        } else {
            append_utf8(out, lower_code_point(decode(s, i, len)));
        }
        i += len;
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string mask_secret(std::string_view text, std::string_view secret) {
    std::string out(text);
    if (secret.empty()) return out;
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 3))
        out.replace(pos, secret.size(), "***");
    return out;
}

std::string strip_trailing_slashes(std::string_view base) {
    size_t e = base.size();
    while (e > 0 && base[e - 1] == '/') --e;
    return std::string(base.substr(0, e));
}

bool parse_decimal_int(std::string_view s, int& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    int value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    out = value;
    return true;
}

namespace {

// The length of the sequence at `i` that escape_controls rewrites, or 0; `code` is its value.
size_t escapable_at(std::string_view s, size_t i, unsigned& code) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c < 0x20 || c == 0x7f) {
        code = c;
        return 1;
    }
    if (c == 0xc2 && i + 1 < s.size() && b(i + 1) >= 0x80 && b(i + 1) <= 0x9f) {
        code = b(i + 1);  // U+0080..U+009F
        return 2;
    }
    if (c == 0xd8 && i + 1 < s.size() && b(i + 1) == 0x9c) {
        code = 0x061c;  // Arabic letter mark
        return 2;
    }
    if (c == 0xe2 && i + 2 < s.size()) {
        code = ((c & 0x0fu) << 12) | ((b(i + 1) & 0x3fu) << 6) | (b(i + 2) & 0x3fu);
        const bool continuation = (b(i + 1) & 0xc0) == 0x80 && (b(i + 2) & 0xc0) == 0x80;
        if (continuation &&
            (code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
             (code >= 0x2066 && code <= 0x2069)))
            return 3;
    }
    return 0;
}

void append_escape(std::string& out, unsigned code) {
    static const char digits[] = "0123456789abcdef";
    switch (code) {
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (code < 0x80) {
        out += "\\x";
        out += digits[code >> 4];
        out += digits[code & 0xf];
        return;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xf];
}

}  // namespace

std::string escape_controls(std::string_view s, bool keep_line_feeds) {
    std::string out;
    size_t copied = 0;
    unsigned code = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = escapable_at(s, i, code);
        if (n == 0 || (keep_line_feeds && code == '\n')) {
            ++i;
            continue;
        }
        if (out.empty()) out.reserve(s.size() + 16);
        out.append(s, copied, i - copied);
        append_escape(out, code);
        i += n;
        copied = i;
    }
    if (copied == 0) return std::string(s);
    out.append(s, copied, std::string_view::npos);
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string path_utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace util

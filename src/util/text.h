#pragma once
// Small text helpers shared by the units: UTF-8 aware cutting, case folding, trimming, masking.
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD, so that log lines stay UTF-8.
std::string sanitize_utf8(std::string_view s);

// JSON text made readable for a strict parser without losing the rest of it: every ill-formed
// UTF-8 sequence becomes U+FFFD, and every \uD800-\uDFFF escape that is not one half of a
// high-low pair becomes \uFFFD. Valid pairs and escaped backslashes are left as they are.
std::string lenient_json_text(std::string json);

// The first `n` characters (code points, not bytes) of `s`; ill-formed bytes count as one each.
std::string utf8_prefix(std::string_view s, size_t n);

// Lower case for ASCII and the Latin-1 and Latin Extended-A letters ("VÁLIDO" -> "válido").
std::string utf8_to_lower(std::string_view s);

// Without white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string trim(std::string_view s);

// `text` with every occurrence of `secret` replaced by a mask; unchanged when `secret` is empty.
std::string mask_secret(std::string_view text, std::string_view secret);

// `base` without any trailing "/".
std::string strip_trailing_slashes(std::string_view base);

// Decimal whole number made of digits only (no sign, no blanks); false when out of int range.
bool parse_decimal_int(std::string_view s, int& out);

// `s` with the characters that could forge or disguise a line of text shown escaped: C0
// controls and DEL as "\r" "\n" "\t" or "\x1b", C1 controls and the bidirectional marks,
// embeddings, overrides and isolates as "\u202e". Everything else, ill-formed bytes included,
// stays as it is. With `keep_line_feeds`, LF stays a line break.
std::string escape_controls(std::string_view s, bool keep_line_feeds = false);

// Lower-case hexadecimal of the bytes, two digits each, no separators.
std::string hex_lower(std::string_view bytes);

// A path as UTF-8 text, on every platform.
std::string path_utf8(const std::filesystem::path& p);

}  // namespace util

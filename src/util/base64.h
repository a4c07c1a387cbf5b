#pragma once
// Base64 decoding with the agent's leniency: anything outside the standard alphabet (line
// breaks, blanks) is skipped, while padding that does not match the data is refused.
#include <stdexcept>
#include <string>
#include <string_view>

namespace util {

class Base64Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes the standard alphabet ("+" and "/"). After the skipping, the data characters and the
// "=" padding must form whole groups of four: "YQ==" and "YWI=" decode, "YQ", "YQ=" and
// "YQ===" do not, and nothing but skipped characters may follow the padding. Throws
// Base64Error (Spanish text) otherwise. Bits left over in the last group are ignored.
std::string base64_decode(std::string_view text);

}  // namespace util

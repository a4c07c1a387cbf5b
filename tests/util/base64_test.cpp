#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> decoded(std::string_view text) {
    try {
        return util::base64_decode(text);
    } catch (const util::Base64Error&) {
        return std::nullopt;
    }
}

TEST(Base64, DecodesTheStandardAlphabetSkippingEverythingElse) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", std::string(3, '\0')},
        {"Zm9v\r\nYmFy\n", "foobar"},
        {" Z g = = ", "f"},
        {"Zg==\n\n", "f"},
        {"Zg=\n=", "f"},
        {"-_.:!*", ""},                  // the URL-safe letters are not in the standard alphabet
        {"Zm9v\xc3\xa9YmFy", "foobar"},  // "é" in the middle
        {"YR==", "a"},                   // bits left over in the last group are dropped
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.bytes) << c.text;
}

TEST(Base64, RefusesPaddingThatDoesNotFit) {
    for (const char* text : {"Zg", "Zg=", "Zg===", "Zm8", "Zm8==", "Z", "Z===", "=",
                             "==", "Zm9v=", "Zg==Zg==", "Zg=A=", "Zm9vYmFy===="}) {
        EXPECT_EQ(decoded(text), std::nullopt) << text;
    }
    try {
        util::base64_decode("Zg=");
        FAIL();
    } catch (const util::Base64Error& e) {
        EXPECT_STREQ(e.what(),
                     "Contenido base64 no válido: 2 caracteres de datos no encajan con 1 de "
                     "relleno '='");
    }
    try {
        util::base64_decode("Zg==Zg==");
        FAIL();
    } catch (const util::Base64Error& e) {
        EXPECT_STREQ(e.what(), "Contenido base64 no válido: hay datos después del relleno '='");
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    // Encoded here with the textbook bit arithmetic, independent of the decoder's tables.
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t len = 0; len <= bytes.size(); len += 97) {
        const std::string in = bytes.substr(0, len);
        std::string text;
        for (size_t i = 0; i < in.size(); i += 3) {
            const size_t n = std::min<size_t>(3, in.size() - i);
            uint32_t g = 0;
            for (size_t k = 0; k < 3; ++k)
                g = (g << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
            for (size_t k = 0; k < 4; ++k)
                text += k <= n ? alphabet[(g >> (18 - 6 * k)) & 63] : '=';
        }
        EXPECT_EQ(decoded(text), in) << "length " << len;
    }
}

TEST(Base64, ASkippedCharacterAnywhereChangesNothing) {
    const std::string text = "Zm9vYmFyYmF6cXV4IQ==";  // "foobarbazqux!"
    for (size_t at = 0; at <= text.size(); ++at) {
        for (const char* skipped : {"\n", " \r\n", "*"}) {
            const std::string spoilt = text.substr(0, at) + skipped + text.substr(at);
            EXPECT_EQ(decoded(spoilt), "foobarbazqux!") << spoilt;
        }
    }
}

}  // namespace

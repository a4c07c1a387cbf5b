#include "util/text.h"

#include "util/html.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8PrefixCountsCharacters) {
    EXPECT_EQ(util::utf8_prefix("ñandú", 3), "ñan");
    EXPECT_EQ(util::utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(util::utf8_prefix("", 5), "");
    EXPECT_EQ(util::utf8_prefix("€€€", 2), "€€");
    EXPECT_EQ(util::utf8_prefix("a\xFF"
                                "b",
                                2),
              "a\xFF");
}

TEST(Text, LowerCaseFoldsAccentedCapitals) {
    EXPECT_EQ(util::utf8_to_lower("NO ES UN PDF VÁLIDO"), "no es un pdf válido");
    EXPECT_EQ(util::utf8_to_lower("ÑANDÚ ÇÀÉÎÕÜ Ÿ Ł"), "ñandú çàéîõü ÿ ł");
    EXPECT_EQ(util::utf8_to_lower("×÷ß"), "×÷ß");
    EXPECT_EQ(util::utf8_to_lower("bad\xC3"), "bad\xC3");
}

TEST(Text, SanitizeReplacesOnlyBrokenBytes) {
    EXPECT_EQ(util::sanitize_utf8("ok ñ"), "ok ñ");
    EXPECT_EQ(util::sanitize_utf8("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(util::sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));  // overlong
    EXPECT_TRUE(util::is_valid_utf8("🖨️"));
}

TEST(Text, BrokenBytesAreFoundWhereverTheyFallInALongAsciiRun) {
    for (size_t at = 0; at < 40; ++at) {
        std::string s(40, 'a');
        s[at] = '\xF1';
        EXPECT_FALSE(util::is_valid_utf8(s)) << at;
        s.replace(at, 1, "ñ");
        EXPECT_TRUE(util::is_valid_utf8(s)) << at;
    }
}

// What a strict JSON parser would refuse becomes U+FFFD, and nothing else changes.
TEST(Text, LenientJsonTextReplacesOnlyWhatAStrictParserRefuses) {
    const struct {
        const char* label;
        std::string in, out;
    } cases[] = {
        {"Latin-1 byte",
         "{\"t\":\"Nu\xf1"
         "ez\"}",
         "{\"t\":\"Nu\xEF\xBF\xBD"
         "ez\"}"},
        {"encoded surrogate bytes", "\"\xED\xB0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"lone low escape", R"("a\udc00b")", R"("a\uFFFDb")"},
        {"lone high escape at the end", R"("a\uD83D")", R"("a\uFFFD")"},
        {"high before a non-surrogate", R"("\uD83D\u0041")", R"("\uFFFD\u0041")"},
        {"two highs then a low", R"("\uD83D\uD83D\uDE00")", R"("\uFFFD\uD83D\uDE00")"},
        {"low then high", R"("\uDE00\uD83D")", R"("\uFFFD\uFFFD")"},
        {"valid pair, either case", R"("\uD83D\uDE00\ud83d\ude00")",
         R"("\uD83D\uDE00\ud83d\ude00")"},
        {"escaped backslash before u", R"("\\udc00")", R"("\\udc00")"},
        {"escaped backslash, then an escape", R"("\\\udc00")", R"("\\\uFFFD")"},
        {"other escapes", R"("\n\"\/\u00f1")", R"("\n\"\/\u00f1")"},
        {"short escape at the end", R"("\udc0)", R"("\udc0)"},
        {"nothing to do", R"({"id":1,"t":"Ñandú 🖨"})", R"({"id":1,"t":"Ñandú 🖨"})"},
    };
    for (const auto& c : cases) {
        const std::string out = util::lenient_json_text(c.in);
        EXPECT_EQ(out, c.out) << c.label;
        EXPECT_TRUE(util::is_valid_utf8(out)) << c.label;
    }
}

TEST(Text, MaskHidesEveryOccurrence) {
    EXPECT_EQ(util::mask_secret("/agents/tok/x?t=tok", "tok"), "/agents/***/x?t=***");
    EXPECT_EQ(util::mask_secret("nothing", ""), "nothing");
    EXPECT_EQ(util::mask_secret("aaaa", "aa"), "******");
}

TEST(Text, DecimalIntegersAreDigitsOnly) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"60", true, 60},
                 {"007", true, 7},
                 {"", false, 0},
                 {"-1", false, 0},
                 {"+5", false, 0},
                 {" 5", false, 0},
                 {"5s", false, 0},
                 {"1.5", false, 0},
                 {"99999999999", false, 0},
                 {"2147483647", true, 2147483647}};
    for (const auto& c : cases) {
        int v = -99;
        EXPECT_EQ(util::parse_decimal_int(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Text, TrailingSlashesAreAllRemoved) {
    EXPECT_EQ(util::strip_trailing_slashes("http://x/api/v1//"), "http://x/api/v1");
    EXPECT_EQ(util::strip_trailing_slashes("http://x/api/v1"), "http://x/api/v1");
    EXPECT_EQ(util::strip_trailing_slashes("///"), "");
}

}  // namespace

TEST(Text, ControlsAndBidiMarksAreEscapedOrdinaryTextIsNot) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Caja Núñez — 5 € ✓ 日本", "Caja Núñez — 5 € ✓ 日本"},
        {"C:\\tmp\\x1b", "C:\\tmp\\x1b"},  // backslashes of ordinary text stay as they are
        {"a\r\n2026-12-21 00:00:00 [ERROR] main — x",
         "a\\r\\n2026-12-21 00:00:00 [ERROR] main — x"},
        {"\tx\x1b[31m\x7f", "\\tx\\x1b[31m\\x7f"},
        {std::string("n\0l", 3), "n\\x00l"},
        {"\xc2\x85\xc2\x9b|\xc2\xa0", "\\u0085\\u009b|\xc2\xa0"},  // C1 escaped, NBSP kept
        {"\u202egnp.exe", "\\u202egnp.exe"},
        {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c",
         "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
        {"\u2029\u200d\u2070", "\u2029\u200d\u2070"},  // neighbours of the marks are text
        {"\xe2\x80", "\xe2\x80"},                      // cut sequence: left as it is
        {"\xff\xfe", "\xff\xfe"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::escape_controls(c.in), c.out) << c.in;
    EXPECT_EQ(util::escape_controls("uno\ndos\r\n\u202e", true), "uno\ndos\\r\n\\u202e");
}

TEST(Html, EscapesWhatMarkupReadsAndNothingElse) {
    struct Case {
        const char* in;
        util::HtmlQuotes quotes;
        const char* out;
    } cases[] = {
        {"<a href=\"x\">O'Brien & Ñandú</a>", util::HtmlQuotes::escaped,
         "&lt;a href=&quot;x&quot;&gt;O&#39;Brien &amp; Ñandú&lt;/a&gt;"},
        {"'Ticket' <b> & \"x\"", util::HtmlQuotes::kept, "'Ticket' &lt;b&gt; &amp; \"x\""},
        {"&amp;", util::HtmlQuotes::escaped, "&amp;amp;"},
        {"", util::HtmlQuotes::escaped, ""},
        {"bad\xFF byte", util::HtmlQuotes::escaped, "bad\xFF byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::html_escape(c.in, c.quotes), c.out) << c.in;
}

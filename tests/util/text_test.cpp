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

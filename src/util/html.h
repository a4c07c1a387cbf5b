#pragma once
// The one escaping of outside text into HTML (and markup of the same rules) for the whole agent.
#include <string>
#include <string_view>

namespace util {

enum class HtmlQuotes {
    escaped,  // element text and quoted attribute values: & < > " ' all escaped
    kept,     // element text only, for readers that know no entity beyond &amp; &lt; &gt;
};

// `s` with the characters that markup gives a meaning written as entities; nothing else
// changes, so UTF-8 passes through untouched.
std::string html_escape(std::string_view s, HtmlQuotes quotes = HtmlQuotes::escaped);

}  // namespace util

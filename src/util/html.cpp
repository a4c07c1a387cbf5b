#include "util/html.h"

namespace util {

std::string html_escape(std::string_view s, HtmlQuotes quotes) {
    const bool all = quotes == HtmlQuotes::escaped;
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += all ? "&quot;" : "\"";
                break;
            case '\'':
                out += all ? "&#39;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace util

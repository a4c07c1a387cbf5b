#pragma once
// How often a text appears in another, overlapping matches included: a ticket printed twice
// shows as two.
#include <cstddef>
#include <string>

namespace testsupport {

inline size_t occurrences(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace testsupport

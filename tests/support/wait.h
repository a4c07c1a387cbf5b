#pragma once
// How the tests wait: every time-out is scaled by ORVANTIS_TEST_TIME_SCALE (default 1; a
// loaded machine or CI sets 2 or 3), and a whole-process test says on stderr which step it is
// on and, when a wait runs out, what it waited for and where.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// The factor from ORVANTIS_TEST_TIME_SCALE; 1 when unset or not a positive number.
inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("ORVANTIS_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return (end && *end == '\0' && value > 0) ? value : 1.0;
    }();
    return scale;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(timeout.count()) * time_scale()));
}

inline std::string seconds_text(std::chrono::milliseconds timeout) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(timeout.count()) / 1000.0);
    return text;
}

inline std::string where_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    return std::string(file) + ":" + std::to_string(where.line());
}

// One line on stderr, so that ctest's output shows where a hung test stood.
inline void step(std::string_view what) {
    std::fprintf(stderr, "[step] %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
}

// Polls `done` every `poll` until it holds or the scaled `timeout` passed (false then).
// `what` names the awaited thing in the step lines; without it the caller's line does.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::string_view what = {},
                       std::source_location where = std::source_location::current(),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    const auto limit = scaled(timeout);
    const std::string label = (what.empty() ? std::string("a condition") : std::string(what)) +
                              " (" + seconds_text(limit) + ", " + where_text(where) + ")";
    step("waiting for " + label);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            step("timed out waiting for " + label);
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace testsupport

#pragma once
// Names of the agent's threads as debuggers, `top -H` and crash reports show them.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Names the calling thread; best effort, never throws. Where the system caps the length
// (15 bytes on Linux), the name is cut at a character boundary, so it stays valid UTF-8.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system holds it; empty when it cannot be read.
std::string current_thread_name();

// The longest prefix of `name` (UTF-8) of at most `max_bytes` bytes that ends between two
// characters.
inline std::string fit_thread_name(std::string_view name, size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    size_t cut = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

}  // namespace platform

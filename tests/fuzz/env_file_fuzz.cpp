// The settings file: the reader takes any text without failing, and whatever value the writer
// is given reads back unchanged from one line.
#include <cstdint>
#include <string>

#include "config/env_file.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto entries = config::parse_env(text);
    for (const auto& e : entries) FUZZ_CHECK(!e.key.empty());

    // The whole input as one value: written, it is one line, and read, it is the value again.
    const std::string written = config::format_env_value(text);
    FUZZ_CHECK(written.find('\n') == std::string::npos);
    FUZZ_CHECK(written.find('\r') == std::string::npos);
    const auto back = config::parse_env("AGENT_NAME=" + written + "\nLOG_LEVEL=INFO\n");
    FUZZ_CHECK(back.size() == 2);
    FUZZ_CHECK(back[0].key == "AGENT_NAME" && back[0].value == text);
    FUZZ_CHECK(back[1].key == "LOG_LEVEL" && back[1].value == "INFO");
    return 0;
}

// The lpstat parser: any output gives records with non-empty UTF-8 names without blanks,
// taken from the output as they stand when it is UTF-8 (else with the bad bytes replaced).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "modules/printer_discovery/printer_discovery.h"
#include "modules/printer_discovery/printer_discovery_internal.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::string platform = (in.byte() & 1) ? "macos" : "linux";
    const std::string_view output = in.rest();
    for (const auto& r : printer_discovery::internal::records_from_lpstat(output, platform)) {
        FUZZ_CHECK(!r.system_name.empty());
        FUZZ_CHECK(util::is_valid_utf8(r.system_name));
        FUZZ_CHECK(r.system_name.find_first_of(" \t") == std::string::npos);
        if (util::is_valid_utf8(output))
            FUZZ_CHECK(output.find(r.system_name) != std::string_view::npos);
        FUZZ_CHECK(r.platform == platform);
        (void)r.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}

#pragma once
// The parts of printer_discovery its tests reach beside the unit's interface.
#include <string>
#include <string_view>
#include <vector>

#include "modules/api_client/records.h"

namespace printer_discovery::internal {

// The records of the queue lines of `lpstat -a` output, for `platform` "macos" or "linux".
std::vector<PrinterRecord> records_from_lpstat(std::string_view output,
                                               const std::string& platform);

}  // namespace printer_discovery::internal

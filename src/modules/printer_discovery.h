#pragma once
#include <vector>

#include "modules/records.h"

namespace printer_discovery {

// The local printers as printer records, in the platform's order; empty when none are found
// or discovery fails. Never throws.
std::vector<PrinterRecord> get_local_printers();

}  // namespace printer_discovery

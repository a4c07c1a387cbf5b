#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/api_client/records.h"

namespace platform {
class Spooler;
}

namespace printer_discovery {

// The local printers as printer records, in the platform's order; empty when none are found
// or discovery fails. Never throws.
std::vector<PrinterRecord> get_local_printers();

// The local printers, and whether the printing system answered at all: when it did not (the
// CUPS scheduler is not running, the Windows spooler failed), `printers` is empty without
// meaning that there are none, and `unreachable` holds the system's own text. Never throws.
struct LocalPrinters {
    std::vector<PrinterRecord> printers;
    std::optional<std::string> unreachable;
};
LocalPrinters discover_local_printers();

// The spooler the Windows route lists printers through; main sets the system's, tests a fake.
// Until set, the system's.
void set_spooler(std::shared_ptr<platform::Spooler> spooler);

namespace detail {
// The records of the queue lines of `lpstat -a` output, for `platform` "macos" or "linux".
std::vector<PrinterRecord> records_from_lpstat(std::string_view output,
                                               const std::string& platform);
}  // namespace detail

}  // namespace printer_discovery

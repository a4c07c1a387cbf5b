#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/api_client/records.h"
#include "util/test_seam.h"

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

// The unit's test seam: while one lives, the Windows route lists printers through `spooler` (a
// fake) instead of the system's. The agent never makes one.
class ScopedSpoolerForTesting : util::ScopedSeam<std::shared_ptr<platform::Spooler>> {
  public:
    explicit ScopedSpoolerForTesting(std::shared_ptr<platform::Spooler> spooler);
};

}  // namespace printer_discovery

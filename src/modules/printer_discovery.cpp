#include "modules/printer_discovery.h"

namespace printer_discovery {

std::vector<PrinterRecord> get_local_printers() { return {}; }

}  // namespace printer_discovery

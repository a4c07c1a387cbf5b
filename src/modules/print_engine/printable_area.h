#pragma once
// The paper size print_engine learns from the printing system. Declared apart from the rest of
// print_engine.h because the Windows route, which the dispatch calls, is what defines it.
#include <optional>
#include <string>

namespace print_engine {

// The area a page for `printer_name` is printed on, where the printing system tells it.
struct PrintableArea {
    double width_pt = 0;
    double height_pt = 0;
    bool roll = false;  // a receipt printer: pages are as long as their content
};
// On Windows from the driver's device capabilities (a printer without a device context or
// with the POS route's figures is a roll); elsewhere not known, and empty.
std::optional<PrintableArea> printable_area(const std::string& printer_name);

}  // namespace print_engine

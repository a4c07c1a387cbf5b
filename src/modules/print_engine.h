#pragma once
// All printing of the agent: one job's content on one named printer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "modules/print_error.h"

namespace print_engine {

using Deadline = std::chrono::steady_clock::time_point;

// Prints `copies` copies of the content on `printer_name`; returns when every copy has been
// handed to the printing system, else throws with a message text. `on_copy_handed` runs after
// each copy is handed over and before the next one starts, so a caller can count what a
// failure or a restart must not print again. A document download still running at
// `release_by` is stopped there and the job fails: the caller's bound on how long one job
// holds its printer.
void print_job(const std::string& printer_name, const std::string& content_type, int copies = 1,
               const std::optional<std::string>& content_url = std::nullopt,
               const std::optional<std::string>& raw_bytes = std::nullopt,
               const std::function<void()>& on_copy_handed = {},
               Deadline release_by = Deadline::max());

// Whether a "pdf_url" document may come from this computer or its link (loopback, link-local,
// unspecified addresses). main refuses them unless the cloud itself is on this computer (the
// development cloud serves documents from there); until then they are allowed.
void refuse_local_documents(bool refuse);

// Removes the temporary PDFs that an agent killed while printing left in the temporary PDF
// folder: only files named as this unit names them, whose agent no longer runs. Returns how
// many; throws std::runtime_error when the folder fails its check (nothing is removed then).
size_t remove_leftover_temp_files();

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

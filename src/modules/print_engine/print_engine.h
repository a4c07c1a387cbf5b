#pragma once
// All printing of the agent: one job's content on one named printer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "modules/print_engine/print_error.h"
#include "modules/print_engine/printable_area.h"
#include "util/test_seam.h"

namespace platform {
class Spooler;
class Gdi;
}  // namespace platform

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

// The unit's test seam: while one lives, the Windows routes print through the given spooler and
// GDI (fakes, folder imitations); a null one is the system's. The agent never makes one.
struct SeamsForTesting {
    std::shared_ptr<platform::Spooler> spooler;
    std::shared_ptr<platform::Gdi> gdi;
};
class ScopedSeamsForTesting : util::ScopedSeam<SeamsForTesting> {
  public:
    explicit ScopedSeamsForTesting(SeamsForTesting seams);
};

}  // namespace print_engine

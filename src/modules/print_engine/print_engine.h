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

// What a caller hears of each copy on its way to the printing system, so that neither a retry
// nor a restart prints one twice. Where the printing system can hold a job (CUPS), each copy
// goes in held and is released only once `held` has returned: a copy the caller has not heard
// of never prints, and one it has heard of as held it releases with release_held_copy.
struct CopyEvents {
    // The copy is in the printing system, held; `held_job` names it there ("Caja_1-123").
    // Empty: the copy held before is not held any more, and not handed over either.
    std::function<void(const std::string& held_job)> held;
    // The copy is handed over for good: it prints without anything more from us.
    std::function<void()> handed;
};

// Prints `copies` copies of the content on `printer_name`; returns when every copy has been
// handed to the printing system, else throws with a message text. `events` hears of each copy
// before the next one starts. A document download still running at `release_by` is stopped
// there and the job fails: the caller's bound on how long one job holds its printer.
void print_job(const std::string& printer_name, const std::string& content_type, int copies = 1,
               const std::optional<std::string>& content_url = std::nullopt,
               const std::optional<std::string>& raw_bytes = std::nullopt,
               const CopyEvents& events = {}, Deadline release_by = Deadline::max());

// Releases a copy that CopyEvents::held named, so that it prints; true then. A job past holding
// (released already, printed, cancelled, or gone from the printing system's history) is left as
// it is and counts as released: it is not printed again. False when the printing system refuses
// us the release: the job is cancelled, the copy is to be handed over again, and that printer's
// copies go unheld for the rest of the run. Throws PrintError when the printing system cannot be
// asked. CopyEvents::held with an empty name says that no copy is held any more.
bool release_held_copy(const std::string& held_job);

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

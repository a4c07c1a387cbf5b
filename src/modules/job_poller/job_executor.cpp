// The job executor: one job from its record to its reported outcome.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "modules/api_client/api_client.h"
#include "modules/job_poller/job_history.h"
#include "modules/job_poller/job_journal.h"
#include "modules/job_poller/job_poller.h"
#include "modules/job_poller/job_poller_internal.h"
#include "util/base64.h"
#include "util/text.h"

namespace job_poller {
namespace {

using internal::log;
using internal::sleep_nominal;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> _jobs_printed{0};

constexpr std::array<std::string_view, 7> PERMANENT_KEYWORDS{
    "no es un pdf válido", "not a valid pdf", "invalid content",  "no encontrad",
    "not found",           "does not exist",  "permission denied"};

bool is_transient_text(std::string_view text) {
    const std::string lower = util::utf8_to_lower(text);
    for (const auto keyword : PERMANENT_KEYWORDS)
        if (lower.find(keyword) != std::string::npos) return false;
    return true;
}

void notify(const std::string& title, const std::string& message) {
    try {
        const auto h = internal::hooks();
        if (h->notify) h->notify(title, message);
    } catch (...) {
        // A notification that cannot be shown changes nothing.
    }
}

// Nominal seconds since `start`: the bounds shrink with the hooks' time scale, as the waits do.
double nominal_since(Clock::time_point start) {
    const double scale = internal::hooks()->time_scale;
    if (!(scale > 0)) return 0;
    return std::chrono::duration<double>(Clock::now() - start).count() / scale;
}

// The end of an execution: the id leaves the in-flight set, unless reports still running in
// the background have taken that over.
struct InFlightRelease {
    int64_t id;
    bool handed_on = false;
    ~InFlightRelease() {
        if (!handed_on) internal::release_executed(id);
    }
};

// Up to REPORT_TRIES tries, REPORT_PAUSE seconds after each failed one (the last included);
// none starts once REPORT_BOUND seconds have passed since the first.
bool report_tries(int64_t id, const std::string& what, const std::function<bool()>& send) {
    const auto start = Clock::now();
    for (int attempt = 1; attempt <= REPORT_TRIES; ++attempt) {
        if (attempt > 1 && nominal_since(start) >= REPORT_BOUND) break;
        if (send()) return true;
        log()->warn("Job #{}: report_{} falló, reintentando ({}/{})...", id, what, attempt,
                    REPORT_TRIES);
        sleep_nominal(REPORT_PAUSE);
    }
    return false;
}

// Where the reports of one job and the worker that waits for them meet.
struct ReportRun {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;  // the worker went on; the tries release the id when they end
};

// The tries of one report and `settle` with their outcome, on a thread of their own. The
// worker waits REPORT_BOUND seconds at most; past that it goes on to its next job while the
// tries end in the background, keeping the id in flight so that no pass runs the job meanwhile.
void run_reports(InFlightRelease& release, const std::string& what, std::function<bool()> send,
                 std::function<void(bool)> settle) {
    const int64_t id = release.id;
    auto run = std::make_shared<ReportRun>();
    auto body = [run, id, what, send = std::move(send), settle = std::move(settle)] {
        bool sent = false;
        try {
            sent = report_tries(id, what, send);
            settle(sent);
        } catch (...) {
            // The journal keeps what it had; the cloud lists the job again.
        }
        bool release_here;
        {
            std::lock_guard lock(run->mutex);
            run->done = true;
            release_here = run->abandoned;
        }
        run->ended.notify_all();
        if (release_here) internal::release_executed(id);
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        return body();  // no thread to be had: the worker waits for the tries itself
    }
    const double scale = internal::hooks()->time_scale;
    std::unique_lock lock(run->mutex);
    if (!(scale > 0)) return run->ended.wait(lock, [&] { return run->done; });  // no clock
    // Half a second at least: at the tests' small time scales a loopback report is no slower.
    const auto bound = std::chrono::duration<double>(std::max(REPORT_BOUND * scale, 0.5));
    if (run->ended.wait_for(lock, bound, [&] { return run->done; })) return;
    run->abandoned = true;
    release.handed_on = true;
    if (what == "done")
        log()->warn(
            "Job #{}: report_done sin respuesta tras {}s; queda en el registro de impresos "
            "sin confirmar y se reenviará",
            id, REPORT_BOUND);
    else
        log()->warn("Job #{}: report_{} sin respuesta tras {}s; se sigue con el siguiente job", id,
                    what, REPORT_BOUND);
}

// The done report; the journal forgets the job once one gets through.
void report_done(InFlightRelease& release) {
    const int64_t id = release.id;
    run_reports(
        release, "done", [id] { return api_client::report_job_done(id); },
        [id, journal = internal::journal()](bool sent) {
            if (sent) journal->remove(id);
        });
}

void finish_printed(const Job& job, int attempt, InFlightRelease& release) {
    job_history::finished_job(job.id, attempt);
    _jobs_printed.fetch_add(1);
    if (attempt > 1)
        log()->info("[{}] Job #{} impreso (intento {})", job.printer, job.id, attempt);
    else
        log()->info("[{}] Job #{} impreso", job.printer, job.id);
    std::string message = "'" + job.title + "' → " + job.printer;
    if (job.copies > 1) message += " (" + std::to_string(job.copies) + " copias)";
    notify("Impresión completada ✓", message);
    report_done(release);
}

// Copies already handed over stay in the journal until the cloud has heard of the failure.
void finish_failed(const Job& job, const std::string& error, int copies_handed,
                   InFlightRelease& release) {
    const int64_t id = job.id;
    run_reports(
        release, "error", [id, error] { return api_client::report_job_error(id, error); },
        [id, copies_handed, journal = internal::journal()](bool sent) {
            if (sent && copies_handed > 0) journal->remove(id);
        });
    notify("Error de impresión ✗", "'" + job.title + "' falló en " + job.printer + "\n" +
                                       util::utf8_prefix(util::sanitize_utf8(error), 80));
}

struct PrintOutcome {
    bool printed = false;
    int attempt = 0;
    std::string error;
};

// Where PRINT_BOUND ends for a job that took its printer at `start`; never without a clock.
Clock::time_point bound_end(Clock::time_point start) {
    const double scale = internal::hooks()->time_scale;
    if (!(scale > 0)) return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(PRINT_BOUND * scale));
}

// Why the attempt that failed is the last one; empty when a retry follows.
std::string last_attempt_reason(bool transient, int attempt, Clock::time_point start) {
    if (!transient) return "Error permanente";
    if (attempt >= MAX_JOB_RETRIES)
        return "Reintentos agotados (" + std::to_string(MAX_JOB_RETRIES) + ")";
    const int wait = RETRY_BACKOFF[static_cast<size_t>(attempt - 1)];
    if (nominal_since(start) + wait >= PRINT_BOUND)
        return "Sin más intentos: la impresora lleva ocupada más de " +
               std::to_string(PRINT_BOUND) + "s con este job";
    return {};
}

// Hands over the copies not handed over yet, with retries: each copy is in the journal before
// the next one starts, and a copy the printing system holds is in it before its release, so
// neither a retry nor a restart repeats one. `held` is a copy left held by an earlier attempt
// or run: released first.
PrintOutcome print_copies(const Job& job, const std::optional<std::string>& raw_bytes,
                          int& copies_handed, std::string held) {
    const auto h = internal::hooks();
    const auto journal = internal::journal();
    print_engine::CopyEvents events;
    events.held = [&](const std::string& held_job) {
        held = held_job;
        if (held_job.empty())
            journal->record_handed(job.id, copies_handed, job.copies);
        else
            journal->record_held(job.id, copies_handed, job.copies, held_job);
    };
    events.handed = [&] {
        held.clear();
        ++copies_handed;
        journal->record_handed(job.id, copies_handed, job.copies);
    };
    const auto start = Clock::now();
    const auto release_by = bound_end(start);
    std::string error;
    for (int attempt = 1;; ++attempt) {
        bool transient = true;
        try {
            if (!held.empty()) {
                if (h->release_held(held))
                    events.handed();
                else
                    events.held("");  // cancelled: the copy is handed over again below
            }
            if (copies_handed < job.copies)
                h->print(job.printer, job.content_type, job.copies - copies_handed, job.content_url,
                         raw_bytes, events, release_by);
            return {true, attempt, {}};
        } catch (const std::exception& e) {
            error = e.what();
            transient = internal::_is_transient_error(e);
        } catch (...) {
            error = "Error desconocido al imprimir";
        }
        const std::string reason = last_attempt_reason(transient, attempt, start);
        if (!reason.empty()) {
            log()->error("[{}] Job #{} — {}: {}", job.printer, job.id, reason, error);
            return {false, attempt, error};
        }
        const int wait = RETRY_BACKOFF[static_cast<size_t>(attempt - 1)];
        log()->warn("[{}] Job #{} falló (intento {}/{}), reintentando en {}s: {}", job.printer,
                    job.id, attempt, MAX_JOB_RETRIES, wait, error);
        sleep_nominal(wait);
    }
}

// Printed before, but the cloud never heard: tell it again rather than print it twice.
void resend_done(const Job& job, InFlightRelease& release) {
    log()->info("[{}] Job #{} ya impreso — reenviando report_done sin imprimir de nuevo",
                job.printer, job.id);
    report_done(release);
}

}  // namespace

int64_t get_jobs_printed() {
    return _jobs_printed.load();
}

namespace internal {

bool _is_transient_error(const std::exception& e) {
    return is_transient_text(e.what());
}

void _process_job(const nlohmann::json& record) {
    const Job job = read_job(record);
    if (job.unusable)
        throw std::invalid_argument("registro de trabajo sin 'id' o 'printer' utilizables");
    _process_job(job);
}

void _process_job(const Job& job) {
    InFlightRelease release{job.id};
    const auto journal = internal::journal();
    const auto entry = journal->find(job.id);
    if (entry && entry->printed()) return resend_done(job, release);

    log()->info("[{}] Iniciando job #{} — '{}' ({} copia/s)", job.printer, job.id, job.title,
                job.copies);
    job_history::started(job);
    if (job.fault) {
        log()->error("[{}] Job #{} — Error permanente: {}", job.printer, job.id, *job.fault);
        job_history::finished_job(job.id, 0, *job.fault);
        return finish_failed(job, *job.fault, 0, release);
    }
    int copies_handed = entry ? std::clamp(entry->copies_handed, 0, job.copies) : 0;
    if (copies_handed >= job.copies) return resend_done(job, release);
    const std::string held = entry ? entry->held : std::string();
    if (!held.empty())
        log()->info("[{}] Job #{}: la copia {} quedó retenida en CUPS como {}; se libera",
                    job.printer, job.id, copies_handed + 1, held);
    if (copies_handed > 0)
        log()->info(
            "[{}] Job #{}: {} de {} copias ya entregadas a la impresora; se imprimen las "
            "{} restantes",
            job.printer, job.id, copies_handed, job.copies, job.copies - copies_handed);

    std::optional<std::string> raw_bytes;
    if (job.content) raw_bytes = util::base64_decode(*job.content);

    const PrintOutcome outcome = print_copies(job, raw_bytes, copies_handed, held);
    if (!outcome.printed) {
        job_history::finished_job(job.id, outcome.attempt, outcome.error);
        return finish_failed(job, outcome.error, copies_handed, release);
    }
    // A print route that does not count its copies: the whole job is journalled before the
    // first report all the same.
    if (copies_handed < job.copies) journal->record_handed(job.id, job.copies, job.copies);
    finish_printed(job, outcome.attempt, release);
}

}  // namespace internal
}  // namespace job_poller

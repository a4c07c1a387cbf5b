// The job executor: one job from its record to its reported outcome.
#include <array>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "modules/api_client.h"
#include "modules/job_history.h"
#include "modules/job_poller.h"
#include "modules/job_poller_internal.h"
#include "util/base64.h"
#include "util/text.h"

namespace job_poller {
namespace {

using internal::log;
using internal::sleep_nominal;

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

// Up to REPORT_TRIES tries, REPORT_PAUSE seconds after each failed one (the last included).
bool report(int64_t id, const char* what, const std::function<bool()>& send) {
    for (int attempt = 1; attempt <= REPORT_TRIES; ++attempt) {
        if (send()) return true;
        log()->warn("Job #{}: report_{} falló, reintentando ({}/{})...", id, what, attempt,
                    REPORT_TRIES);
        sleep_nominal(REPORT_PAUSE);
    }
    return false;
}

void finish_printed(const Job& job, int attempt) {
    job_history::finished_job(job.id, attempt);
    _jobs_printed.fetch_add(1);
    if (!report(job.id, "done", [&] { return api_client::report_job_done(job.id); }))
        internal::journal()->add(job.id);
    if (attempt > 1)
        log()->info("[{}] Job #{} impreso (intento {})", job.printer, job.id, attempt);
    else
        log()->info("[{}] Job #{} impreso", job.printer, job.id);
    std::string message = "'" + job.title + "' → " + job.printer;
    if (job.copies > 1) message += " (" + std::to_string(job.copies) + " copias)";
    notify("Impresión completada ✓", message);
}

void finish_failed(const Job& job, const std::string& error) {
    report(job.id, "error", [&] { return api_client::report_job_error(job.id, error); });
    notify("Error de impresión ✗", "'" + job.title + "' falló en " + job.printer + "\n" +
                                       util::utf8_prefix(util::sanitize_utf8(error), 80));
}

// The end of an execution, on every path out of the executor.
struct InFlightRelease {
    int64_t id;
    ~InFlightRelease() { internal::release_executed(id); }
};

}  // namespace

int64_t get_jobs_printed() {
    return _jobs_printed.load();
}

namespace detail {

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
    const InFlightRelease release{job.id};

    // Printed before, but the cloud never heard: tell it again rather than print it twice.
    const auto journal = internal::journal();
    if (journal->contains(job.id)) {
        log()->info("[{}] Job #{} ya impreso — reenviando report_done sin imprimir de nuevo",
                    job.printer, job.id);
        if (report(job.id, "done", [&] { return api_client::report_job_done(job.id); }))
            journal->remove(job.id);
        return;
    }

    log()->info("[{}] Iniciando job #{} — '{}' ({} copia/s)", job.printer, job.id, job.title,
                job.copies);
    job_history::started(job);
    if (job.fault) {
        log()->error("[{}] Job #{} — Error permanente: {}", job.printer, job.id, *job.fault);
        job_history::finished_job(job.id, 0, *job.fault);
        finish_failed(job, *job.fault);
        return;
    }

    std::optional<std::string> raw_bytes;
    if (job.content) raw_bytes = util::base64_decode(*job.content);

    const auto h = internal::hooks();
    std::string last_error;
    for (int attempt = 1; attempt <= MAX_JOB_RETRIES; ++attempt) {
        bool printed = false;
        bool transient = true;
        try {
            h->print(job.printer, job.content_type, job.copies, job.content_url, raw_bytes);
            printed = true;
        } catch (const std::exception& e) {
            last_error = e.what();
            transient = _is_transient_error(e);
        } catch (...) {
            last_error = "Error desconocido al imprimir";
        }
        if (printed) {
            // Outside the try: nothing after a good print may lead to printing it again.
            finish_printed(job, attempt);
            return;
        }
        if (attempt < MAX_JOB_RETRIES && transient) {
            const int wait = RETRY_BACKOFF[static_cast<size_t>(attempt - 1)];
            log()->warn("[{}] Job #{} falló (intento {}/{}), reintentando en {}s: {}", job.printer,
                        job.id, attempt, MAX_JOB_RETRIES, wait, last_error);
            sleep_nominal(wait);
            continue;
        }
        const std::string reason =
            transient ? "Reintentos agotados (" + std::to_string(MAX_JOB_RETRIES) + ")"
                      : "Error permanente";
        log()->error("[{}] Job #{} — {}: {}", job.printer, job.id, reason, last_error);
        job_history::finished_job(job.id, attempt, last_error);
        break;
    }
    finish_failed(job, last_error);
}

}  // namespace detail
}  // namespace job_poller

#include "modules/job_poller.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "modules/api_client.h"
#include "modules/logger.h"
#include "modules/print_engine.h"
#include "modules/tray_icon.h"
#include "platform/thread_name.h"
#include "util/base64.h"
#include "util/text.h"

namespace job_poller {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("job_poller");
    return l;
}

// ---------------------------------------------------------------------------------------------
// Hooks

// Never destroyed, like the state below.
std::mutex& g_hooks_mutex = *new std::mutex;
std::shared_ptr<const Hooks>& g_hooks = *new std::shared_ptr<const Hooks>;

Hooks with_defaults(Hooks h) {
    if (!h.print) {
        h.print = [](const std::string& printer, const std::string& content_type, int copies,
                     const std::optional<std::string>& content_url,
                     const std::optional<std::string>& raw_bytes) {
            print_engine::print_job(printer, content_type, copies, content_url, raw_bytes);
        };
    }
    if (!h.notify) h.notify = tray_icon::notify;
    if (!h.start_thread)
        h.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    if (!(h.time_scale >= 0.0)) h.time_scale = 1.0;
    return h;
}

std::shared_ptr<const Hooks> hooks() {
    std::lock_guard lock(g_hooks_mutex);
    if (!g_hooks) g_hooks = std::make_shared<const Hooks>(with_defaults({}));
    return g_hooks;
}

void sleep_nominal(double seconds) {
    const double scale = hooks()->time_scale;
    if (seconds > 0 && scale > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * scale));
}

// ---------------------------------------------------------------------------------------------
// Shared state. Never destroyed: detached workers may still use it while the process ends.

// FIFO of whole job records: one producer (the poll loop), one consumer (the printer's worker).
class PrinterQueue {
  public:
    // The queue's length right after the append.
    size_t push(json job) {
        size_t size;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(job));
            size = items_.size();
        }
        ready_.notify_one();
        return size;
    }

    std::optional<json> pop(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        json job = std::move(items_.front());
        items_.pop_front();
        return job;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<json> items_;
};

std::mutex& _in_flight_lock = *new std::mutex;
std::set<int64_t>& _in_flight = *new std::set<int64_t>;
// Ids whose execution ended after the current fetch was sent (under _in_flight_lock). The
// cloud's answer may predate their report, so the pass must not take them for new.
std::set<int64_t>& _ended_since_fetch = *new std::set<int64_t>;

std::mutex& _printers_lock = *new std::mutex;
auto& _printer_queues = *new std::map<std::string, std::shared_ptr<PrinterQueue>>;
auto& _printer_workers = *new std::map<std::string, std::thread>;

std::atomic<int64_t> _jobs_printed{0};
std::atomic<size_t> g_running{0};  // jobs taken by workers and not yet done with

// The end of an execution.
void release_executed(int64_t id) {
    std::lock_guard lock(_in_flight_lock);
    _in_flight.erase(id);
    _ended_since_fetch.insert(id);
}

// A job taken into the set that never reached its queue or its executor.
void release_unexecuted(int64_t id) {
    std::lock_guard lock(_in_flight_lock);
    _in_flight.erase(id);
}

// ---------------------------------------------------------------------------------------------
// Reading records

// The member, or nullptr when it is absent or null.
const json* member(const json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return "un texto";
        case json::value_t::boolean:
            return "un valor lógico";
        case json::value_t::array:
            return "una lista";
        case json::value_t::object:
            return "un objeto";
        case json::value_t::number_float:
            return "un número con decimales";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "un número entero";
        default:
            return "un valor nulo";
    }
}

// A JSON number whose value is a whole number within 64 bits. JSON has one number type, so
// 7.0 is the whole number 7; fractions are not.
std::optional<int64_t> whole_number(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Beyond 2^53 a double no longer names one whole number.
        constexpr double EXACT = 9007199254740992.0;
        if (d >= -EXACT && d <= EXACT && d == static_cast<double>(static_cast<int64_t>(d)))
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// How `v` misses being a whole number, as the end of a failure text.
std::string not_whole(const json& v) {
    if (v.is_number_integer() ||
        (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>()))
        return "llegó un número fuera de rango";
    return "llegó " + kind_of(v);
}

std::string dump_prefix(const json& v) {
    return util::utf8_prefix(v.dump(-1, ' ', false, json::error_handler_t::replace), 40);
}

std::string id_text(const json& record) {
    if (const auto id = detail::_job_id(record)) return std::to_string(*id);
    const json* raw = member(record, "id");
    return raw ? dump_prefix(*raw) : "?";
}

struct Routed {
    int64_t id;
    std::string printer;
};

// Where the poll loop sends a record, or why it cannot: without a usable id no report can
// tell the cloud, without a printer name there is no worker to run it.
std::variant<Routed, std::string> route(const json& record, size_t position) {
    const std::string where =
        "Trabajo ignorado (posición " + std::to_string(position) + " de la lista): ";
    if (!record.is_object()) return where + "el registro no es un objeto sino " + kind_of(record);
    const json* id_member = member(record, "id");
    if (!id_member) return where + "falta el campo 'id'";
    const auto id = whole_number(*id_member);
    if (!id) return where + "el campo 'id' no es un número entero (" + not_whole(*id_member) + ")";
    const json* printer = member(record, "printer");
    const std::string job = "Job #" + std::to_string(*id) + " ignorado: ";
    if (!printer) return job + "falta el campo 'printer'";
    if (!printer->is_string())
        return job + "el campo 'printer' no es un texto (llegó " + kind_of(*printer) + ")";
    return Routed{*id, printer->get<std::string>()};
}

// ---------------------------------------------------------------------------------------------
// Poll loop and printer queues

void _printer_worker(const std::string& printer_name, std::shared_ptr<PrinterQueue> q);

std::shared_ptr<PrinterQueue> _get_printer_queue(const std::string& printer_name) {
    std::lock_guard lock(_printers_lock);
    if (const auto it = _printer_queues.find(printer_name); it != _printer_queues.end())
        return it->second;
    auto q = std::make_shared<PrinterQueue>();
    // Both entries exist only once the worker runs: a queue never waits without a consumer.
    try {
        _printer_queues.emplace(printer_name, q);
        auto& slot = _printer_workers[printer_name];
        slot = hooks()->start_thread([printer_name, q] { _printer_worker(printer_name, q); });
    } catch (const std::exception& e) {
        _printer_queues.erase(printer_name);
        _printer_workers.erase(printer_name);
        throw std::runtime_error("No se pudo iniciar el worker de la impresora '" + printer_name +
                                 "': " + e.what());
    }
    log()->info("Worker iniciado para impresora '{}'", printer_name);
    return q;
}

struct Fresh {
    int64_t id;
    std::string printer;
    json job;
};

// Ids of fresh jobs from `first` on go back out of the set unless they reached a queue,
// whatever ends the pass.
struct ReleaseUnqueued {
    const std::vector<Fresh>& fresh;
    size_t first = 0;
    ~ReleaseUnqueued() {
        for (size_t i = first; i < fresh.size(); ++i) release_unexecuted(fresh[i].id);
    }
};

void poll_pass() {
    {
        std::lock_guard lock(_in_flight_lock);
        _ended_since_fetch.clear();
    }
    std::vector<json> jobs = api_client::fetch_pending_jobs();
    if (jobs.empty()) return;

    std::vector<Fresh> fresh;
    ReleaseUnqueued unqueued{fresh};
    std::vector<std::string> faults;
    size_t skipped = 0;
    {
        std::lock_guard lock(_in_flight_lock);
        for (size_t i = 0; i < jobs.size(); ++i) {
            auto routed = route(jobs[i], i + 1);
            if (auto* fault = std::get_if<std::string>(&routed)) {
                faults.push_back(std::move(*fault));
                continue;
            }
            auto& r = std::get<Routed>(routed);
            if (_in_flight.count(r.id) || _ended_since_fetch.count(r.id)) {
                ++skipped;
                continue;
            }
            fresh.push_back({r.id, std::move(r.printer), std::move(jobs[i])});
            _in_flight.insert(fresh.back().id);
        }
    }
    for (const auto& fault : faults) log()->warn("{}", fault);
    if (fresh.empty()) return;

    if (skipped > 0)
        log()->info("{} job(s) nuevos recibidos | {} ya en cola", fresh.size(), skipped);
    else
        log()->info("{} job(s) nuevos recibidos", fresh.size());

    for (size_t i = 0; i < fresh.size(); ++i) {
        Fresh& f = fresh[i];
        std::shared_ptr<PrinterQueue> q;
        try {
            q = _get_printer_queue(f.printer);
        } catch (const std::exception& e) {
            // Only this record is lost for the pass; the next pass tries its printer again.
            unqueued.first = i + 1;
            release_unexecuted(f.id);
            log()->warn("Error en poll loop: {}", e.what());
            continue;
        }
        const size_t size = q->push(std::move(f.job));
        unqueued.first = i + 1;
        log()->debug("Job #{} encolado → '{}' (cola: {} pendiente/s)", f.id, f.printer, size);
    }
}

void release_job(const json& job) {
    if (const auto id = detail::_job_id(job)) release_unexecuted(*id);
}

void _printer_worker(const std::string& printer_name, std::shared_ptr<PrinterQueue> q) {
    platform::set_current_thread_name("printer:" + util::sanitize_utf8(printer_name));
    log()->info("[{}] Worker listo, esperando jobs...", printer_name);
    std::optional<Clock::time_point> last_end;
    for (;;) {
        std::optional<json> job = q->pop(std::chrono::seconds(60));
        if (!job) continue;
        ++g_running;
        bool executed = false;
        try {
            const double scale = hooks()->time_scale;
            if (last_end && scale > 0) {
                const double elapsed =
                    std::chrono::duration<double>(Clock::now() - *last_end).count() / scale;
                if (elapsed < PRINTER_PAUSE) {
                    const double pause = PRINTER_PAUSE - elapsed;
                    log()->debug("[{}] Pausa {:.2f}s antes del siguiente job", printer_name, pause);
                    sleep_nominal(pause);
                }
            }
            executed = true;
            detail::_process_job(*job);
        } catch (const std::exception& e) {
            if (!executed) release_job(*job);
            log()->error("[{}] Error inesperado procesando job #{}: {}", printer_name,
                         id_text(*job), e.what());
        } catch (...) {
            if (!executed) release_job(*job);
            log()->error("[{}] Error inesperado procesando job #{}: {}", printer_name,
                         id_text(*job), "error desconocido");
        }
        last_end = Clock::now();
        job.reset();
        --g_running;
    }
}

// ---------------------------------------------------------------------------------------------
// Job executor

constexpr std::array<std::string_view, 7> PERMANENT_KEYWORDS{
    "no es un pdf válido", "not a valid pdf", "invalid content",  "no encontrad",
    "not found",           "does not exist",  "permission denied"};

bool is_transient_text(std::string_view text) {
    const std::string lower = util::utf8_to_lower(text);
    for (const auto keyword : PERMANENT_KEYWORDS)
        if (lower.find(keyword) != std::string::npos) return false;
    return true;
}

struct JobFields {
    std::string printer;
    std::string title;
    int copies = 1;
    std::string content_type = "pdf_base64";
    std::optional<std::string> content;
    std::optional<std::string> content_url;
    // The first field that cannot be used, as the job's failure text.
    std::optional<std::string> fault;
};

JobFields read_fields(const json& job, int64_t id) {
    JobFields f;
    f.printer = job.at("printer").get<std::string>();
    f.title = "Job #" + std::to_string(id);
    auto text = [&](const char* name) -> std::optional<std::string> {
        const json* v = member(job, name);
        if (!v) return std::nullopt;
        if (v->is_string()) return v->get<std::string>();
        if (!f.fault)
            f.fault = std::string("Campo '") + name + "' no válido: se esperaba un texto y llegó " +
                      kind_of(*v);
        return std::nullopt;
    };
    if (auto title = text("title")) f.title = std::move(*title);
    if (auto type = text("content_type")) f.content_type = std::move(*type);
    f.content = text("content");
    f.content_url = text("content_url");
    if (f.content && f.content->empty()) f.content.reset();
    if (const json* copies = member(job, "copies")) {
        const auto n = whole_number(*copies);
        if (f.fault) {
        } else if (!n) {
            f.fault =
                "Campo 'copies' no válido: se esperaba un número entero y " + not_whole(*copies);
        } else if (*n < 1 || *n > MAX_COPIES) {
            f.fault = "Campo 'copies' fuera de rango: " + std::to_string(*n) +
                      " (se admiten de 1 a " + std::to_string(MAX_COPIES) + ")";
        } else {
            f.copies = static_cast<int>(*n);
        }
    }
    return f;
}

void notify(const std::string& title, const std::string& message) {
    try {
        hooks()->notify(title, message);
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

void finish_printed(int64_t id, const JobFields& f, int attempt) {
    _jobs_printed.fetch_add(1);
    report(id, "done", [&] { return api_client::report_job_done(id); });
    if (attempt > 1)
        log()->info("[{}] Job #{} impreso (intento {})", f.printer, id, attempt);
    else
        log()->info("[{}] Job #{} impreso", f.printer, id);
    std::string message = "'" + f.title + "' → " + f.printer;
    if (f.copies > 1) message += " (" + std::to_string(f.copies) + " copias)";
    notify("Impresión completada ✓", message);
}

void finish_failed(int64_t id, const JobFields& f, const std::string& error) {
    report(id, "error", [&] { return api_client::report_job_error(id, error); });
    notify("Error de impresión ✗", "'" + f.title + "' falló en " + f.printer + "\n" +
                                       util::utf8_prefix(util::sanitize_utf8(error), 80));
}

// The end of an execution, on every path out of the executor.
struct InFlightRelease {
    int64_t id;
    ~InFlightRelease() { release_executed(id); }
};

}  // namespace

void configure(Hooks h) {
    auto configured = std::make_shared<const Hooks>(with_defaults(std::move(h)));
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(configured);
}

int64_t get_jobs_printed() {
    return _jobs_printed.load();
}

void run_forever() {
    for (;;) detail::_run_until([] { return true; });
}

namespace detail {

std::optional<int64_t> _job_id(const json& job) {
    const json* id = member(job, "id");
    return id ? whole_number(*id) : std::nullopt;
}

void _poll_pass() {
    try {
        poll_pass();
    } catch (const std::exception& e) {
        log()->warn("Error en poll loop: {}", e.what());
    } catch (...) {
        log()->warn("Error en poll loop: {}", "error desconocido");
    }
}

void _run_until(const std::function<bool()>& keep_going) {
    log()->info("Job poller iniciado — consultando cada {}s", POLL_INTERVAL);
    do {
        _poll_pass();
        sleep_nominal(POLL_INTERVAL);
    } while (keep_going());
}

bool _is_transient_error(const std::exception& e) {
    return is_transient_text(e.what());
}

void _process_job(const json& job) {
    const auto id = _job_id(job);
    const json* printer = member(job, "printer");
    if (!id || !printer || !printer->is_string())
        throw std::invalid_argument("registro de trabajo sin 'id' o 'printer' utilizables");
    const InFlightRelease release{*id};

    const JobFields f = read_fields(job, *id);
    log()->info("[{}] Iniciando job #{} — '{}' ({} copia/s)", f.printer, *id, f.title, f.copies);
    if (f.fault) {
        log()->error("[{}] Job #{} — Error permanente: {}", f.printer, *id, *f.fault);
        finish_failed(*id, f, *f.fault);
        return;
    }

    std::optional<std::string> raw_bytes;
    if (f.content) raw_bytes = util::base64_decode(*f.content);

    const auto h = hooks();
    std::string last_error;
    for (int attempt = 1; attempt <= MAX_JOB_RETRIES; ++attempt) {
        bool printed = false;
        bool transient = true;
        try {
            h->print(f.printer, f.content_type, f.copies, f.content_url, raw_bytes);
            printed = true;
        } catch (const std::exception& e) {
            last_error = e.what();
            transient = _is_transient_error(e);
        } catch (...) {
            last_error = "Error desconocido al imprimir";
        }
        if (printed) {
            // Outside the try: nothing after a good print may lead to printing it again.
            finish_printed(*id, f, attempt);
            return;
        }
        if (attempt < MAX_JOB_RETRIES && transient) {
            const int wait = RETRY_BACKOFF[static_cast<size_t>(attempt - 1)];
            log()->warn("[{}] Job #{} falló (intento {}/{}), reintentando en {}s: {}", f.printer,
                        *id, attempt, MAX_JOB_RETRIES, wait, last_error);
            sleep_nominal(wait);
            continue;
        }
        const std::string reason =
            transient ? "Reintentos agotados (" + std::to_string(MAX_JOB_RETRIES) + ")"
                      : "Error permanente";
        log()->error("[{}] Job #{} — {}: {}", f.printer, *id, reason, last_error);
        break;
    }
    finish_failed(*id, f, last_error);
}

size_t _in_flight_count() {
    std::lock_guard lock(_in_flight_lock);
    return _in_flight.size();
}

size_t _queued_count() {
    std::vector<std::shared_ptr<PrinterQueue>> queues;
    {
        std::lock_guard lock(_printers_lock);
        for (const auto& [name, q] : _printer_queues) queues.push_back(q);
    }
    size_t n = 0;
    for (const auto& q : queues) n += q->size();
    return n;
}

size_t _running_count() {
    return g_running.load();
}

size_t _printer_count() {
    std::lock_guard lock(_printers_lock);
    return _printer_queues.size();
}

}  // namespace detail
}  // namespace job_poller

// The poll loop and the printer queues: what is fetched, what is skipped, which worker runs it.
#include "modules/job_poller/job_poller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/base_dir.h"
#include "modules/api_client/api_client.h"
#include "modules/job_poller/job_history.h"
#include "modules/job_poller/job_journal.h"
#include "modules/job_poller/job_poller_internal.h"
#include "modules/print_engine/print_engine.h"
#include "platform/thread_name.h"
#include "util/text.h"

namespace job_poller {

namespace internal {
namespace {

// Never destroyed, like the state below.
std::mutex& g_hooks_mutex = *new std::mutex;
std::shared_ptr<const Hooks>& g_hooks = *new std::shared_ptr<const Hooks>;
std::shared_ptr<UnreportedJournal>& g_journal = *new std::shared_ptr<UnreportedJournal>;

std::filesystem::path journal_file_of(const Hooks& h) {
    return h.journal_file.empty() ? config::base_dir() / JOURNAL_FILE : h.journal_file;
}

Hooks with_defaults(Hooks h) {
    if (!h.print) {
        h.print = [](const std::string& printer, const std::string& content_type, int copies,
                     const std::optional<std::string>& content_url,
                     const std::optional<std::string>& raw_bytes,
                     const print_engine::CopyEvents& events,
                     std::chrono::steady_clock::time_point release_by) {
            print_engine::print_job(printer, content_type, copies, content_url, raw_bytes, events,
                                    release_by);
        };
    }
    if (!h.release_held) h.release_held = print_engine::release_held_copy;
    if (!h.start_thread)
        h.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    if (!(h.time_scale >= 0.0)) h.time_scale = 1.0;
    if (!(h.worker_idle >= 0.0)) h.worker_idle = WORKER_IDLE;
    return h;
}

}  // namespace

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("job_poller");
    return l;
}

std::shared_ptr<const Hooks> hooks() {
    std::lock_guard lock(g_hooks_mutex);
    if (!g_hooks) g_hooks = std::make_shared<const Hooks>(with_defaults({}));
    return g_hooks;
}

std::shared_ptr<UnreportedJournal> journal() {
    std::lock_guard lock(g_hooks_mutex);
    if (!g_journal) {
        const Hooks h = g_hooks ? *g_hooks : Hooks{};
        g_journal = std::make_shared<UnreportedJournal>(journal_file_of(h));
    }
    return g_journal;
}

void sleep_nominal(double seconds) {
    const double scale = hooks()->time_scale;
    if (seconds > 0 && scale > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * scale));
}

}  // namespace internal

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using internal::log;

// ---------------------------------------------------------------------------------------------
// Shared state. Never destroyed: detached workers may still use it while the process ends.

// FIFO of jobs: one producer (the poll loop), one consumer (the printer's worker). Once its
// worker has closed it, it takes nothing more.
class PrinterQueue {
  public:
    // The queue's length right after the append; nothing when the queue is closed, and then
    // `job` is left as it was.
    std::optional<size_t> push(Job& job) {
        size_t size;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::nullopt;
            items_.push_back(std::move(job));
            size = items_.size();
        }
        ready_.notify_one();
        return size;
    }

    // Closes the queue unless a job is waiting in it.
    bool close_if_empty() {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) return false;
        closed_ = true;
        return true;
    }

    std::optional<Job> pop(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        Job job = std::move(items_.front());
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
    std::deque<Job> items_;
    bool closed_ = false;
};

std::mutex& _in_flight_lock = *new std::mutex;
std::set<int64_t>& _in_flight = *new std::set<int64_t>;
// Ids whose execution ended after the current fetch was sent (under _in_flight_lock). The
// cloud's answer may predate their report, so the pass must not take them for new.
std::set<int64_t>& _ended_since_fetch = *new std::set<int64_t>;

std::mutex& _printers_lock = *new std::mutex;
auto& _printer_queues = *new std::map<std::string, std::shared_ptr<PrinterQueue>>;
auto& _printer_workers = *new std::map<std::string, std::thread>;

std::atomic<size_t> jobs_running{0};  // jobs taken by workers and not yet done with

// A job taken into the set that never reached its queue or its executor.
void release_unexecuted(int64_t id) {
    std::lock_guard lock(_in_flight_lock);
    _in_flight.erase(id);
}

void _printer_worker(const std::string& printer_name, std::shared_ptr<PrinterQueue> q);

// The printer's queue, or nullptr when MAX_PRINTER_WORKERS other printers have a worker.
std::shared_ptr<PrinterQueue> _get_printer_queue(const std::string& printer_name) {
    std::lock_guard lock(_printers_lock);
    if (const auto it = _printer_queues.find(printer_name); it != _printer_queues.end())
        return it->second;
    if (_printer_queues.size() >= MAX_PRINTER_WORKERS) return nullptr;
    auto q = std::make_shared<PrinterQueue>();
    // Both entries exist only once the worker runs: a queue never waits without a consumer.
    try {
        _printer_queues.emplace(printer_name, q);
        auto& slot = _printer_workers[printer_name];
        slot = internal::hooks()->start_thread(
            [printer_name, q] { _printer_worker(printer_name, q); });
    } catch (const std::exception& e) {
        _printer_queues.erase(printer_name);
        _printer_workers.erase(printer_name);
        throw std::runtime_error("No se pudo iniciar el worker de la impresora '" + printer_name +
                                 "': " + e.what());
    }
    log()->info("Worker iniciado para impresora '{}'", printer_name);
    return q;
}

// Ids of new jobs from `first` on go back out of the set unless they reached a queue,
// whatever ends the pass.
struct ReleaseUnqueued {
    const std::vector<Job>& new_jobs;
    size_t first = 0;
    ~ReleaseUnqueued() {
        for (size_t i = first; i < new_jobs.size(); ++i) release_unexecuted(new_jobs[i].id);
    }
};

void poll_pass() {
    {
        std::lock_guard lock(_in_flight_lock);
        _ended_since_fetch.clear();
    }
    std::vector<json> records = api_client::fetch_pending_jobs();
    if (records.empty()) return;

    std::vector<Job> jobs;
    jobs.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        Job job = read_job(std::move(records[i]));
        if (job.unusable)
            log()->warn("{}", unusable_warning(job, i + 1));
        else
            jobs.push_back(std::move(job));
    }
    records.clear();

    std::vector<Job> new_jobs;
    ReleaseUnqueued unqueued{new_jobs};
    size_t skipped = 0;
    {
        std::lock_guard lock(_in_flight_lock);
        for (Job& job : jobs) {
            if (_in_flight.count(job.id) || _ended_since_fetch.count(job.id)) {
                ++skipped;
                continue;
            }
            new_jobs.push_back(std::move(job));
            _in_flight.insert(new_jobs.back().id);
        }
    }
    jobs.clear();
    if (new_jobs.empty()) return;

    if (skipped > 0)
        log()->info("{} job(s) nuevos recibidos | {} ya en cola", new_jobs.size(), skipped);
    else
        log()->info("{} job(s) nuevos recibidos", new_jobs.size());

    // Printers left without a worker in this pass: their later jobs wait too, keeping order.
    std::set<std::string> deferred_printers;
    size_t deferred = 0;
    for (size_t i = 0; i < new_jobs.size(); ++i) {
        Job& job = new_jobs[i];
        const int64_t id = job.id;
        const std::string printer = job.printer;  // the job moves into the queue
        std::optional<size_t> size;
        try {
            // A closed queue belongs to a worker that has just ended and left the maps, so
            // the next look-up starts a new one.
            while (!size && !deferred_printers.count(printer)) {
                const auto q = _get_printer_queue(printer);
                if (q)
                    size = q->push(job);
                else
                    deferred_printers.insert(printer);
            }
        } catch (const std::exception& e) {
            // Only this record is lost for the pass; the next pass tries its printer again.
            unqueued.first = i + 1;
            release_unexecuted(id);
            log()->warn("Error en poll loop: {}", e.what());
            continue;
        }
        unqueued.first = i + 1;
        if (!size) {
            // Still pending at the cloud: a later pass takes it up.
            release_unexecuted(id);
            ++deferred;
            continue;
        }
        log()->debug("Job #{} encolado → '{}' (cola: {} pendiente/s)", id, printer, *size);
    }
    if (deferred > 0)
        log()->info("{} job(s) esperan a una próxima consulta: ya hay {} impresoras con worker",
                    deferred, MAX_PRINTER_WORKERS);
}

// Takes the worker of `printer_name` out of both maps if its queue is still empty; from then
// on the queue refuses jobs, so none can be left behind in it.
bool retire_worker(const std::string& printer_name, PrinterQueue& q, double idle) {
    std::lock_guard lock(_printers_lock);
    if (!q.close_if_empty()) return false;
    if (const auto it = _printer_workers.find(printer_name); it != _printer_workers.end()) {
        if (it->second.joinable()) it->second.detach();
        _printer_workers.erase(it);
    }
    _printer_queues.erase(printer_name);
    log()->info("[{}] Worker detenido tras {:.0f}s sin jobs", printer_name, idle);
    return true;
}

void _printer_worker(const std::string& printer_name, std::shared_ptr<PrinterQueue> q) {
    platform::set_current_thread_name("printer:" + util::sanitize_utf8(printer_name));
    log()->info("[{}] Worker listo, esperando jobs...", printer_name);
    std::optional<Clock::time_point> last_end;
    for (;;) {
        const double idle = internal::hooks()->worker_idle;
        std::optional<Job> job = q->pop(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(idle)));
        if (!job) {
            if (!retire_worker(printer_name, *q, idle)) continue;
            return;
        }
        ++jobs_running;
        bool executed = false;
        try {
            const double scale = internal::hooks()->time_scale;
            if (last_end && scale > 0) {
                const double elapsed =
                    std::chrono::duration<double>(Clock::now() - *last_end).count() / scale;
                if (elapsed < PRINTER_PAUSE) {
                    const double pause = PRINTER_PAUSE - elapsed;
                    log()->debug("[{}] Pausa {:.2f}s antes del siguiente job", printer_name, pause);
                    internal::sleep_nominal(pause);
                }
            }
            executed = true;
            internal::_process_job(*job);
        } catch (const std::exception& e) {
            if (!executed) release_unexecuted(job->id);
            log()->error("[{}] Error inesperado procesando job #{}: {}", printer_name, job->id,
                         e.what());
            job_history::finished_job(job->id, 0, e.what());
        } catch (...) {
            if (!executed) release_unexecuted(job->id);
            log()->error("[{}] Error inesperado procesando job #{}: {}", printer_name, job->id,
                         "error desconocido");
        }
        last_end = Clock::now();
        job.reset();
        --jobs_running;
    }
}

}  // namespace

void internal::release_executed(int64_t id) {
    std::lock_guard lock(_in_flight_lock);
    _in_flight.erase(id);
    _ended_since_fetch.insert(id);
}

void configure(Hooks h) {
    auto configured = std::make_shared<const Hooks>(internal::with_defaults(std::move(h)));
    std::lock_guard lock(internal::g_hooks_mutex);
    // The same file keeps its journal: a job being reported must not see a second copy.
    const auto file = internal::journal_file_of(*configured);
    if (!internal::g_journal || internal::g_journal->file() != file)
        internal::g_journal = std::make_shared<UnreportedJournal>(file);
    internal::g_hooks = std::move(configured);
}

void run_forever() {
    for (;;) internal::_run_until([] { return true; });
}

namespace internal {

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
        internal::sleep_nominal(POLL_INTERVAL);
    } while (keep_going());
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
    return jobs_running.load();
}

size_t _printer_count() {
    std::lock_guard lock(_printers_lock);
    return _printer_queues.size();
}

}  // namespace internal
}  // namespace job_poller

#pragma once
// The jobs of this agent from the cloud's pending list to their reported outcome: the poll
// loop, one FIFO queue and one worker thread per printer name with work (the worker ends when
// idle), and the executor that prints a job with retries and reports it.
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "modules/job_poller/job_record.h"
#include "modules/print_engine/print_engine.h"

namespace job_poller {

constexpr int POLL_INTERVAL = 5;                       // seconds slept after each pass
constexpr int MAX_JOB_RETRIES = 3;                     // print attempts, the first included
constexpr std::array<int, 3> RETRY_BACKOFF{2, 5, 10};  // seconds after failed attempt n
// Seconds one job may hold its printer: no retry starts that would begin later than this after
// its first attempt, and a document download still running then is stopped (a copy's
// hand-over ends by its own limit).
constexpr int PRINT_BOUND = 60;
// Seconds the worker waits for one job's reports. Past that it goes on to its next job; the
// tries end in the background, and a done report that did not get through stays in the journal
// and is sent again when the cloud lists the job again.
constexpr int REPORT_BOUND = 30;
constexpr int REPORT_TRIES = 5;
constexpr int REPORT_PAUSE = 2;        // seconds after a failed report try
constexpr double PRINTER_PAUSE = 1.0;  // least time between two jobs of one printer
// A worker whose queue stays empty this many seconds ends; the printer's next job starts a new
// one. A minute keeps a till's worker between customers and frees names that never come back.
constexpr double WORKER_IDLE = 60.0;
// Printers with a worker at once. Records for further printers stay at the cloud until a
// later pass finds a worker free, so a reply naming thousands of printers cannot exhaust
// threads.
constexpr size_t MAX_PRINTER_WORKERS = 64;
constexpr const char* JOURNAL_FILE = "printed_unreported.json";

// The poll loop; never returns.
[[noreturn]] void run_forever();

// Jobs printed successfully since the agent started.
int64_t get_jobs_printed();

// What the unit does to the world, replaceable by tests. An empty member keeps the real one.
struct Hooks {
    // print_engine::print_job; `release_by` is where PRINT_BOUND ends for this job.
    std::function<void(
        const std::string& printer, const std::string& content_type, int copies,
        const std::optional<std::string>& content_url, const std::optional<std::string>& raw_bytes,
        const print_engine::CopyEvents& events, std::chrono::steady_clock::time_point release_by)>
        print;
    // print_engine::release_held_copy: a copy left held by an attempt or a run that ended
    // between its hand-over and its release.
    std::function<bool(const std::string& held_job)> release_held;
    // Desktop notifications; the start-up sequence hands in the tray's. Empty: none shown.
    std::function<void(const std::string& title, const std::string& message)> notify;
    // Starts a worker thread; std::thread's constructor.
    std::function<std::thread(std::function<void()> body)> start_thread;
    // Every wait of the unit (poll interval, retry waits, report pauses, the pause between two
    // jobs of a printer) lasts its nominal time multiplied by this; log lines keep the nominal
    // figures.
    double time_scale = 1.0;
    // Seconds an idle worker waits for a job before it ends; real time, not scaled.
    double worker_idle = WORKER_IDLE;
    // The journal of jobs printed whose done report did not get through. Empty: the file
    // JOURNAL_FILE in the base directory.
    std::filesystem::path journal_file;
};

// The set-up call: main passes the notifier, each test its fakes. Workers already
// running take the new hooks from their next job on.
void configure(Hooks hooks);

}  // namespace job_poller

#pragma once
// What happened to the jobs of this run, for the status page: the last MAX_ENTRIES executions
// (cloud jobs and test pages), in memory only. Any thread may write and read it at any time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/job_poller/job_record.h"

namespace job_history {

constexpr size_t MAX_ENTRIES = 100;

enum class Outcome { printing, printed, failed };

struct Entry {
    int64_t id = 0;  // the cloud's id; 0 for a test page
    bool test_page = false;
    std::string printer;
    std::string title;
    std::string content_type;
    int copies = 1;
    int attempts = 0;
    Outcome outcome = Outcome::printing;
    std::string error;  // the whole text of the last error, when it failed
    std::chrono::system_clock::time_point started;
    std::optional<std::chrono::system_clock::time_point> finished;
};

// An execution begins (the oldest entry goes once there are MAX_ENTRIES). Returns the key
// by which its end is recorded.
uint64_t started(const job_poller::Job& job);
uint64_t started_test_page(const std::string& printer, const std::string& title);

// The end of the execution begun under `key` after `attempts` print attempts; an empty
// error means printed. Unknown keys (an entry already pushed out) are ignored.
void finished(uint64_t key, int attempts, const std::string& error = "");

// The same for the newest entry of the cloud job `id` still printing: the executor's way,
// which knows the job and not the key.
void finished_job(int64_t id, int attempts, const std::string& error = "");

// Newest first.
std::vector<Entry> snapshot();

const char* outcome_text(Outcome outcome);  // "imprimiendo", "impreso", "falló"

}  // namespace job_history

#pragma once
// What the files of the unit job_poller share, and what its tests reach beside its interface:
// its logger, its hooks, its waits, the end of an execution in the in-flight set, one pass of
// the loop and one job's execution.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "modules/job_poller/job_poller_log.h"
#include "modules/job_poller/job_record.h"

namespace job_poller {
struct Hooks;
class UnreportedJournal;
}  // namespace job_poller

namespace job_poller::internal {

std::shared_ptr<const Hooks> hooks();
std::shared_ptr<UnreportedJournal> journal();
// Sleeps `seconds` multiplied by the hooks' time scale.
void sleep_nominal(double seconds);
// The end of an execution: the id leaves the in-flight set.
void release_executed(int64_t id);

// One pass of the poll loop (fetch, skip what is in flight, queue the rest); never throws.
void _poll_pass();
// The poll loop until `keep_going` answers false after a pass's sleep.
void _run_until(const std::function<bool()>& keep_going);

// Runs one job to its end and releases its id from the in-flight set on every path. Throws
// only when the inline content is not valid base64.
void _process_job(const Job& job);
// The same for a record as the cloud sends it; throws when it cannot become a job.
void _process_job(const nlohmann::json& record);

// True unless the lower-cased message text holds one of the permanent keywords.
bool _is_transient_error(const std::exception& e);

// For tests: nothing of the unit should be left over once the jobs have ended.
size_t _in_flight_count();
size_t _queued_count();   // jobs waiting in all printer queues
size_t _running_count();  // jobs taken by a worker whose handling has not ended
size_t _printer_count();  // printers with a queue and a worker

}  // namespace job_poller::internal

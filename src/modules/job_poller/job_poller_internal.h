#pragma once
// What the files of the unit job_poller share: its logger, its hooks, its waits and the end of
// an execution in the in-flight set.
#include <cstdint>
#include <memory>

#include "modules/job_poller/job_poller_log.h"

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

}  // namespace job_poller::internal

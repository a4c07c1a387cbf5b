#pragma once
#include <cstdint>

namespace job_poller {

constexpr int POLL_INTERVAL = 5;

// The poll loop; never returns.
void run_forever();

// Jobs printed successfully since the agent started.
int64_t get_jobs_printed();

}  // namespace job_poller

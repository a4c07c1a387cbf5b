#include "modules/job_poller.h"

#include <chrono>
#include <thread>

namespace job_poller {

void run_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(POLL_INTERVAL));
}

int64_t get_jobs_printed() { return 0; }

}  // namespace job_poller

#pragma once
// The logger every file of the unit job_poller writes to ("job_poller"); defined in
// job_poller.cpp.
#include "modules/logger/logger.h"

namespace job_poller::internal {

logger::Logger& log();

}  // namespace job_poller::internal

#pragma once
// The parts of job_history its tests reach beside the unit's interface.
namespace job_history::internal {

void _reset();  // tests only

}  // namespace job_history::internal

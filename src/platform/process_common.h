#pragma once
// What process_posix.cpp and process_win.cpp share (process.cpp): the checks made before a
// program starts and the texts of the errors both raise. For platform/ only.
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

// Throws std::invalid_argument when argv names no program or an argument holds a null
// character.
void require_program(const std::vector<std::string>& argv);

ProgramNotFound program_not_found(const std::string& program);

// `program` ran past `timeout` and has been stopped.
ProgramTimedOut program_timed_out(const std::string& program, std::chrono::milliseconds timeout);

}  // namespace platform

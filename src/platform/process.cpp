// The parts of running programs that do not depend on the system.
#include <stdexcept>

#include "platform/process_common.h"

namespace platform {
namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

void require_program(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) throw std::invalid_argument("Programa sin nombre");
    // The system would cut such an argument short and the program would see another one.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos)
            throw std::invalid_argument("Argumento con un carácter nulo: " +
                                        a.substr(0, a.find('\0')));
}

ProgramNotFound program_not_found(const std::string& program) {
    return ProgramNotFound("Programa no encontrado: " + program);
}

ProgramTimedOut program_timed_out(const std::string& program, std::chrono::milliseconds timeout) {
    return ProgramTimedOut("El programa '" + program + "' no terminó en " + seconds_text(timeout) +
                           " y fue detenido");
}

}  // namespace platform

#pragma once
// Socket options whose names differ between platforms.
#include <cstdint>

namespace platform {

// Keeps a listening port for this program alone: no other program may bind it beside us
// (SO_EXCLUSIVEADDRUSE on Windows; on POSIX only SO_REUSEADDR, never SO_REUSEPORT).
void listen_exclusively(intptr_t socket);

}  // namespace platform

#include <sys/socket.h>

#include "platform/sockets.h"

namespace platform {

void listen_exclusively(intptr_t socket) {
    int yes = 1;
    // Only lets the port be taken again while old connections linger in TIME_WAIT.
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace platform

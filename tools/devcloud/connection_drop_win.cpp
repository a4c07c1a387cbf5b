#include <winsock2.h>
#include <ws2tcpip.h>

#include "connection_drop.h"

namespace devcloud::detail {
namespace {

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

bool connects(SOCKET s, int local_port, int remote_port) {
    sockaddr_storage local{}, peer{};
    int length = sizeof(local);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    if (port_of(local) != local_port) return false;
    length = sizeof(peer);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return port_of(peer) == remote_port;
}

}  // namespace

bool drop_connection(int local_port, int remote_port) {
    // Windows has no list of a process's sockets; socket handles are small multiples of 4,
    // and getsockname refuses every handle that is not a socket.
    for (UINT_PTR value = 4; value < 0x40000; value += 4) {
        const auto s = static_cast<SOCKET>(value);
        if (connects(s, local_port, remote_port)) return shutdown(s, SD_BOTH) == 0;
    }
    return false;
}

}  // namespace devcloud::detail

/*
 * Finds one connected socket of this process by its two port numbers and shuts it down in both
 * directions. drop_connection takes the descriptor numbers that open_descriptors gathers and tries
 * each with connects, which asks the system for both ends of the socket and compares them through
 * port_of. The first match ends the search, and nothing is remembered between calls.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// The order of the ports matters: a client in the same process has a socket with the same two
// ports the other way round.
bool connects(int fd, int local_port, int remote_port) {
    sockaddr_storage local{}, peer{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    if (port_of(local) != local_port) return false;
    length = sizeof(peer);
    // A listening socket shares the local port but has no peer, so it is turned away here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return port_of(peer) == remote_port;
}

// The open descriptors as the system lists them; without such a list, the low range, where
// a test process keeps its few sockets.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    for (const char* dir : {"/proc/self/fd", "/dev/fd"}) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
             it.increment(error)) {
            try {
                fds.push_back(std::stoi(it->path().filename().string()));
            } catch (const std::exception&) {
            }
        }
        if (!fds.empty()) return fds;
    }
    for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
    return fds;
}

}  // namespace

bool drop_connection(int local_port, int remote_port) {
    for (int fd : open_descriptors()) {
        if (connects(fd, local_port, remote_port)) return shutdown(fd, SHUT_RDWR) == 0;
    }
    return false;
}

}  // namespace devcloud::detail

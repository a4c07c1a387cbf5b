#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sockets.h"

namespace platform {
namespace {

// A peer gone mid-reply must end the send, not the process (SIGPIPE).
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: SO_NOSIGPIPE on the socket instead
#endif

void prepare_accepted(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
}

// Milliseconds left until `deadline`, at least 0, for poll().
int millis_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, millis_until(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

void listen_exclusively(intptr_t socket) {
    int yes = 1;
    // Only lets the port be taken again while old connections linger in TIME_WAIT.
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Connection::~Connection() {
    ::close(static_cast<int>(socket_));
}

long Connection::receive(char* buffer, size_t size, Deadline deadline) {
    const int fd = static_cast<int>(socket_);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait_for(fd, POLLIN, deadline)) return -1;
    }
}

bool Connection::send_all(std::string_view data, Deadline deadline) {
    const int fd = static_cast<int>(socket_);
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), SEND_FLAGS);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(fd, POLLOUT, deadline)) return false;
    }
    return true;
}

void Connection::finish_sending() {
    ::shutdown(static_cast<int>(socket_), SHUT_WR);
}

std::unique_ptr<LoopbackListener> LoopbackListener::open(int port) {
    if (port < 0 || port > 65535) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    listen_exclusively(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LoopbackListener>(fd, ntohs(addr.sin_port));
}

LoopbackListener::~LoopbackListener() {
    ::close(static_cast<int>(socket_));
}

std::unique_ptr<Connection> LoopbackListener::accept(std::chrono::milliseconds wait) {
    const int listener = static_cast<int>(socket_);
    if (!wait_for(listener, POLLIN, std::chrono::steady_clock::now() + wait)) return nullptr;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return nullptr;
    prepare_accepted(fd);
    return std::make_unique<Connection>(fd);
}

}  // namespace platform

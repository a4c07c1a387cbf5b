#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "platform/sockets.h"

namespace platform {
namespace {

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int millis_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

bool wait_for(SOCKET s, short events, Deadline deadline) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    return WSAPoll(&p, 1, millis_until(deadline)) > 0;
}

int chunk(size_t size) {
    return static_cast<int>(std::min<size_t>(size, 1 << 30));
}

}  // namespace

void listen_exclusively(intptr_t socket) {
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

Connection::~Connection() {
    closesocket(static_cast<SOCKET>(socket_));
}

long Connection::receive(char* buffer, size_t size, Deadline deadline) {
    const SOCKET s = static_cast<SOCKET>(socket_);
    for (;;) {
        const int n = ::recv(s, buffer, chunk(size), 0);
        if (n >= 0) return n;
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        if (!wait_for(s, POLLRDNORM, deadline)) return -1;
    }
}

bool Connection::send_all(std::string_view data, Deadline deadline) {
    const SOCKET s = static_cast<SOCKET>(socket_);
    while (!data.empty()) {
        const int n = ::send(s, data.data(), chunk(data.size()), 0);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (!wait_for(s, POLLWRNORM, deadline)) return false;
    }
    return true;
}

void Connection::finish_sending() {
    ::shutdown(static_cast<SOCKET>(socket_), SD_SEND);
}

std::unique_ptr<LoopbackListener> LoopbackListener::open(int port) {
    if (port < 0 || port > 65535) return nullptr;
    start_winsock();
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return nullptr;
    listen_exclusively(static_cast<intptr_t>(s));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closesocket(s);
        return nullptr;
    }
    return std::make_unique<LoopbackListener>(static_cast<intptr_t>(s), ntohs(addr.sin_port));
}

LoopbackListener::~LoopbackListener() {
    closesocket(static_cast<SOCKET>(socket_));
}

std::unique_ptr<Connection> LoopbackListener::accept(std::chrono::milliseconds wait) {
    const SOCKET listener = static_cast<SOCKET>(socket_);
    if (!wait_for(listener, POLLRDNORM, std::chrono::steady_clock::now() + wait)) return nullptr;
    const SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return nullptr;
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    return std::make_unique<Connection>(static_cast<intptr_t>(s));
}

}  // namespace platform

#pragma once
// Loopback TCP: socket options whose names differ between platforms, and the listener and
// connections of a local service that reads each request itself under its own limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Keeps a listening port for this program alone: no other program may bind it beside us
// (SO_EXCLUSIVEADDRUSE on Windows; on POSIX only SO_REUSEADDR, never SO_REUSEPORT).
void listen_exclusively(intptr_t socket);

using Deadline = std::chrono::steady_clock::time_point;

// An accepted connection, non-blocking; closed with the object.
class Connection {
  public:
    explicit Connection(intptr_t socket) : socket_(socket) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waits for data until `deadline`, then reads what has arrived: the byte count, 0 when
    // the peer has closed, -1 on a failure or when the deadline passed first.
    long receive(char* buffer, size_t size, Deadline deadline);
    // Sends all of `data` by `deadline`; false when the peer is gone or too slow.
    bool send_all(std::string_view data, Deadline deadline);
    // Tells the peer that nothing more will be sent; reading goes on.
    void finish_sending();
    intptr_t native() const { return socket_; }

  private:
    intptr_t socket_;
};

// A TCP port on 127.0.0.1 held for this program alone (listen_exclusively).
class LoopbackListener {
  public:
    // `port` 0: any free port. Null when the port cannot be had.
    static std::unique_ptr<LoopbackListener> open(int port);
    explicit LoopbackListener(intptr_t socket, int port) : socket_(socket), port_(port) {}
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    intptr_t native() const { return socket_; }
    // The next connection, or null when none came within `wait`.
    std::unique_ptr<Connection> accept(std::chrono::milliseconds wait);

  private:
    intptr_t socket_;
    int port_;
};

// The IP address of a socket address (IPv4 or IPv6) as its bytes, 4 or 16 of them; empty for
// any other family or a length too short for it.
std::string ip_address_bytes(const void* socket_address, size_t length);

// The bytes of an address written as text ("127.0.0.1", "::1"); empty when it is none.
std::string ip_address_from_text(const std::string& text);

// The usual text of an address given as 4 or 16 bytes ("127.0.0.1", "::1").
std::string ip_address_text(std::string_view bytes);

}  // namespace platform

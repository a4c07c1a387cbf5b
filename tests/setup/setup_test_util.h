#pragma once
// Small helpers of the setup tests: a free loopback port, requests with any headers, and raw
// connections that send exactly the bytes a test gives.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>
#include <string>

namespace setuptest {

// A port nothing listens on right now. Taken below the kernel's ephemeral range (32768 and
// up on Linux), so that no outgoing connection of a parallel test grabs it before use.
inline int free_port() {
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = std::uniform_int_distribution<int>(20000, 32000)(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port");
}

struct Reply {
    int status = 0;  // 0: no reply at all
    std::string body;
    std::string content_type;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline Reply send(int port, const std::string& method, const std::string& path,
                  const httplib::Headers& headers = {}, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    auto res = client.send(req);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
}

inline Reply post_json(int port, const std::string& path, const std::string& body) {
    return send(port, "POST", path, {{"Content-Type", "application/json"}}, body);
}

// A connection to 127.0.0.1:port that sends and reads raw bytes.
class RawConnection {
  public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the server has closed or reset the connection.
    bool send(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The server has answered or closed: there is something to read, or nothing ever will be.
    bool answered_or_closed() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Everything the server sends until it closes, or until `wait` has passed.
    std::string read_all(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        std::string out;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
};

// The status of the first reply in `response` ("HTTP/1.1 200 OK..."), 0 when there is none.
inline int status_of(const std::string& response) {
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
    return std::atoi(response.substr(9, 3).c_str());
}

// The body after the last head in `response`.
inline std::string body_of(const std::string& response) {
    const size_t at = response.rfind("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// Sends `request` on a connection of its own and returns all of the reply.
inline std::string exchange(int port, const std::string& request) {
    RawConnection c(port);
    c.send(request);
    return c.read_all();
}

}  // namespace setuptest

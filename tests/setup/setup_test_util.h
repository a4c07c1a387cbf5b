#pragma once
// Small helpers of the setup tests: a free loopback port and requests with any headers.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace setuptest

// The time-outs of one HTTP request against a loopback server that answers as slowly as it
// is told: silence, a byte now and then, or gaps just short of the time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One connection at a time: reads the request (headers and a Content-Length body), sends
// `head` at once, then `body` one byte every `gap`, then closes. Stopping wakes every wait.
class DripServer {
  public:
    DripServer(std::string head, std::string body, std::chrono::milliseconds gap)
        : head_(std::move(head)), body_(std::move(body)), gap_(gap) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("drip server: no socket");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DripServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }

  private:
    // Waits for `fd` to be readable, at most `d`, waking for a stop; false on a stop.
    bool wait_readable(int fd, std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
            if (Clock::now() >= end) return false;
        }
        return false;
    }
    bool pause(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        while (!stop_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
        return !stop_;
    }
    void serve() {
        while (!stop_) {
            if (!wait_readable(listener_, 1h)) return;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }
    void answer(int fd) {
        std::string request;
        char buf[4096];
        size_t header_end = std::string::npos, need = 0;
        while (header_end == std::string::npos || request.size() < need) {
            if (!wait_readable(fd, 30s)) return;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
            if (header_end == std::string::npos &&
                (header_end = request.find("\r\n\r\n")) != std::string::npos) {
                need = header_end + 4;
                const auto cl = request.find("Content-Length: ");
                if (cl != std::string::npos && cl < header_end)
                    need += std::stoul(request.substr(cl + 16));
            }
        }
        ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
        for (char c : body_) {
            if (!pause(gap_) || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        }
        if (body_.empty()) wait_readable(fd, 1h);  // silence until the client gives up
    }

    std::string head_, body_;
    std::chrono::milliseconds gap_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string head_for(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Outcome {
    std::string error;  // "" when the request succeeded
    net::HttpError::Kind kind = net::HttpError::Kind::other;
    std::string body;
    std::chrono::milliseconds elapsed{};
};

Outcome timed(net::Request request) {
    Outcome o;
    const auto start = Clock::now();
    try {
        o.body = net::perform(request).body;
    } catch (const net::HttpError& e) {
        o.error = e.what();
        o.kind = e.kind();
    }
    o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return o;
}

TEST(HttpTimeouts, ServerThatDripsIsStoppedAtTheOverallLimit) {
    // A byte every 200 ms never leaves a gap of a second, and would take 60 s in all.
    DripServer server(head_for(300), std::string(300, 'x'), 200ms);
    const struct {
        long total_seconds;
        std::string limit;
    } cases[] = {{3, "3 s"}, {0, "4 s"}};  // 0: four times the time-out
    for (const auto& c : cases) {
        net::Request request;
        request.url = server.url();
        request.timeout_seconds = 1;
        request.total_seconds = c.total_seconds;
        const Outcome o = timed(request);
        EXPECT_EQ(o.error, "Tiempo de espera agotado: la petición no terminó en " + c.limit +
                               " (GET " + server.url() + ")");
        EXPECT_EQ(o.kind, net::HttpError::Kind::timeout);
        EXPECT_GE(o.elapsed, std::chrono::seconds(std::stoi(c.limit)));
        EXPECT_LT(o.elapsed, 20s);
    }
}

// A caller's own bound (what is left of a job's time on its printer) ends the request even
// while the server keeps every gap short and the overall limit is far away.
TEST(HttpTimeouts, TheCallersDeadlineStopsADripBeforeTheRequestsOwnLimits) {
    DripServer server(head_for(300), std::string(300, 'x'), 200ms);
    for (const auto left : {1000ms, -1000ms}) {
        SCOPED_TRACE(left.count());
        net::Request request;
        request.url = server.url();
        request.timeout_seconds = 30;
        request.total_seconds = 300;
        request.deadline = Clock::now() + left;
        const Outcome o = timed(request);
        EXPECT_EQ(o.error,
                  "Tiempo de espera agotado: la petición no terminó en el plazo que "
                  "tenía (GET " +
                      server.url() + ")");
        EXPECT_EQ(o.kind, net::HttpError::Kind::timeout);
        EXPECT_GE(o.elapsed, std::max(left, 0ms));
        EXPECT_LT(o.elapsed, 20s);
    }
}

TEST(HttpTimeouts, SilenceEndsTheRequestAfterTheTimeoutWithOrWithoutABody) {
    const struct {
        std::string what, head, method;
        std::optional<std::string> body;
    } cases[] = {
        {"no reply at all", "", "GET", std::nullopt},
        {"no reply to a body", "", "PUT", std::string(2000, '{')},
        {"status line, then nothing", "HTTP/1.1 200 OK\r\n", "POST", std::string("{}")},
        {"headers, then no body", head_for(10), "GET", std::nullopt},
    };
    for (const auto& c : cases) {
        DripServer server(c.head, "", 0ms);
        net::Request request;
        request.method = c.method;
        request.url = server.url();
        request.headers = {"Content-Type: application/json"};
        request.body = c.body;
        request.timeout_seconds = 3;
        const Outcome o = timed(request);
        EXPECT_EQ(o.error, "Tiempo de espera agotado: ningún dato en 3 s (" + c.method + " " +
                               server.url() + ")")
            << c.what;
        EXPECT_EQ(o.kind, net::HttpError::Kind::timeout) << c.what;
        EXPECT_GE(o.elapsed, 3s) << c.what;
        // Well short of the overall limit (12 s), which a silent server must not reach.
        EXPECT_LT(o.elapsed, 8s) << c.what;
    }
}

TEST(HttpTimeouts, GapsShorterThanTheTimeoutAreWaitedFor) {
    DripServer server(head_for(5), "hello", 600ms);
    net::Request request;
    request.url = server.url();
    request.timeout_seconds = 1;
    request.total_seconds = 60;
    const Outcome o = timed(request);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.body, "hello");
}

}  // namespace

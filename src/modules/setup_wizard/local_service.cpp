// The loopback web service behind the setup wizard and the status page.
#include "modules/setup_wizard/local_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "modules/logger/logger.h"
#include "platform/sockets.h"
#include "util/text.h"

namespace local_service {
namespace {

using httplib::Server;

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("local_service");
    return l;
}

// Enough that stalled connections, each cut off by the read time, leave room for the page.
constexpr size_t MAX_CONNECTIONS = 32;
// When every place is taken, a connection still in its request head this long gives its
// place to a newcomer: a head that dribbles in holds a place for nothing. One that has its
// head (and waits to send its body, or for its reply) is never given up this way.
constexpr std::chrono::seconds SLOW_HEAD_TIME{1};
// How often a connection reading its request looks whether its place was given away.
constexpr std::chrono::milliseconds GIVEN_UP_CHECK{50};
constexpr std::chrono::milliseconds WAIT_SLACK{20};
// Connections given up still end their own thread; the threads stay bounded all the same.
constexpr size_t MAX_THREADS = 2 * MAX_CONNECTIONS;
// Each write of a reply; the replies are small enough to fit the socket's buffer at once.
constexpr std::chrono::seconds WRITE_TIME{10};
// After a reply, what the client still sends is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the reply.
constexpr std::chrono::seconds LINGER_TIME{1};
constexpr size_t LINGER_BYTES = 4 * 1024 * 1024;

platform::Deadline from_now(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

// Gives the library a request that the guard has read whole; its reply goes to the client.
class GuardedStream : public httplib::Stream {
  public:
    GuardedStream(std::string request, platform::Connection& connection, int local_port)
        : in_(std::move(request)), connection_(connection), local_port_(local_port) {}

    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return !failed_; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, in_.size() - pos_);
        in_.copy(ptr, n, pos_);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (failed_ || !connection_.send_all({ptr, size}, from_now(WRITE_TIME))) {
            failed_ = true;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = local_port_;
    }
    socket_t socket() const override { return static_cast<socket_t>(connection_.native()); }

  private:
    std::string in_;
    size_t pos_ = 0;
    platform::Connection& connection_;
    int local_port_;
    bool failed_ = false;
};

// The library's routing and replies, fed one request at a time by the guard.
class Dispatcher : public Server {
  public:
    // The library stops streaming a reply once its own listening socket is gone; it has
    // none here, so it is shown the guard's.
    void serving_on(intptr_t socket) { svr_sock_ = static_cast<socket_t>(socket); }
    void answer(httplib::Stream& stream) {
        bool closed = false;
        process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
    }
};

void linger(platform::Connection& connection) {
    connection.finish_sending();
    const auto deadline = from_now(LINGER_TIME);
    char sink[4096];
    for (size_t total = 0; total < LINGER_BYTES;) {
        const long n = connection.receive(sink, sizeof sink, deadline);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
}

using Clock = std::chrono::steady_clock;

// What the acceptor knows of one connection.
struct Place {
    enum Phase { in_head, past_head, given_up };
    const Clock::time_point accepted = Clock::now();
    std::atomic<Phase> phase{in_head};
    std::atomic<bool> finished{false};

    // The head has come whole, unless the place was given up first.
    void head_read() {
        Phase p = in_head;
        phase.compare_exchange_strong(p, past_head);
    }
    // False when the head came whole first.
    bool give_up() {
        Phase p = in_head;
        return phase.compare_exchange_strong(p, given_up);
    }
    bool is_given_up() const { return phase == given_up; }
};

struct Worker {
    std::thread thread;
    std::shared_ptr<Place> place;
};

// Reads as Connection::receive until `deadline`, but gives up within GIVEN_UP_CHECK once the
// place is given up.
long receive_in_place(platform::Connection& connection, const Place& place, char* buffer,
                      size_t size, platform::Deadline deadline) {
    for (;;) {
        const auto now = Clock::now();
        if (place.is_given_up() || now >= deadline) return -1;
        const auto until = std::min(deadline, now + GIVEN_UP_CHECK);
        const long n = connection.receive(buffer, size, until);
        // -1 well before `until` is a failure; near it, the wait ran out (waits are rounded
        // to whole milliseconds, or to the system's timer tick).
        if (n >= 0 || Clock::now() + WAIT_SLACK < until) return n;
    }
}

// The connection that has been in its head the longest, past SLOW_HEAD_TIME; null if none.
Place* slowest_head(const std::list<Worker>& workers) {
    Place* slowest = nullptr;
    const auto limit = Clock::now() - SLOW_HEAD_TIME;
    for (const Worker& w : workers) {
        Place& p = *w.place;
        if (p.phase != Place::in_head || p.finished || p.accepted > limit) continue;
        if (!slowest || p.accepted < slowest->accepted) slowest = &p;
    }
    return slowest;
}

size_t places_taken(const std::list<Worker>& workers) {
    return static_cast<size_t>(std::count_if(
        workers.begin(), workers.end(), [](const Worker& w) { return !w.place->is_given_up(); }));
}

void join_finished(std::list<Worker>& workers) {
    workers.remove_if([](Worker& w) {
        if (!w.place->finished) return false;
        w.thread.join();
        return true;
    });
}

}  // namespace

struct LocalService::Impl {
    RequestLimits limits;
    Dispatcher server;
    std::vector<Check> checks;
    std::unique_ptr<platform::LoopbackListener> listener;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    int port = 0;

    void serve_connection(platform::Connection& connection, Place& place) {
        const auto deadline = from_now(limits.read_time);
        const auto receive = [&](char* buffer, size_t size) {
            return receive_in_place(connection, place, buffer, size, deadline);
        };
        const auto send_continue = [&] {
            connection.send_all("HTTP/1.1 100 Continue\r\n\r\n", from_now(WRITE_TIME));
        };
        setup_wizard::internal::GuardedRequest request = setup_wizard::internal::read_request(
            receive, limits, send_continue, [&] { place.head_read(); });
        if (request.status < 0) return;
        if (request.status > 0) {
            connection.send_all(
                setup_wizard::internal::refusal_response(request.status, request.error),
                from_now(WRITE_TIME));
        } else {
            GuardedStream stream(std::move(request.request), connection, port);
            server.answer(stream);
        }
        // A client cut off for its slow head gets its refusal, not a second of our time.
        if (!place.is_given_up()) linger(connection);
    }

    void start_worker(std::list<Worker>& workers, std::unique_ptr<platform::Connection> c) {
        auto place = std::make_shared<Place>();
        try {
            std::thread t([this, c = std::move(c), place]() mutable {
                serve_connection(*c, *place);
                c.reset();
                place->finished = true;
            });
            workers.push_back({std::move(t), place});
        } catch (const std::system_error&) {
            // No thread for it: the connection is closed unanswered.
        }
    }

    // One thread per connection, at most MAX_CONNECTIONS places at once. A newcomer beyond
    // that takes the place of the slowest head past SLOW_HEAD_TIME, else it waits.
    void accept_loop() {
        std::list<Worker> workers;
        std::unique_ptr<platform::Connection> newcomer;
        const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
        while (!stopping) {
            join_finished(workers);
            const bool full = places_taken(workers) >= MAX_CONNECTIONS;
            if (workers.size() >= MAX_THREADS) {
                pause();
            } else if (!newcomer) {
                if (full && !slowest_head(workers))
                    pause();
                else
                    newcomer = listener->accept(std::chrono::milliseconds(100));
            } else if (!full) {
                start_worker(workers, std::move(newcomer));
            } else if (Place* slowest = slowest_head(workers); slowest && slowest->give_up()) {
                log()->debug(
                    "Servicio local lleno: se corta la conexión que más tarda en enviar su "
                    "cabecera y entra una nueva");
                start_worker(workers, std::move(newcomer));
            } else {
                pause();
            }
        }
        for (auto& w : workers) w.thread.join();
    }

    void install_handlers() {
        server.set_payload_max_length(limits.max_body_bytes);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            for (const Check& check : checks)
                if (check(req, res) == Server::HandlerResponse::Handled)
                    return Server::HandlerResponse::Handled;
            return Server::HandlerResponse::Unhandled;
        });
        server.set_error_handler(
            Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) return Server::HandlerResponse::Unhandled;
                send_error(res, res.status, status_text(res.status));
                return Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                        std::exception_ptr ep) {
            std::string what = "error desconocido";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log()->error("Error del servicio local en {}: {}", util::sanitize_utf8(req.path), what);
            send_error(res, 500, "Error interno: " + what);
        });
    }
};

LocalService::LocalService(RequestLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->install_handlers();
}

LocalService::~LocalService() {
    stop();
}

httplib::Server& LocalService::routes() {
    return impl_->server;
}

void LocalService::add_check(Check check) {
    impl_->checks.push_back(std::move(check));
}

bool LocalService::listen(int port) {
    impl_->port = port;
    impl_->listener = platform::LoopbackListener::open(port);
    if (!impl_->listener) return false;
    impl_->port = impl_->listener->port();
    impl_->server.serving_on(impl_->listener->native());
    return true;
}

void LocalService::serve() {
    if (!impl_->listener || impl_->acceptor.joinable()) return;
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

void LocalService::stop() {
    if (!impl_->acceptor.joinable()) return;
    impl_->stopping = true;
    impl_->acceptor.join();
}

int LocalService::port() const {
    return impl_->port;
}

bool LocalService::own_host(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string h = util::utf8_to_lower(req.get_header_value("Host"));
    const std::string p = ":" + std::to_string(impl_->port);
    if (h == "localhost" + p || h == "127.0.0.1" + p) return true;
    return impl_->port == 80 && (h == "localhost" || h == "127.0.0.1");
}

bool LocalService::own_origin(const std::string& origin) const {
    const std::string o = util::utf8_to_lower(origin);
    const std::string p = impl_->port == 80 ? "" : ":" + std::to_string(impl_->port);
    return o == "http://localhost" + p || o == "http://127.0.0.1" + p;
}

void send_error(httplib::Response& res, int status, const std::string& text) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = util::sanitize_utf8(text);
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

std::string status_text(int status) {
    switch (status) {
        case 400:
            return "Solicitud inválida.";
        case 403:
            return "Solicitud rechazada.";
        case 404:
            return "No encontrado.";
        case 405:
            return "Método no permitido.";
        case 413:
            return "La solicitud es demasiado grande.";
        default:
            return "Error " + std::to_string(status) + " del servicio local del agente.";
    }
}

}  // namespace local_service

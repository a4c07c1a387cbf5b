// The local setup service: serves the setup page on 127.0.0.1, logs in to the cloud on the
// user's behalf, writes the settings file, registers the printers and keeps the setup-done
// signal.
#include "modules/setup_wizard_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "modules/api_client.h"
#include "modules/logger.h"
#include "modules/printer_discovery.h"
#include "modules/setup_wizard.h"
#include "modules/setup_wizard_cloud.h"
#include "modules/setup_wizard_guard.h"
#include "net/http.h"
#include "platform/sockets.h"
#include "util/text.h"

namespace setup_wizard {
namespace {

using httplib::Server;

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("setup_wizard");
    return l;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The error's text and, one per line, where it arose and what caused it.
std::string trace_report(const std::exception& e, const std::string& where) {
    std::string report = e.what();
    report += "\n    en /setup/connect: " + where;
    const std::exception* current = &e;
    for (int depth = 0; depth < 8 && current; ++depth) {
        const std::exception* next = nullptr;
        try {
            std::rethrow_if_nested(*current);
        } catch (const std::exception& cause) {
            report += "\n    causado por: ";
            report += cause.what();
            next = &cause;
        } catch (...) {
        }
        current = next;
    }
    return report;
}

struct Reply {
    int status = 200;
    ojson body;
};

Reply error_reply(int status, const std::string& text) {
    ojson body = ojson::object();
    body["error"] = text;
    return {status, std::move(body)};
}

void send_json(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(detail::json_text(reply.body), "application/json; charset=utf-8");
}

std::string default_status_text(int status) {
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
            return "Error " + std::to_string(status) + " del asistente de configuración.";
    }
}

const char* const SETUP_OVER =
    "La configuración ya terminó; reinicia el agente para configurarlo de nuevo.";

class DoneSignal {
  public:
    void set() {
        {
            std::lock_guard lock(mu_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mu_);
        return set_;
    }
    // Runs `write` unless the signal is set, and keeps it from being set meanwhile: a setup
    // that has ended is never written over.
    template <class F>
    bool unless_set(F&& write) {
        std::lock_guard lock(mu_);
        if (set_) return false;
        write();
        return true;
    }
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return set_; });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Enough that stalled connections, each cut off by the read time, leave room for the page.
constexpr size_t MAX_CONNECTIONS = 32;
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

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

struct SetupService::Impl {
    Config config;
    std::string page;
    Dispatcher server;
    std::unique_ptr<platform::LoopbackListener> listener;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    int port = 0;
    DoneSignal done;

    bool own_host(const std::string& host) const {
        const std::string h = util::utf8_to_lower(host);
        const std::string p = ":" + std::to_string(port);
        if (h == "localhost" + p || h == "127.0.0.1" + p) return true;
        return port == 80 && (h == "localhost" || h == "127.0.0.1");
    }

    bool own_origin(const std::string& origin) const {
        const std::string o = util::utf8_to_lower(origin);
        const std::string p = port == 80 ? "" : ":" + std::to_string(port);
        return o == "http://localhost" + p || o == "http://127.0.0.1" + p;
    }

    // Refuses what does not come from the page of this service: other host names (a page
    // reached through DNS rebinding) and posts from other origins (another site's form).
    Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) const {
        const bool host_ok =
            req.get_header_value_count("Host") == 1 && own_host(req.get_header_value("Host"));
        const bool origin_ok = req.method != "POST" || !req.has_header("Origin") ||
                               (req.get_header_value_count("Origin") == 1 &&
                                own_origin(req.get_header_value("Origin")));
        // A link or an image on another page must not end a setup that waits for its user.
        const std::string fetch_site = util::utf8_to_lower(req.get_header_value("Sec-Fetch-Site"));
        const bool site_ok =
            req.path != "/setup/done" || (fetch_site != "cross-site" && fetch_site != "same-site");
        if (!host_ok || !origin_ok || !site_ok) {
            send_json(res, error_reply(403,
                                       "Solicitud rechazada: el asistente de configuración solo "
                                       "atiende a su propia página en http://localhost:" +
                                           std::to_string(port) + "/setup."));
            return Server::HandlerResponse::Handled;
        }
        const char* allowed = nullptr;
        if (req.path == "/setup" || req.path == "/setup/done")
            allowed = "GET";
        else if (req.path == "/setup/connect" || req.path == "/setup/finish")
            allowed = "POST";
        const bool method_ok = !allowed || req.method == allowed ||
                               (req.method == "HEAD" && std::string_view(allowed) == "GET");
        if (!method_ok) {
            res.set_header("Allow", allowed);
            send_json(res, error_reply(405, default_status_text(405)));
            return Server::HandlerResponse::Handled;
        }
        return Server::HandlerResponse::Unhandled;
    }

    Reply connect(const httplib::Request& req) {
        detail::ConnectRequest input;
        try {
            input = detail::read_connect_request(req.get_header_value("Content-Type"), req.body);
        } catch (const detail::BadRequest& e) {
            return error_reply(400, e.what());
        }
        // Whatever the cloud or the platform says back, the password never leaves in it.
        const auto scrub = [&](std::string_view text) {
            return util::mask_secret(text, input.password);
        };
        // The running agent keeps the settings it loaded when the run ended: a new log-in now
        // would leave it with a stale token and the cloud with an unused agent.
        if (done.is_set()) return error_reply(409, SETUP_OVER);
        const std::string& api_url = config.api_url;
        const ComputerIdentity& id = config.identity;
        std::string stage = "inicio de sesión en " + api_url;
        try {
            ojson login = ojson::object();
            login["email"] = input.email;
            login["password"] = input.password;
            login["hostname"] = id.host_name;
            login["os"] = id.os;
            login["name"] = input.agent_name.empty() ? id.host_name : input.agent_name;

            net::Response res;
            try {
                res = api_client::agent_login(api_url, login);
            } catch (const net::HttpError& e) {
                if (e.kind() != net::HttpError::Kind::unreachable) throw;
                const std::string error = scrub(e.what());
                log()->error("Setup connection error: {}", error);
                return error_reply(
                    503, "No se pudo conectar a " + api_url + ". ¿Hay internet? (" + error + ")");
            }

            stage = "lectura de la respuesta del inicio de sesión";
            const detail::LoginReply checked = detail::read_login_reply(res.status, res.body);
            if (!checked.json) {
                log()->error("Servidor devolvió HTTP {} sin JSON: {}", res.status,
                             scrub(util::sanitize_utf8(util::utf8_prefix(res.body, 500))));
                const std::string snippet =
                    replace_all(scrub(util::utf8_prefix(res.body, 300)), "<", "&lt;");
                return error_reply(502, "El servidor respondió HTTP " + std::to_string(res.status) +
                                            " (no JSON). Revisa que el servidor esté bien "
                                            "configurado. Fragmento: " +
                                            snippet);
            }
            if (checked.refusal)
                return error_reply(static_cast<int>(res.status), scrub(*checked.refusal));
            const ojson& reply = checked.reply;

            stage = "escritura del archivo .env";
            if (!done.unless_set([&] {
                    _write_env(api_url, checked.token, checked.agent_name, checked.api_key,
                               checked.account_name, port);
                }))
                return error_reply(409, SETUP_OVER);

            stage = "lista de impresoras locales";
            const auto printers = config.list_printers ? config.list_printers()
                                                       : printer_discovery::get_local_printers();

            stage = "sincronización de impresoras";
            ojson synced = _sync_printers_setup(api_url, checked.token, printers);

            stage = "respuesta a la página";
            ojson out = ojson::object();
            out["agent"] = reply["agent"];
            out["account"] = reply["account"];
            out["plan"] = detail::required_object(reply, "plan");
            out["printers"] = std::move(synced);
            return {200, std::move(out)};
        } catch (const std::exception& e) {
            log()->error("Setup connect error: {}", scrub(trace_report(e, stage)));
            return error_reply(500, "Error interno: " + scrub(e.what()));
        }
    }

    // The signal may let the agent end at once (no token after the setup): it is set only
    // once the reply has been handed to the connection, so the page still gets its answer.
    void reply_then_signal(httplib::Response& res, std::string body, const char* content_type) {
        auto text = std::make_shared<const std::string>(std::move(body));
        res.status = 200;
        res.set_content_provider(
            text->size(), content_type,
            [text](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(text->data() + offset, length);
            },
            [this](bool) { done.set(); });
    }

    void serve_connection(platform::Connection& connection) {
        const auto deadline = from_now(config.request_limits.read_time);
        const auto receive = [&](char* buffer, size_t size) {
            return connection.receive(buffer, size, deadline);
        };
        const auto send_continue = [&] {
            connection.send_all("HTTP/1.1 100 Continue\r\n\r\n", from_now(WRITE_TIME));
        };
        detail::GuardedRequest request =
            detail::read_request(receive, config.request_limits, send_continue);
        if (request.status < 0) return;
        if (request.status > 0) {
            connection.send_all(detail::refusal_response(request.status, request.error),
                                from_now(WRITE_TIME));
        } else {
            GuardedStream stream(std::move(request.request), connection, port);
            server.answer(stream);
        }
        linger(connection);
    }

    // One thread per connection, at most MAX_CONNECTIONS at once; beyond that new ones wait
    // in the listen queue until one ends.
    void accept_loop() {
        std::list<Worker> workers;
        while (!stopping) {
            workers.remove_if([](Worker& w) {
                if (!*w.finished) return false;
                w.thread.join();
                return true;
            });
            if (workers.size() >= MAX_CONNECTIONS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            auto connection = listener->accept(std::chrono::milliseconds(100));
            if (!connection) continue;
            auto finished = std::make_shared<std::atomic<bool>>(false);
            try {
                std::thread t([this, c = std::move(connection), finished]() mutable {
                    serve_connection(*c);
                    c.reset();
                    *finished = true;
                });
                workers.push_back({std::move(t), finished});
            } catch (const std::system_error&) {
                // No thread for it: the connection is closed unanswered.
            }
        }
        for (auto& w : workers) w.thread.join();
    }

    void routes() {
        server.set_payload_max_length(config.request_limits.max_body_bytes);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return guard(req, res);
        });
        server.set_error_handler(
            Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty()) return Server::HandlerResponse::Unhandled;
                send_json(res, error_reply(res.status, default_status_text(res.status)));
                return Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "error desconocido";
                try {
                    if (ep) std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                log()->error("Setup service error: {}", what);
                send_json(res, error_reply(500, "Error interno: " + what));
            });

        server.Get("/setup", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy", PAGE_POLICY);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_content(done.is_set() ? std::string(CONFIGURED_PAGE) : page,
                            "text/html; charset=utf-8");
        });
        server.Post("/setup/connect", [this](const httplib::Request& req, httplib::Response& res) {
            send_json(res, connect(req));
        });
        server.Get("/setup/done", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            reply_then_signal(res, DONE_PAGE, "text/html; charset=utf-8");
        });
        server.Post("/setup/finish", [this](const httplib::Request&, httplib::Response& res) {
            ojson ok = ojson::object();
            ok["ok"] = true;
            res.set_header("Cache-Control", "no-store");
            reply_then_signal(res, detail::json_text(ok), "application/json; charset=utf-8");
        });
    }
};

SetupService::SetupService(Config config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->page =
        _page_text(impl_->config.page_template, impl_->config.identity, impl_->config.api_url);
    impl_->port = impl_->config.port;
    impl_->routes();
}

SetupService::~SetupService() {
    stop();
}

bool SetupService::listen() {
    impl_->listener = platform::LoopbackListener::open(impl_->config.port);
    if (!impl_->listener) return false;
    impl_->port = impl_->listener->port();
    impl_->server.serving_on(impl_->listener->native());
    return true;
}

void SetupService::serve() {
    if (!impl_->listener || impl_->acceptor.joinable()) return;
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

void SetupService::stop() {
    if (!impl_->acceptor.joinable()) return;
    impl_->stopping = true;
    impl_->acceptor.join();
}

int SetupService::port() const {
    return impl_->port;
}

bool SetupService::done() const {
    return impl_->done.is_set();
}

bool SetupService::wait_done(std::chrono::milliseconds timeout) {
    return impl_->done.wait_for(timeout);
}

}  // namespace setup_wizard

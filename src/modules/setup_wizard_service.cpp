// The local setup service: serves the setup page on 127.0.0.1, logs in to the cloud on the
// user's behalf, writes the settings file, registers the printers and keeps the setup-done
// signal.
#include "modules/setup_wizard_service.h"

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "modules/api_client.h"
#include "modules/logger.h"
#include "modules/printer_discovery.h"
#include "modules/setup_wizard.h"
#include "modules/setup_wizard_cloud.h"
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

// The page sends a few short texts; anything near this size is not the page talking.
constexpr size_t MAX_REQUEST_BYTES = 64 * 1024;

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

// The port must be this service's alone. The library's default lets another program share
// it (SO_REUSEPORT), which would hand it half the connections and the passwords with them.
void listen_exclusively(socket_t sock) {
    platform::listen_exclusively(static_cast<intptr_t>(sock));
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

}  // namespace

struct SetupService::Impl {
    Config config;
    std::string page;
    Server server;
    std::thread thread;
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
        if (!host_ok || !origin_ok) {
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
            const ojson reply = ojson::parse(res.body, nullptr, false);
            if (reply.is_discarded()) {
                log()->error("Servidor devolvió HTTP {} sin JSON: {}", res.status,
                             scrub(util::sanitize_utf8(util::utf8_prefix(res.body, 500))));
                const std::string snippet =
                    replace_all(scrub(util::utf8_prefix(res.body, 300)), "<", "&lt;");
                return error_reply(502, "El servidor respondió HTTP " + std::to_string(res.status) +
                                            " (no JSON). Revisa que el servidor esté bien "
                                            "configurado. Fragmento: " +
                                            snippet);
            }
            if (res.status != 200)
                return error_reply(static_cast<int>(res.status),
                                   scrub(detail::refusal_text(reply, res.status)));

            // All four are read before anything is written: a reply lacking one writes nothing.
            const std::string token =
                detail::required_text(reply, "agent", "token", /*allow_empty=*/false);
            const std::string agent_name = detail::required_text(reply, "agent", "name");
            const std::string api_key = detail::required_text(reply, "account", "api_key");
            const std::string account_name = detail::required_text(reply, "account", "name");

            stage = "escritura del archivo .env";
            if (!done.unless_set(
                    [&] { _write_env(api_url, token, agent_name, api_key, account_name, port); }))
                return error_reply(409, SETUP_OVER);

            stage = "lista de impresoras locales";
            const auto printers = config.list_printers ? config.list_printers()
                                                       : printer_discovery::get_local_printers();

            stage = "sincronización de impresoras";
            ojson synced = _sync_printers_setup(api_url, token, printers);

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

    void routes() {
        server.set_socket_options(listen_exclusively);
        server.set_payload_max_length(MAX_REQUEST_BYTES);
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
    const int wanted = impl_->config.port;
    if (wanted == 0) {
        const int got = impl_->server.bind_to_any_port("127.0.0.1");
        if (got <= 0) return false;
        impl_->port = got;
        return true;
    }
    if (wanted < 1 || wanted > 65535) return false;
    return impl_->server.bind_to_port("127.0.0.1", wanted);
}

void SetupService::serve() {
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
    // stop() only reaches a server that has begun to accept.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SetupService::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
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

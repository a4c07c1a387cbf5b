// The local setup service: serves the setup page on 127.0.0.1, logs in to the cloud on the
// user's behalf, writes the settings file, registers the printers and keeps the setup-done
// signal.
#include "modules/setup_wizard/setup_wizard_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "config/base_dir.h"
#include "config/env_file.h"
#include "modules/api_client/api_client.h"
#include "modules/logger/logger.h"
#include "modules/printer_discovery/printer_discovery.h"
#include "modules/setup_wizard/local_service.h"
#include "modules/setup_wizard/setup_wizard_cloud.h"
#include "modules/setup_wizard/setup_wizard_guard.h"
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

// Replaces the settings file. The lock keeps overlapping setup connections from racing their
// replacements (and their log lines) against each other.
void save_settings(const config::AgentSettings& settings) {
    static std::mutex write_lock;
    std::lock_guard lock(write_lock);
    const auto path = config::env_path();
    config::write_env_file(path, settings);
    log()->info(".env guardado en {}", util::path_utf8(path));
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
    res.set_content(internal::json_text(reply.body), "application/json; charset=utf-8");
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
    std::unique_ptr<local_service::LocalService> service;
    DoneSignal done;

    // Refuses what does not come from the page of this service: other host names (a page
    // reached through DNS rebinding) and posts from other origins (another site's form).
    Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) const {
        const bool host_ok = service->own_host(req);
        const bool origin_ok = req.method != "POST" || !req.has_header("Origin") ||
                               (req.get_header_value_count("Origin") == 1 &&
                                service->own_origin(req.get_header_value("Origin")));
        // A link or an image on another page must not end a setup that waits for its user.
        const std::string fetch_site = util::utf8_to_lower(req.get_header_value("Sec-Fetch-Site"));
        const bool site_ok =
            req.path != "/setup/done" || (fetch_site != "cross-site" && fetch_site != "same-site");
        if (!host_ok || !origin_ok || !site_ok) {
            send_json(res, error_reply(403,
                                       "Solicitud rechazada: el asistente de configuración solo "
                                       "atiende a su propia página en http://localhost:" +
                                           std::to_string(service->port()) + "/setup."));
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
            local_service::send_error(res, 405, local_service::status_text(405));
            return Server::HandlerResponse::Handled;
        }
        // The agent's page lives at "/" once the setup has ended; until then it leads there.
        if (req.path == "/" && !done.is_set() && (req.method == "GET" || req.method == "HEAD")) {
            res.set_redirect("/setup", 303);
            res.set_header("Cache-Control", "no-store");
            return Server::HandlerResponse::Handled;
        }
        return Server::HandlerResponse::Unhandled;
    }

    Reply connect(const httplib::Request& req) {
        internal::ConnectRequest input;
        try {
            input = internal::read_connect_request(req.get_header_value("Content-Type"), req.body);
        } catch (const internal::BadRequest& e) {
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
            const internal::LoginReply checked = internal::read_login_reply(res.status, res.body);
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
                    save_settings({api_url, checked.token, checked.agent_name, checked.api_key,
                                   checked.account_name, service->port()});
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
            out["plan"] = internal::required_object(reply, "plan");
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
        service->add_check([this](const httplib::Request& req, httplib::Response& res) {
            return guard(req, res);
        });
        Server& server = service->routes();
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
            reply_then_signal(res, internal::json_text(ok), "application/json; charset=utf-8");
        });
    }
};

SetupService::SetupService(Config config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->page =
        _page_text(impl_->config.page_template, impl_->config.identity, impl_->config.api_url);
    impl_->service = std::make_unique<local_service::LocalService>(impl_->config.request_limits);
    impl_->routes();
    if (impl_->config.more_routes) impl_->config.more_routes(*impl_->service);
}

SetupService::~SetupService() {
    stop();
}

bool SetupService::listen() {
    return impl_->service->listen(impl_->config.port);
}

void SetupService::serve() {
    impl_->service->serve();
}

void SetupService::stop() {
    impl_->service->stop();
}

int SetupService::port() const {
    return impl_->service->port();
}

bool SetupService::done() const {
    return impl_->done.is_set();
}

bool SetupService::wait_done(std::chrono::milliseconds timeout) {
    return impl_->done.wait_for(timeout);
}

}  // namespace setup_wizard

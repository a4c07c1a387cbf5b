// The local setup service: serves the setup page on 127.0.0.1, logs in to the cloud on the
// user's behalf, writes the settings file, registers the printers and waits for the page to
// report the setup finished.
#include "modules/setup_wizard_service.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "modules/api_client.h"
#include "modules/logger.h"
#include "modules/printer_discovery.h"
#include "modules/setup_wizard.h"
#include "net/http.h"
#include "platform/browser.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "util/exit.h"
#include "util/text.h"

namespace setup_wizard {
namespace {

using ojson = nlohmann::ordered_json;
using httplib::Server;

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("setup_wizard");
    return l;
}

// The page sends a few short texts; anything near this size is not the page talking.
constexpr size_t MAX_REQUEST_BYTES = 64 * 1024;

constexpr const char* MARKER_HOSTNAME = "__HOSTNAME__";
constexpr const char* MARKER_OS = "__OS__";
constexpr const char* MARKER_API_URL = "__API_URL__";

std::string to_text(const ojson& j) {
    // Texts from the cloud may carry broken UTF-8; the page must still get valid JSON.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A JSON string is a JavaScript string literal; with "<" escaped it cannot end the script
// element ("</script>") or open a comment ("<!--") either.
std::string js_string_literal(std::string_view s) {
    const std::string json = to_text(ojson(util::sanitize_utf8(s)));
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// A failure the user caused with the request itself; answered 400 with its text.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A log-in reply of status 200 that lacks what the setup needs.
class IncompleteReply : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ConnectRequest {
    std::string email, password, agent_name;
};

bool declared_json(const std::string& content_type) {
    const std::string media =
        util::utf8_to_lower(util::trim(content_type.substr(0, content_type.find(';'))));
    return media == "application/json";
}

// A body that is absent, not declared as JSON or unreadable counts as an empty object, so the
// cloud's refusal reaches the page; JSON of the wrong shape is refused here.
ConnectRequest read_connect_request(const httplib::Request& req) {
    nlohmann::json body = nlohmann::json::object();
    if (declared_json(req.get_header_value("Content-Type"))) {
        auto parsed = nlohmann::json::parse(req.body, nullptr, false);
        if (!parsed.is_discarded()) body = std::move(parsed);
    }
    if (!body.is_object())
        throw BadRequest("La solicitud debe ser un objeto JSON con email, password y agent_name.");
    auto text = [&](const char* name) -> std::string {
        const auto it = body.find(name);
        if (it == body.end() || it->is_null()) return {};
        if (!it->is_string())
            throw BadRequest(std::string("El campo ") + name + " debe ser texto.");
        return it->get<std::string>();
    };
    ConnectRequest r;
    r.email = util::trim(text("email"));
    r.password = text("password");
    r.agent_name = util::trim(text("agent_name"));
    return r;
}

// A text member of an object member of the reply, or IncompleteReply naming what is missing.
std::string required_text(const ojson& reply, const char* object, const char* member,
                          bool allow_empty = true) {
    const std::string what = std::string(object) + "." + member;
    if (!reply.is_object() || !reply.contains(object) || !reply[object].is_object())
        throw IncompleteReply("la respuesta del servidor no incluye " + what);
    const ojson& o = reply[object];
    const auto it = o.find(member);
    if (it == o.end() || !it->is_string() ||
        (!allow_empty && it->get_ref<const std::string&>().empty()))
        throw IncompleteReply("la respuesta del servidor no incluye " + what);
    return it->get<std::string>();
}

const ojson& required_object(const ojson& reply, const char* name) {
    if (!reply.is_object() || !reply.contains(name) || !reply[name].is_object())
        throw IncompleteReply(std::string("la respuesta del servidor no incluye ") + name);
    return reply[name];
}

// The cloud's own words for a refusal: `message`, else `error`, else a generic text.
std::string refusal_text(const ojson& reply, long status) {
    if (reply.is_object()) {
        for (const char* name : {"message", "error"}) {
            const auto it = reply.find(name);
            if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return it->get<std::string>();
        }
    }
    return "Error " + std::to_string(status) + " del servidor";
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

ojson fallback_printers(const std::vector<PrinterRecord>& printers) {
    ojson list = ojson::array();
    for (const auto& p : printers) {
        ojson entry = ojson::object();
        entry["id"] = "?";
        entry["name"] = p.name;
        entry["system_name"] = p.system_name;
        list.push_back(std::move(entry));
    }
    return list;
}

ojson records_json(const std::vector<PrinterRecord>& printers) {
    ojson list = ojson::array();
    for (const auto& p : printers) list.push_back(p.to_json());
    return list;
}

// The printers as the cloud registered them; the setup never fails on this step.
ojson _sync_printers_setup(const std::string& api_url, const std::string& token,
                           const std::vector<PrinterRecord>& printers) {
    if (printers.empty()) return ojson::array();
    try {
        const net::Response res = api_client::setup_sync_printers(api_url, token, printers);
        if (res.status != 200) return fallback_printers(printers);
        const ojson body = ojson::parse(res.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            throw std::runtime_error("la respuesta (HTTP 200) no es un objeto JSON");
        if (const auto it = body.find("printers"); it != body.end()) return *it;
        return records_json(printers);
    } catch (const std::exception& e) {
        log()->warn("No se pudo sincronizar impresoras durante setup: {}",
                    util::mask_secret(e.what(), token));
        return fallback_printers(printers);
    }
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
    res.set_content(to_text(reply.body), "application/json; charset=utf-8");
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
void listen_exclusively(socket_t sock) { platform::listen_exclusively(static_cast<intptr_t>(sock)); }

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
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return set_; });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

const char* const DONE_PAGE =
    "<script>window.close();</script><p>Listo. Puedes cerrar esta ventana.</p>";

// Inline script and style only, requests only to this service, never inside a frame.
const char* const PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::mutex g_options_mutex;
RunOptions g_options;

RunOptions current_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

void _open_browser(const std::string& url, const RunOptions& options) {
    auto open = options.open_browser ? options.open_browser : platform::open_browser;
    const auto delay = options.browser_delay;
    try {
        std::thread([open, delay, url] {
            std::this_thread::sleep_for(delay);
            try {
                open(url);
            } catch (...) {
                // Ignored: the log line carries the address for the user to open by hand.
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread there is no browser either; the log line still gives the address.
    }
}

}  // namespace

ComputerIdentity _computer_identity() {
    return {platform::host_name(), platform::system_name() + " " + platform::os_release()};
}

std::string _page_text(std::string_view page_template, const ComputerIdentity& identity,
                       const std::string& api_url) {
    const std::pair<std::string_view, std::string> markers[] = {
        {MARKER_HOSTNAME, html_escape(identity.host_name)},
        {MARKER_OS, html_escape(identity.os)},
        {MARKER_API_URL, js_string_literal(api_url)},
    };
    std::string out;
    out.reserve(page_template.size() + 256);
    size_t pos = 0;
    while (pos < page_template.size()) {
        size_t next = std::string_view::npos;
        const std::pair<std::string_view, std::string>* hit = nullptr;
        for (const auto& m : markers) {
            const size_t at = page_template.find(m.first, pos);
            if (at < next) {
                next = at;
                hit = &m;
            }
        }
        if (!hit) break;
        out.append(page_template.substr(pos, next - pos));
        out += hit->second;
        pos = next + hit->first.size();
    }
    if (pos < page_template.size()) out.append(page_template.substr(pos));
    return out;
}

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
        ConnectRequest input;
        try {
            input = read_connect_request(req);
        } catch (const BadRequest& e) {
            return error_reply(400, e.what());
        }
        // Whatever the cloud or the platform says back, the password never leaves in it.
        const auto scrub = [&](std::string_view text) {
            return util::mask_secret(text, input.password);
        };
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
                                   scrub(refusal_text(reply, res.status)));

            // All four are read before anything is written: a reply lacking one writes nothing.
            const std::string token = required_text(reply, "agent", "token", /*allow_empty=*/false);
            const std::string agent_name = required_text(reply, "agent", "name");
            const std::string api_key = required_text(reply, "account", "api_key");
            const std::string account_name = required_text(reply, "account", "name");

            stage = "escritura del archivo .env";
            _write_env(api_url, token, agent_name, api_key, account_name, port);

            stage = "lista de impresoras locales";
            const auto printers = config.list_printers ? config.list_printers()
                                                       : printer_discovery::get_local_printers();

            stage = "sincronización de impresoras";
            ojson synced = _sync_printers_setup(api_url, token, printers);

            stage = "respuesta a la página";
            ojson out = ojson::object();
            out["agent"] = reply["agent"];
            out["account"] = reply["account"];
            out["plan"] = required_object(reply, "plan");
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
            res.set_content(page, "text/html; charset=utf-8");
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
            reply_then_signal(res, to_text(ok), "application/json; charset=utf-8");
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

void set_run_options(RunOptions options) {
    std::lock_guard lock(g_options_mutex);
    g_options = std::move(options);
}

void run_setup(const std::string& api_url, int port) {
    const RunOptions options = current_options();
    SetupService::Config config;
    config.api_url = api_url;
    config.port = port;
    config.identity = _computer_identity();
    // Never deleted: the service keeps answering until the process ends.
    auto* service = new SetupService(std::move(config));
    if (!service->listen()) {
        delete service;
        // Another program on the port would get the user's password typed into its page.
        log()->error(
            "No se pudo abrir el puerto {} para el asistente de configuración: otro programa lo "
            "está usando. Indica otro puerto con AGENT_HTTP_PORT (en el entorno o en el archivo "
            ".env junto al agente) y vuelve a iniciarlo.",
            port);
        util::exit_process(1);
    }
    const std::string url = "http://localhost:" + std::to_string(port) + "/setup";
    _open_browser(url, options);
    log()->info("Setup wizard disponible en {}", url);
    service->serve();
    if (!service->wait_done(options.timeout)) {
        log()->error("Timeout en setup wizard. Cierra y vuelve a intentar.");
        util::exit_process(1);
    }
    log()->info("Setup completado. Iniciando agente...");
}

}  // namespace setup_wizard

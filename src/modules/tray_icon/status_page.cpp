// The status page's state and routes on the agent's local service.
#include "modules/tray_icon/status_page.h"
#include "modules/tray_icon/status_page_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>

#include "modules/logger/logger.h"
#include "modules/setup_wizard/local_service.h"
#include "modules/tray_icon/test_page.h"
#include "modules/tray_icon/tray_icon_status.h"
#include "util/text.h"

namespace status_page {
namespace {

using httplib::Server;

// Created on the first call rather than at program start, so it does not depend on the order in
// which static objects are initialised.
logger::Logger& log() {
    static logger::Logger l = logger::get_logger("status_page");
    return l;
}

// Everything is refused unless listed. The page carries its style and script inline, hence
// 'unsafe-inline'; its fetch calls go back to this service, which connect-src 'self' permits.
const char* const PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Guards the four values below, which are written and read from different threads. _service is
// atomic and stays outside it.
std::mutex _lock;
Identity _identity;
// Empty until the first attempt is recorded, which the page tells apart from a failed attempt.
std::optional<Outcome> _heartbeat;
std::optional<Outcome> _printer_sync;
std::vector<PrinterRecord> _printers;
// The service the page is on; its port is read once it listens.
std::atomic<const local_service::LocalService*> _service{nullptr};

// Only the page holds it: a foreign page can neither read the page (another origin) nor
// reach it under another name (the Host check).
const std::string& run_token() {
    // Made once per process: 16 random bytes become 32 hex digits. It stays the same until the
    // process ends, so a page left open can go on printing.
    static const std::string token = [] {
        std::random_device random;
        std::string bytes;
        for (int i = 0; i < 16; ++i) bytes += static_cast<char>(random() & 0xFF);
        return util::hex_lower(bytes);
    }();
    return token;
}

// The page carries the token and the answers change from moment to moment, so no cache may keep
// them.
void no_store(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

// Where the page's paths are concerned: the service's own name, the right method, and for
// the test print a same-origin request carrying the page's token.
Server::HandlerResponse guard(const local_service::LocalService& service,
                              const httplib::Request& req, httplib::Response& res) {
    // Unhandled means "go on to the routes". Paths that are not the page's leave here at once, so
    // other routes on the same service keep their own rules.
    const bool get = req.path == "/" || req.path == "/status.json" || req.path == "/log";
    const bool post = req.path == "/test-print";
    if (!get && !post) return Server::HandlerResponse::Unhandled;
    if (!service.own_host(req)) {
        local_service::send_error(res, 403,
                                  "Solicitud rechazada: esta página solo se atiende en "
                                  "http://localhost:" +
                                      std::to_string(service.port()) + "/.");
        return Server::HandlerResponse::Handled;
    }
    const char* allowed = post ? "POST" : "GET";
    // HEAD passes wherever GET does. PUT /log, for example, gets a 405 with "Allow: GET", and GET
    // /test-print a 405 with "Allow: POST".
    if (req.method != allowed && !(get && req.method == "HEAD")) {
        res.set_header("Allow", allowed);
        local_service::send_error(res, 405, local_service::status_text(405));
        return Server::HandlerResponse::Handled;
    }
    // Reading needs no token: the page has to be loaded before its script can know one.
    if (!post) return Server::HandlerResponse::Unhandled;
    const std::string site = util::utf8_to_lower(req.get_header_value("Sec-Fetch-Site"));
    // Origin must be there exactly once, since get_header_value returns just one of several
    // values. Sec-Fetch-Site may be missing, as some browsers do not send it, but when present it
    // must say same-origin.
    const bool same_origin = req.get_header_value_count("Origin") == 1 &&
                             service.own_origin(req.get_header_value("Origin")) &&
                             (site.empty() || site == "same-origin");
    const bool token_ok = req.get_header_value_count("X-Agent-Token") == 1 &&
                          req.get_header_value("X-Agent-Token") == run_token();
    if (!same_origin || !token_ok) {
        local_service::send_error(res, 403,
                                  "Solicitud rechazada: la página de prueba solo se pide desde la "
                                  "página de estado del agente.");
        return Server::HandlerResponse::Handled;
    }
    return Server::HandlerResponse::Unhandled;
}

// The printer named in the request, if it is one of the synced printers.
std::optional<std::string> requested_printer(const std::string& body) {
    // With exceptions switched off, malformed JSON gives a discarded value that is not an object,
    // so it ends in nullopt like a missing or non-string "printer".
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("printer") || !j["printer"].is_string()) return std::nullopt;
    const std::string name = j["printer"].get<std::string>();
    const auto names = printer_names();
    // The comparison is exact and against system names, which are what the page's buttons send.
    // The names are a copy, so no lock is held during the search.
    if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
    return name;
}

void test_print(const httplib::Request& req, httplib::Response& res) {
    const auto printer = requested_printer(req.body);
    if (!printer) {
        local_service::send_error(res, 404,
                                  "Impresora desconocida: no está entre las "
                                  "impresoras sincronizadas del agente.");
        return;
    }
    if (!test_page::print_in_background(*printer)) {
        local_service::send_error(
            res, 409, "Ya se está imprimiendo una página de prueba en " + *printer + ".");
        return;
    }
    // 202 because printing has just begun on another thread. Its result shows up later in the job
    // list, not in this answer.
    no_store(res);
    res.status = 202;
    res.set_content(R"({"ok":true})", "application/json; charset=utf-8");
}

// The end of the log, from the start of a line; not found is a plain text too.
std::string log_tail() {
    // Binary mode keeps offsets equal to bytes on disk, which the arithmetic below relies on.
    std::ifstream in(logger::log_file(), std::ios::binary);
    if (!in) return "El registro todavía no existe.\n";
    in.seekg(0, std::ios::end);
    // tellg() gives -1 on failure; that becomes 0 and yields an empty text instead of a huge size.
    const auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
    // A 300 KiB file is read from byte 45056 (307200 - 262144); one of 256 KiB or less is read
    // from its start.
    const size_t from = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(size - from, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Fewer bytes than asked for may arrive if the file shrank meanwhile; the unread rest is cut
    // off.
    text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (from > 0) {
        // The cut usually falls inside a line, so everything up to the first newline goes. Without
        // a newline the whole text is kept.
        const size_t eol = text.find('\n');
        text.erase(0, eol == std::string::npos ? 0 : eol + 1);
    }
    return util::sanitize_utf8(text);
}

}  // namespace

void set_identity(Identity identity) {
    std::lock_guard lock(_lock);
    _identity = std::move(identity);
}

void record_heartbeat(bool ok) {
    std::lock_guard lock(_lock);
    _heartbeat = Outcome{std::chrono::system_clock::now(), ok};
}

void record_printer_sync(bool ok, const std::vector<PrinterRecord>& printers) {
    std::lock_guard lock(_lock);
    _printer_sync = Outcome{std::chrono::system_clock::now(), ok};
    // Replaced whatever `ok` says, so after a failed sync the list is what the caller passed, and
    // it decides which printers accept a test page.
    _printers = printers;
}

std::vector<std::string> printer_names() {
    std::lock_guard lock(_lock);
    std::vector<std::string> names;
    for (const auto& p : _printers) names.push_back(p.system_name);
    return names;
}

std::string address(int port) {
    return "http://localhost:" + std::to_string(port) + "/";
}

Snapshot snapshot() {
    Snapshot s;
    {
        std::lock_guard lock(_lock);
        s.identity = _identity;
        s.heartbeat = _heartbeat;
        s.printer_sync = _printer_sync;
        s.printers = _printers;
    }
    // Read after _lock is released, so it is never held while another module takes its own lock.
    // Status and jobs may therefore be slightly newer than the fields above.
    s.status = tray_icon::get_status();
    s.jobs = job_history::snapshot();
    return s;
}

std::optional<std::string> served_address() {
    // Loaded once, so the null check and the calls below use the same pointer. A port of 0 or less
    // counts as not listening yet.
    const auto* service = _service.load();
    if (!service || service->port() <= 0) return std::nullopt;
    return address(service->port());
}

void add_routes(local_service::LocalService& service) {
    // The pointer and the reference captured below are kept without ownership: the service must
    // outlive its use here.
    _service = &service;
    service.add_check([&service](const httplib::Request& req, httplib::Response& res) {
        return guard(service, req, res);
    });
    Server& server = service.routes();
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        no_store(res);
        res.set_header("Content-Security-Policy", PAGE_POLICY);
        res.set_content(internal::_render(snapshot(), run_token()), "text/html; charset=utf-8");
    });
    server.Get("/status.json", [](const httplib::Request&, httplib::Response& res) {
        no_store(res);
        res.set_content(internal::_json(snapshot()), "application/json; charset=utf-8");
    });
    server.Get("/log", [](const httplib::Request&, httplib::Response& res) {
        no_store(res);
        res.set_header("Content-Security-Policy", "default-src 'none'");
        res.set_content(log_tail(), "text/plain; charset=utf-8");
    });
    server.Post("/test-print", test_print);
}

bool serve(int port) {
    // Never deleted: it serves until the process ends.
    auto* service = new local_service::LocalService();
    // Routes and checks go in before the port opens, so no request can arrive ahead of guard().
    add_routes(*service);
    if (!service->listen(port)) {
        // Cleared before the delete, so that later calls to served_address() do not find a pointer
        // to a destroyed service.
        _service = nullptr;
        delete service;
        log()->warn(
            "No se pudo abrir el puerto {} para la página de estado: otro programa lo "
            "está usando. El agente sigue funcionando sin ella.",
            port);
        return false;
    }
    service->serve();
    log()->info("Página de estado disponible en {}", address(port));
    return true;
}

namespace internal {
// Puts back the state under _lock as it was at start. The run token and the service pointer are
// left alone.
void _reset() {
    std::lock_guard lock(_lock);
    _identity = {};
    _heartbeat.reset();
    _printer_sync.reset();
    _printers.clear();
}
}  // namespace internal

}  // namespace status_page

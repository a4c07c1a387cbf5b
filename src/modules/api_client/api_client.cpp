#include "modules/api_client/api_client.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "modules/logger/logger.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "util/text.h"

namespace api_client {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t MAX_REPLY_BYTES = 4u << 20;
// Inline documents travel base64-encoded inside the jobs reply.
constexpr size_t MAX_JOBS_REPLY_BYTES = 512u << 20;

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("api_client");
    return l;
}

util::SeamSlot<RetryPolicy> g_policy;

RetryPolicy policy() {
    return g_policy.get();
}

std::string to_wire(const ordered_json& j) {
    // Text from printers and the file system may hold bytes that are not UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sends the agent's requests with the default headers, again on a gateway error as the retry
// policy allows.
class RetryingClient {
  public:
    net::Response send(std::string method, std::string url, std::optional<std::string> body,
                       long timeout, std::vector<std::string> extra_headers = {},
                       size_t max_body = MAX_REPLY_BYTES) const {
        net::Request req;
        req.method = std::move(method);
        req.url = std::move(url);
        req.headers = {"Accept: application/json", "Content-Type: application/json"};
        for (auto& h : extra_headers) req.headers.push_back(std::move(h));
        req.body = std::move(body);
        req.timeout_seconds = timeout;
        req.max_body_bytes = max_body;
        const RetryPolicy p = policy();
        for (int attempt = 0;; ++attempt) {
            const bool last = attempt >= p.max_retries;
            try {
                net::Response res = net::perform(req);
                if (last || (res.status != 502 && res.status != 503 && res.status != 504))
                    return res;
            } catch (const net::HttpError& e) {
                if (last || e.kind() == net::HttpError::Kind::other) throw;
            }
            const double wait = p.backoff_factor * std::pow(2.0, attempt);
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    }
};

RetryingClient _session() {
    return RetryingClient{};
}

// A refusal may echo the request path, and with it the token: masked before the cut, so no
// part of it is left at the end of the snippet either.
std::string body_snippet(const std::string& body, const std::string& token) {
    return util::utf8_prefix(util::sanitize_utf8(util::mask_secret(body, token)), 200);
}

std::string masked(const std::exception& e, const std::string& token) {
    return util::sanitize_utf8(util::mask_secret(e.what(), token));
}

ordered_json printers_body(const std::vector<PrinterRecord>& printers) {
    ordered_json list = ordered_json::array();
    for (const auto& p : printers) list.push_back(p.to_json());
    ordered_json body = ordered_json::object();
    body["printers"] = std::move(list);
    return body;
}

// ORVANTIS_API_URL, else the development endpoint; no trailing "/".
std::string _api_url() {
    return util::strip_trailing_slashes(
        platform::get_env("ORVANTIS_API_URL").value_or(DEV_API_URL));
}

// ORVANTIS_AGENT_TOKEN, else empty.
std::string _token() {
    return platform::get_env("ORVANTIS_AGENT_TOKEN").value_or("");
}

std::string join(std::string_view base, std::string_view path) {
    return util::strip_trailing_slashes(base) + std::string(path);
}

}  // namespace

namespace internal {

std::string unreadable_reason(const std::exception& e) {
    // The parser's own text quotes the bytes it stopped at; the position is enough.
    if (const auto* p = dynamic_cast<const json::parse_error*>(&e))
        return "la respuesta no es JSON legible (error en el byte " + std::to_string(p->byte) + ")";
    return std::string("la respuesta no se pudo leer: ") + e.what();
}

}  // namespace internal

ScopedRetryPolicyForTesting::ScopedRetryPolicyForTesting(RetryPolicy policy)
    : ScopedSeam(g_policy, policy) {}

bool heartbeat(int port, const std::string& version) {
    const std::string token = _token();
    try {
        ordered_json body = ordered_json::object();
        body["version"] = version;
        body["os"] = platform::system_name();
        body["port"] = port;
        const auto res = _session().send("PUT", _api_url() + "/agents/" + token + "/heartbeat",
                                         to_wire(body), 10);
        if (res.status == 200) {
            log()->debug("Heartbeat OK");
            return true;
        }
        log()->warn("Heartbeat respondió {}: {}", res.status, body_snippet(res.body, token));
    } catch (const std::exception& e) {
        log()->error("Heartbeat falló: {}", masked(e, token));
    }
    return false;
}

bool sync_printers(const std::vector<PrinterRecord>& printers) {
    const std::string token = _token();
    try {
        const auto res = _session().send("POST", _api_url() + "/agents/" + token + "/printers",
                                         to_wire(printers_body(printers)), 15);
        if (res.status != 200) {
            log()->warn("sync_printers respondió {}: {}", res.status,
                        body_snippet(res.body, token));
            return false;
        }
        std::string why = "la respuesta no es un objeto JSON";
        const json reply = parse_reply(res.body, &why);
        if (!reply.is_object()) {
            log()->error("sync_printers falló: {}", why);
            return false;
        }
        long long count = 0;
        if (auto it = reply.find("printers_synced"); it != reply.end() && it->is_number())
            count = it->is_number_float() ? static_cast<long long>(it->get<double>())
                                          : it->get<long long>();
        log()->info("Impresoras sincronizadas: {}", count);
        return true;
    } catch (const std::exception& e) {
        log()->error("sync_printers falló: {}", masked(e, token));
    }
    return false;
}

// A reply that is there but cannot be read keeps every job from printing: told at WARNING,
// unlike a cloud that does not answer, which the next pass tries again.
std::vector<json> fetch_pending_jobs() {
    const std::string token = _token();
    try {
        auto res = _session().send("GET", _api_url() + "/agents/" + token + "/jobs", std::nullopt,
                                   10, {}, MAX_JOBS_REPLY_BYTES);
        if (res.status == 404) return {};
        if (res.status != 200) {
            log()->warn("fetch_pending_jobs respondió {}", res.status);
            return {};
        }
        std::string why = "la respuesta no es un objeto JSON";
        json reply = parse_reply(std::move(res.body), &why);
        if (!reply.is_object()) {
            log()->warn("fetch_pending_jobs falló: {}", why);
            return {};
        }
        auto it = reply.find("jobs");
        if (it == reply.end() || it->is_null()) return {};
        if (!it->is_array()) {
            log()->warn("fetch_pending_jobs falló: 'jobs' no es una lista");
            return {};
        }
        std::vector<json> jobs;
        jobs.reserve(it->size());
        for (auto& job : *it) jobs.push_back(std::move(job));
        return jobs;
    } catch (const std::exception& e) {
        log()->debug("fetch_pending_jobs falló: {}", masked(e, token));
    }
    return {};
}

namespace {

bool report(int64_t job_id, const char* what, const ordered_json& body) {
    const std::string token = _token();
    try {
        const auto res = _session().send(
            "POST", _api_url() + "/printjobs/" + std::to_string(job_id) + "/" + what, to_wire(body),
            10, {"X-Agent-Token: " + token});
        return res.status == 200 || res.status == 204;
    } catch (const std::exception& e) {
        log()->error("report_job_{}({}) falló: {}", what, job_id, masked(e, token));
    }
    return false;
}

}  // namespace

bool report_job_done(int64_t job_id) {
    return report(job_id, "done", ordered_json::object());
}

bool report_job_error(int64_t job_id, const std::string& message) {
    ordered_json body = ordered_json::object();
    body["error"] = message;
    return report(job_id, "error", body);
}

bool go_offline() {
    const std::string token = _token();
    try {
        const auto res =
            _session().send("PUT", _api_url() + "/agents/" + token + "/offline", std::nullopt, 5);
        log()->info("Agente marcado offline en el servidor.");
        return res.status == 200 || res.status == 204;
    } catch (const std::exception& e) {
        log()->warn("go_offline falló (no crítico): {}", masked(e, token));
    }
    return false;
}

net::Response agent_login(const std::string& api_url, const ordered_json& body) {
    net::Request req;
    req.method = "POST";
    req.url = join(api_url, "/auth/agent-login");
    req.headers = {"Content-Type: application/json"};
    req.body = to_wire(body);
    req.timeout_seconds = 15;
    req.max_body_bytes = MAX_REPLY_BYTES;
    return net::perform(req);
}

net::Response setup_sync_printers(const std::string& api_url, const std::string& token,
                                  const std::vector<PrinterRecord>& printers) {
    net::Request req;
    req.method = "POST";
    req.url = join(api_url, "/agents/" + token + "/printers");
    req.headers = {"Content-Type: application/json"};
    req.body = to_wire(printers_body(printers));
    req.timeout_seconds = 15;
    req.max_body_bytes = MAX_REPLY_BYTES;
    return net::perform(req);
}

net::Response fetch_version(const std::string& api_url, const std::string& arch) {
    net::Request req;
    req.url = join(api_url, "/agent/version?arch=" + arch);
    req.timeout_seconds = 10;
    req.max_body_bytes = MAX_REPLY_BYTES;
    return net::perform(req);
}

net::Response download(const std::string& url,
                       std::function<bool(const net::Response&, std::string_view)> on_data) {
    net::Request req;
    req.url = url;
    req.timeout_seconds = 120;
    req.follow_redirects = true;
    req.on_data = std::move(on_data);
    return net::perform(req);
}

}  // namespace api_client

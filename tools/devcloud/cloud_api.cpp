// The routes the agent talks to: /api/v1 and the files served beside it.
#include <random>

#include "cloud_impl.h"

namespace devcloud {
namespace {

using ojson = nlohmann::ordered_json;

const std::regex AGENT_PATH("/api/v1/agents/([^/]+)/(heartbeat|printers|jobs|offline)");
const std::regex REPORT_PATH("/api/v1/printjobs/([0-9]{1,18})/(done|error)");
const std::regex FILE_PATH("(?:/api/v1)?/files/(.+)");

const char* const INVALID_TOKEN = "Token de agente inválido";

std::string new_token() {
    static std::mutex mu;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mu);
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 2; ++i) {
        auto bits = random();
        for (int n = 0; n < 16; ++n, bits >>= 4) token += hex[bits & 15];
    }
    return token;
}

std::string text_member(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// GET /files/{name}: a file put there by a test or a control request.
bool CloudServer::Impl::file_route(const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    if (!std::regex_match(req.path, m, FILE_PATH) || req.method != "GET") return false;
    std::unique_lock lock(mu);
    auto it = files.find(m[1].str());
    if (it == files.end()) {
        lock.unlock();
        reply_json(res, 404, json{{"error", "not found"}});
        return true;
    }
    auto bytes = it->second.bytes;
    const std::string content_type = it->second.content_type;
    lock.unlock();
    if (bytes->empty()) {  // a content provider of length 0 would never finish the reply
        res.set_content("", content_type);
        return true;
    }
    // Streamed from the shared copy: a large update download is never copied per request.
    res.set_content_provider(bytes->size(), content_type,
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                 constexpr size_t piece = 64 * 1024;
                                 sink.write(bytes->data() + offset, std::min(length, piece));
                                 return true;
                             });
    return true;
}

// The calls of one agent, named by its token: heartbeat, printers, jobs, offline.
bool CloudServer::Impl::agent_route(const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    if (!std::regex_match(req.path, m, AGENT_PATH)) return false;
    const std::string token = m[1].str(), action = m[2].str();
    const bool allowed = (action == "heartbeat" && req.method == "PUT") ||
                         (action == "printers" && req.method == "POST") ||
                         (action == "jobs" && req.method == "GET") ||
                         (action == "offline" && req.method == "PUT");
    if (!allowed) return false;

    std::lock_guard lock(mu);
    if (action == "jobs") {
        if (auto raw = jobs_bodies.find(token); raw != jobs_bodies.end()) {
            res.status = 200;
            res.set_content(raw->second, "application/json");
            return true;
        }
    }
    Agent* agent = find_agent(token);
    if (!agent) {
        reply_json(res, 401, json{{"error", INVALID_TOKEN}});
        return true;
    }
    if (action == "heartbeat") {
        agent->heartbeat = parse_body(req.body);
        if (agent->heartbeat.is_discarded()) agent->heartbeat = nullptr;
        agent->last_heartbeat = Clock::now();
        agent->online = true;
        reply_json(res, 200, json{{"ok", true}});
    } else if (action == "offline") {
        agent->online = false;
        reply_json(res, 200, json{{"ok", true}});
    } else if (action == "jobs") {
        json pending = json::array();
        for (const auto& job : jobs) {
            if (job.token == token && job.status == "pending") pending.push_back(job.record);
        }
        reply_json(res, 200, json{{"jobs", std::move(pending)}});
    } else {
        const json body = parse_body(req.body);
        if (!body.is_object() || !body.contains("printers") || !body["printers"].is_array()) {
            reply_json(res, 400, json{{"error", "Se esperaba {\"printers\": [...]}"}});
            return true;
        }
        json stored = json::array();
        ojson synced = ojson::array();
        for (const auto& record : body["printers"]) {
            const std::string system_name = text_member(record, "system_name");
            std::string name = text_member(record, "name");
            if (name.empty()) name = system_name;
            auto [it, added] = printer_ids.emplace(std::pair{token, system_name}, 0);
            if (added) it->second = next_printer_id++;
            json kept = record.is_object() ? record : json::object();
            kept["id"] = it->second;
            stored.push_back(std::move(kept));
            synced.push_back(
                ojson{{"id", it->second}, {"name", name}, {"system_name", system_name}});
        }
        agent->printers = std::move(stored);
        reply_json(res, 200,
                   ojson{{"printers_synced", synced.size()}, {"printers", std::move(synced)}});
    }
    return true;
}

// POST /printjobs/{id}/done or /error from the agent that holds the job.
bool CloudServer::Impl::report_route(const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    if (!std::regex_match(req.path, m, REPORT_PATH)) return false;
    if (req.method != "POST") return false;
    const int64_t id = std::stoll(m[1].str());
    const bool done = m[2].str() == "done";
    const std::string sender = req.get_header_value("X-Agent-Token");
    std::lock_guard lock(mu);
    // A pending job of that id comes first: ids given by a test may repeat.
    Job* job = nullptr;
    for (auto& j : jobs) {
        if (j.id == id && (!job || (job->status != "pending" && j.status == "pending"))) job = &j;
    }
    if (!job) {
        if (find_agent(sender)) {
            reply_json(res, 404, json{{"error", "Trabajo no encontrado"}});
        } else {
            reply_json(res, 401, json{{"error", INVALID_TOKEN}});
        }
        return true;
    }
    if (sender != job->token) {
        reply_json(res, 401, json{{"error", INVALID_TOKEN}});
        return true;
    }
    json error = nullptr;
    if (!done) {
        const json body = parse_body(req.body);
        error = text_member(body, "error");
    }
    job->status = done ? "done" : "error";
    job->error = error;
    reports.push_back(
        {{"id", id}, {"outcome", job->status}, {"error", error}, {"agent_token", sender}});
    reply_json(res, 200, json{{"ok", true}});
    return true;
}

// POST /auth/agent-login: a new agent for an account's e-mail and password.
bool CloudServer::Impl::login_route(const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/v1/auth/agent-login" || req.method != "POST") return false;
    const json body = parse_body(req.body);
    const std::string email = text_member(body, "email");
    const std::string password = text_member(body, "password");
    std::lock_guard lock(mu);
    auto account = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) {
        return a.email == email && a.password == password;
    });
    if (account == accounts.end()) {
        reply_json(res, 401, json{{"message", "Credenciales inválidas"}});
        return true;
    }
    std::string name = text_member(body, "name");
    if (name.empty()) name = text_member(body, "hostname");
    if (name.empty()) name = "Agente";
    Agent agent;
    agent.id = next_agent_id++;
    agent.token = new_token();
    agent.name = name;
    ojson reply{{"agent", {{"id", agent.id}, {"token", agent.token}, {"name", agent.name}}},
                {"account", ojson::parse(account->account.dump())},
                {"plan", ojson::parse(account->plan.dump())}};
    agents.push_back(std::move(agent));
    reply_json(res, 200, reply);
    return true;
}

bool CloudServer::Impl::api_route(const httplib::Request& req, httplib::Response& res) {
    if (file_route(req, res)) return true;
    if (req.path.rfind("/api/v1/", 0) != 0) return false;
    if (agent_route(req, res) || report_route(req, res) || login_route(req, res)) return true;
    if (req.path == "/api/v1/agent/version" && req.method == "GET") {
        std::lock_guard lock(mu);
        reply_json(res, version_status, version_reply);
        return true;
    }
    return false;
}

}  // namespace devcloud

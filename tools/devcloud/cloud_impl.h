// The state behind CloudServer, shared by its route files. Everything in it is guarded by
// `mu` unless said otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "cloud_server.h"

namespace devcloud {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Agent {
    int64_t id = 0;
    std::string token, name;
    bool online = false;
    std::optional<Clock::time_point> last_heartbeat;
    json heartbeat;                 // body of the last heartbeat
    json printers = json::array();  // records of the last sync, each with the cloud's "id"
};

struct Job {
    int64_t id = 0;
    std::string token;
    json record;
    std::string status = "pending";  // "pending", "done" or "error"
    json error;                      // text of the last error report
};

struct Account {
    std::string email, password;
    json account, plan;
};

struct File {
    std::shared_ptr<const std::string> bytes;
    std::string content_type;
};

struct FaultRule {
    std::string method, pattern;
    std::regex path;
    Fault fault;
};

struct CustomRoute {
    std::string method;
    std::regex path;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
};

struct CloudServer::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;

    mutable std::mutex mu;
    mutable std::condition_variable changed;  // a request was recorded, or the server stops

    std::vector<Agent> agents;  // in the order added; few enough for linear look-ups
    std::vector<Job> jobs;
    std::map<std::string, std::string> jobs_bodies;
    json reports = json::array();
    std::vector<Account> accounts;
    std::map<std::pair<std::string, std::string>, int64_t> printer_ids;
    std::map<std::string, File> files;
    json version_reply;
    int version_status = 200;
    std::vector<FaultRule> faults;
    std::vector<CustomRoute> routes;
    std::vector<RecordedRequest> recorded;
    int64_t next_agent_id = 1, next_job_id = 1, next_printer_id = 1;

    // Lifecycle, guarded by `lifecycle_mu` so that start() and stop() never overlap.
    std::mutex lifecycle_mu;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<int> port{0};  // bound port, kept across restarts
    std::atomic<bool> listening{false};
    bool stopping = false;  // under `mu`: wakes delayed replies

    std::mutex log_mu;

    // One entry point for every request: records it, applies faults and custom routes, then
    // the built-in routes.
    void handle(const httplib::Request& req, httplib::Response& res);

    // Built-in routes; each returns false when the path is not its own.
    bool api_route(const httplib::Request& req, httplib::Response& res);      // /api/v1, /files
    bool control_route(const httplib::Request& req, httplib::Response& res);  // /, /control
    bool file_route(const httplib::Request& req, httplib::Response& res);
    bool agent_route(const httplib::Request& req, httplib::Response& res);
    bool report_route(const httplib::Request& req, httplib::Response& res);
    bool login_route(const httplib::Request& req, httplib::Response& res);
    bool update_control(const httplib::Request& req, httplib::Response& res);

    // Callers hold `mu`.
    Agent* find_agent(const std::string& token);
    int64_t add_job_locked(const std::string& token, json job);
    json state_locked() const;

    void log_line(const httplib::Request& req, const std::string& outcome);
    std::string base_url() const;
};

// Replies with a JSON document; invalid UTF-8 in texts is replaced rather than thrown on.
void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void reply_json(httplib::Response& res, int status, const json& body);
// Letters, digits and "-._~" as they are, every other byte as %XX.
std::string percent_encoded(const std::string& text);
// The body as a JSON value, or a discarded value when it is not JSON.
json parse_body(const std::string& body);

}  // namespace devcloud

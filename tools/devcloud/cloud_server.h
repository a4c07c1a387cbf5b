// The cloud API in memory: the development cloud beside a running agent, and the fake cloud
// of the tests, started in process on an ephemeral port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devcloud {

struct RecordedRequest {
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
    std::string body;
    std::chrono::steady_clock::time_point at;

    // The body parsed; null when it is not JSON.
    nlohmann::json json() const;
};

// How one route misbehaves. A request that matches a fault is recorded like any other.
struct Fault {
    int status = 0;  // 0: no status override (only delay/drop apply)
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;          // wait before answering
    bool drop = false;         // close the connection without any reply
    long truncate_after = -1;  // >=0: announce the full Content-Length of `body`, send this many
                               // bytes, then close
    int times = -1;            // how many matching requests it applies to; -1 = all
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;               // 0: any free port
    bool log_requests = false;  // one line per request on stdout, agent tokens masked
};

// Every member may be called from any thread while the server runs, also from a handler given
// to on(), except start() and stop().
class CloudServer {
  public:
    explicit CloudServer(Options o = {});
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    // Returns once the server listens; throws std::runtime_error when it cannot bind. After a
    // stop(), start() listens again on the same port, so a test can take the cloud down and
    // bring it back. The state (agents, jobs, faults, requests) survives a restart.
    void start();
    void stop();
    bool running() const;
    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    std::string api_url() const;   // base_url() + "/api/v1"

    void add_agent(const std::string& token, const std::string& name = "Agente");
    void add_account(const std::string& email, const std::string& password, nlohmann::json account,
                     nlohmann::json plan);
    // Fills `id` (1, 2, 3...) unless the job has one; the job stays pending until reported.
    int64_t add_job(const std::string& token, nlohmann::json job);
    // GET jobs of this token answers exactly this body; an empty string restores the list.
    void set_jobs_body(const std::string& token, std::string raw_body);
    // {"id", "outcome": "done"|"error", "error" (null for done), "agent_token"}, in arrival
    // order, repeated reports of one job included.
    nlohmann::json reports() const;

    // Served at GET /files/{name}, streamed from one shared copy.
    void put_file(const std::string& name, std::string bytes,
                  std::string content_type = "application/octet-stream");
    std::string file_url(const std::string& name) const;

    void set_version_reply(nlohmann::json reply, int status = 200);

    // Method "*" (or "") matches every method; path_regex must match the whole path, query
    // left out. Setting a fault for the same method and pattern replaces the earlier one.
    void set_fault(const std::string& method, const std::string& path_regex, Fault f);
    void clear_faults();

    // A route of the test's own, checked after the faults and before the built-in routes; the
    // latest of several matching routes answers.
    void on(const std::string& method, const std::string& path_regex,
            std::function<void(const httplib::Request&, httplib::Response&)> handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method,
                                          const std::string& path_regex) const;
    size_t count(const std::string& method, const std::string& path_regex) const;
    // Waits until count(method, path_regex) >= n; false on time-out.
    bool wait_for(const std::string& method, const std::string& path_regex, size_t n,
                  std::chrono::milliseconds timeout) const;
    void clear_requests();

    // The document of GET /control/state.
    nlohmann::json state() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud

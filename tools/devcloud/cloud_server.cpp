#include "cloud_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "cloud_impl.h"
#include "connection_drop.h"
#include "platform/sockets.h"

namespace devcloud {
namespace {

// Enough for the agent's pollers, workers and reports at once, plus delayed replies that hold
// a thread while they wait.
constexpr size_t SERVER_THREADS = 32;

bool method_matches(const std::string& wanted, const std::string& method) {
    return wanted.empty() || wanted == "*" || wanted == method;
}

RecordedRequest make_record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The server library adds the connection's addresses as headers; the client sent none.
        if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
            key == "local_port")
            continue;
        auto [it, inserted] = r.headers.emplace(key, value);
        if (!inserted) it->second += ", " + value;
    }
    r.body = req.body;
    r.at = Clock::now();
    return r;
}

std::string masked_path(const std::string& path) {
    static const std::regex agent_segment("(/agents/)[^/]+");
    return std::regex_replace(path, agent_segment, "$1***");
}

// Announces all of `body` and sends only its first `limit` bytes; the server library closes
// the connection when the provider gives up.
void reply_truncated(httplib::Response& res, int status, std::string body,
                     const std::string& content_type, size_t limit) {
    auto bytes = std::make_shared<const std::string>(std::move(body));
    res.status = status;
    res.set_content_provider(bytes->size(), content_type,
                             [bytes, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= limit) return false;
                                 sink.write(bytes->data() + offset,
                                            std::min(length, limit - offset));
                                 return true;
                             });
}

}  // namespace

json RecordedRequest::json() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nullptr : parsed;
}

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "application/json");
}

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::string percent_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

json parse_body(const std::string& body) {
    return json::parse(body, nullptr, false);
}

void CloudServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mu);
        recorded.push_back(make_record(req));
        // The latest fault set wins where several match.
        for (auto rule = faults.rbegin(); rule != faults.rend(); ++rule) {
            if (rule->fault.times == 0 || !method_matches(rule->method, req.method) ||
                !std::regex_match(req.path, rule->path))
                continue;
            fault = rule->fault;
            if (rule->fault.times > 0) --rule->fault.times;
            break;
        }
    }
    changed.notify_all();

    if (fault) {
        bool stopped = false;
        if (fault->delay_ms > 0) {
            std::unique_lock lock(mu);
            stopped = changed.wait_for(lock, std::chrono::milliseconds(fault->delay_ms),
                                       [this] { return stopping; });
        }
        if (fault->drop || stopped) {
            if (detail::drop_connection(req.local_port, req.remote_port)) {
                log_line(req, "sin respuesta (conexión cerrada)");
                return;
            }
            // The socket was not found: a reply that promises a byte and ends fails as well.
            reply_truncated(res, 200, " ", "application/octet-stream", 0);
            log_line(req, "sin respuesta (respuesta cortada)");
            return;
        }
        if (fault->truncate_after >= 0) {
            const int status = fault->status > 0 ? fault->status : 200;
            reply_truncated(res, status, fault->body, fault->content_type,
                            static_cast<size_t>(fault->truncate_after));
            log_line(req, std::to_string(status) + " cortada tras " +
                              std::to_string(fault->truncate_after) + " bytes");
            return;
        }
        if (fault->status > 0) {
            res.status = fault->status;
            res.set_content(fault->body, fault->content_type);
            log_line(req, std::to_string(fault->status) + " (fallo simulado)");
            return;
        }
    }

    std::function<void(const httplib::Request&, httplib::Response&)> custom;
    {
        std::lock_guard lock(mu);
        for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
            if (method_matches(route->method, req.method) &&
                std::regex_match(req.path, route->path)) {
                custom = route->handler;
                break;
            }
        }
    }
    if (custom) {
        custom(req, res);
    } else if (!api_route(req, res) && !control_route(req, res)) {
        reply_json(res, 404, json{{"error", "not found"}});
    }
    log_line(req, std::to_string(res.status == -1 ? 200 : res.status));
}

void CloudServer::Impl::log_line(const httplib::Request& req, const std::string& outcome) {
    if (!options.log_requests) return;
    std::lock_guard lock(log_mu);
    const std::time_t now = std::time(nullptr);
    std::cout << std::put_time(std::localtime(&now), "%H:%M:%S") << "  " << req.method << ' '
              << masked_path(req.path) << "  " << outcome << std::endl;
}

Agent* CloudServer::Impl::find_agent(const std::string& token) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const Agent& a) { return a.token == token; });
    return it == agents.end() ? nullptr : &*it;
}

int64_t CloudServer::Impl::add_job_locked(const std::string& token, json job) {
    if (!job.is_object()) throw std::invalid_argument("devcloud: a job must be a JSON object");
    int64_t id;
    if (job.contains("id") && job["id"].is_number_integer()) {
        id = job["id"].get<int64_t>();
        next_job_id = std::max(next_job_id, id + 1);
    } else {
        id = next_job_id++;
        job["id"] = id;
    }
    Job entry;
    entry.id = id;
    entry.token = token;
    entry.record = std::move(job);
    jobs.push_back(std::move(entry));
    return id;
}

json CloudServer::Impl::state_locked() const {
    const auto now = Clock::now();
    json out{{"agents", json::array()}, {"jobs", json::array()}, {"reports", reports}};
    for (const auto& a : agents) {
        json ago = nullptr;
        if (a.last_heartbeat) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *a.last_heartbeat);
            ago = static_cast<double>(ms.count() / 100) / 10.0;
        }
        out["agents"].push_back({{"id", a.id},
                                 {"token", a.token},
                                 {"name", a.name},
                                 {"online", a.online},
                                 {"last_heartbeat_s_ago", ago},
                                 {"heartbeat", a.heartbeat},
                                 {"printers", a.printers}});
    }
    for (const auto& j : jobs) {
        auto member = [&](const char* name) { return j.record.value(name, json()); };
        out["jobs"].push_back({{"id", j.id},
                               {"token", j.token},
                               {"printer", member("printer")},
                               {"title", member("title")},
                               {"copies", member("copies")},
                               {"content_type", member("content_type")},
                               {"status", j.status},
                               {"error", j.error}});
    }
    return out;
}

CloudServer::CloudServer(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {
    impl_->version_reply = {{"version", "1.4.0"}, {"download_url", ""}, {"checksum", ""}};
}

CloudServer::~CloudServer() {
    stop();
}

void CloudServer::start() {
    std::lock_guard lifecycle(impl_->lifecycle_mu);
    if (impl_->server) return;
    auto server = std::make_unique<httplib::Server>();
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    // The server library reads the body of a PUT or POST without Content-Length until the
    // connection closes, where HTTP says there is none (a PUT without body from curl). Such
    // requests are answered before the library tries to read.
    server->set_pre_routing_handler(
        [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
            if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
                return httplib::Server::HandlerResponse::Unhandled;
            impl->handle(req, res);
            return httplib::Server::HandlerResponse::Handled;
        });
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // An idle keep-alive connection holds a server thread, and stop() waits for it.
    server->set_keep_alive_timeout(1);
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = false;
    }

    // The library's default lets a second server bind the same port beside this one, and the
    // system would then split the requests between the two without a word.
    server->set_socket_options(
        [](socket_t sock) { platform::listen_exclusively(static_cast<intptr_t>(sock)); });

    const std::string& host = impl_->options.host;
    const int wanted = impl_->port != 0 ? impl_->port.load() : impl_->options.port;
    int port = wanted;
    errno = 0;
    if (port == 0) {
        port = server->bind_to_any_port(host);
    } else if (!server->bind_to_port(host, port)) {
        port = -1;
    }
    if (port < 0) {
        const bool in_use = errno == EADDRINUSE;
        throw std::runtime_error("devcloud: no se pudo escuchar en " + host + ":" +
                                 std::to_string(wanted) +
                                 (in_use ? ": el puerto ya está en uso (¿otra nube de desarrollo "
                                           "u otro programa?)"
                                         : ""));
    }
    impl_->port = port;
    // The pool's threads are made here rather than by the accept thread: a thread made while
    // another thread of the process is inside execve fails with EAGAIN, and the updater's tests
    // exec right after start().
    auto* pool = new httplib::ThreadPool(SERVER_THREADS);
    server->new_task_queue = [pool] { return pool; };
    impl_->thread = std::thread([s = server.get()] { s->listen_after_bind(); });
    // The socket already listens; waiting for the accept loop makes stop() right after start()
    // safe.
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server = std::move(server);
    impl_->listening = true;
}

void CloudServer::stop() {
    std::lock_guard lifecycle(impl_->lifecycle_mu);
    if (!impl_->server) return;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server->stop();
    impl_->thread.join();
    impl_->server.reset();
    impl_->listening = false;
}

bool CloudServer::running() const {
    return impl_->listening;
}

int CloudServer::port() const {
    return impl_->port;
}

std::string CloudServer::Impl::base_url() const {
    std::string host = options.host;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port.load());
}

std::string CloudServer::base_url() const {
    return impl_->base_url();
}

std::string CloudServer::api_url() const {
    return base_url() + "/api/v1";
}

void CloudServer::add_agent(const std::string& token, const std::string& name) {
    std::lock_guard lock(impl_->mu);
    if (Agent* existing = impl_->find_agent(token)) {
        existing->name = name;
        return;
    }
    Agent agent;
    agent.id = impl_->next_agent_id++;
    agent.token = token;
    agent.name = name;
    impl_->agents.push_back(std::move(agent));
}

void CloudServer::add_account(const std::string& email, const std::string& password, json account,
                              json plan) {
    std::lock_guard lock(impl_->mu);
    impl_->accounts.push_back({email, password, std::move(account), std::move(plan)});
}

int64_t CloudServer::add_job(const std::string& token, json job) {
    std::lock_guard lock(impl_->mu);
    return impl_->add_job_locked(token, std::move(job));
}

void CloudServer::set_jobs_body(const std::string& token, std::string raw_body) {
    std::lock_guard lock(impl_->mu);
    if (raw_body.empty()) {
        impl_->jobs_bodies.erase(token);
    } else {
        impl_->jobs_bodies[token] = std::move(raw_body);
    }
}

json CloudServer::reports() const {
    std::lock_guard lock(impl_->mu);
    return impl_->reports;
}

void CloudServer::put_file(const std::string& name, std::string bytes, std::string content_type) {
    std::lock_guard lock(impl_->mu);
    impl_->files[name] =
        File{std::make_shared<const std::string>(std::move(bytes)), std::move(content_type)};
}

std::string CloudServer::file_url(const std::string& name) const {
    return base_url() + "/files/" + percent_encoded(name);
}

void CloudServer::set_version_reply(json reply, int status) {
    std::lock_guard lock(impl_->mu);
    impl_->version_reply = std::move(reply);
    impl_->version_status = status;
}

void CloudServer::set_fault(const std::string& method, const std::string& path_regex, Fault f) {
    std::regex path(path_regex);
    std::lock_guard lock(impl_->mu);
    auto& faults = impl_->faults;
    faults.erase(std::remove_if(faults.begin(), faults.end(),
                                [&](const FaultRule& r) {
                                    return r.method == method && r.pattern == path_regex;
                                }),
                 faults.end());
    faults.push_back(FaultRule{method, path_regex, std::move(path), std::move(f)});
}

void CloudServer::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

void CloudServer::on(const std::string& method, const std::string& path_regex,
                     std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::regex path(path_regex);
    std::lock_guard lock(impl_->mu);
    impl_->routes.push_back(CustomRoute{method, std::move(path), std::move(handler)});
}

std::vector<RecordedRequest> CloudServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::vector<RecordedRequest> CloudServer::requests(const std::string& method,
                                                   const std::string& path_regex) const {
    const std::regex path(path_regex);
    std::vector<RecordedRequest> out;
    std::lock_guard lock(impl_->mu);
    for (const auto& r : impl_->recorded) {
        if (method_matches(method, r.method) && std::regex_match(r.path, path)) out.push_back(r);
    }
    return out;
}

size_t CloudServer::count(const std::string& method, const std::string& path_regex) const {
    const std::regex path(path_regex);
    std::lock_guard lock(impl_->mu);
    return std::count_if(impl_->recorded.begin(), impl_->recorded.end(), [&](const auto& r) {
        return method_matches(method, r.method) && std::regex_match(r.path, path);
    });
}

bool CloudServer::wait_for(const std::string& method, const std::string& path_regex, size_t n,
                           std::chrono::milliseconds timeout) const {
    const std::regex path(path_regex);
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        const auto seen =
            std::count_if(impl_->recorded.begin(), impl_->recorded.end(), [&](const auto& r) {
                return method_matches(method, r.method) && std::regex_match(r.path, path);
            });
        return static_cast<size_t>(seen) >= n;
    });
}

void CloudServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

json CloudServer::state() const {
    std::lock_guard lock(impl_->mu);
    return impl_->state_locked();
}

}  // namespace devcloud

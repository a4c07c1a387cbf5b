#pragma once
// The agent's own web service on 127.0.0.1: every request read whole by the setup's request
// guard, within its limits, then routed by the HTTP library. The setup wizard and the status
// page put their routes on it; one port serves both in a first run.
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "modules/setup_wizard/setup_wizard_guard.h"

namespace local_service {

using RequestLimits = setup_wizard::RequestLimits;

class LocalService {
  public:
    // Runs before routing, in the order added; the first that answers ends the request.
    using Check = std::function<httplib::Server::HandlerResponse(const httplib::Request&,
                                                                 httplib::Response&)>;

    explicit LocalService(RequestLimits limits = {});
    ~LocalService();  // stops the service and waits for its threads
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Routes and checks are all added before serve().
    httplib::Server& routes();
    void add_check(Check check);

    // Takes the port on 127.0.0.1 for this service alone (0: any free port); false when
    // that cannot be done.
    bool listen(int port);
    // Serves on a thread of its own until stop(), each connection on a thread of its own.
    void serve();
    void stop();
    int port() const;

    // The request names this service as its host: exactly one Host header, "localhost" or
    // "127.0.0.1" with the port. Any other name may be a foreign page reached through DNS
    // rebinding.
    bool own_host(const httplib::Request& req) const;
    // `origin` is a page of this service.
    bool own_origin(const std::string& origin) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A JSON body {"error": text} with the status and no caching.
void send_error(httplib::Response& res, int status, const std::string& text);

// The standard text of a refusal with `status`.
std::string status_text(int status);

}  // namespace local_service

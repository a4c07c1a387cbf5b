#pragma once
// The local setup service behind run_setup: its endpoints, the log-in on the user's behalf and
// the setup-done signal. Tests and the page's test server drive it directly.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/api_client/records.h"
#include "modules/setup_wizard/setup_wizard_guard.h"
#include "modules/setup_wizard/setup_wizard_page.h"

namespace local_service {
class LocalService;
}

namespace setup_wizard {

class SetupService {
  public:
    struct Config {
        std::string api_url;
        int port = 7171;  // 0: any free port
        ComputerIdentity identity;
        std::function<std::vector<PrinterRecord>()> list_printers;  // empty: printer discovery
        std::string_view page_template = SETUP_HTML;
        RequestLimits request_limits;
        // Further pages on the same port (the status page), added before it serves.
        std::function<void(local_service::LocalService&)> more_routes;
    };

    explicit SetupService(Config config);
    ~SetupService();  // stops the service and waits for its thread
    SetupService(const SetupService&) = delete;
    SetupService& operator=(const SetupService&) = delete;

    // Takes the port on 127.0.0.1 for this service alone; false when that cannot be done.
    bool listen();
    // Serves on a thread of its own until stop(), each connection on a thread of its own.
    void serve();
    void stop();

    int port() const;
    bool done() const;
    // True once /setup/done or /setup/finish was requested; false when `timeout` passed first.
    bool wait_done(std::chrono::milliseconds timeout);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace setup_wizard

#pragma once
// The local setup service behind run_setup: the page, the log-in on the user's behalf and the
// setup-done signal. Tests and the page's test server drive it directly.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/records.h"

namespace setup_wizard {

// The page template, embedded at build time from setup_page.html.
extern const std::string_view SETUP_HTML;

constexpr std::chrono::seconds SETUP_TIMEOUT{900};
constexpr std::chrono::milliseconds BROWSER_DELAY{1500};

struct ComputerIdentity {
    std::string host_name;
    std::string os;  // platform name, a blank, the release text: "Linux 6.1.0-18-amd64"
};

// Taken from the platform once per setup run.
ComputerIdentity _computer_identity();

// The template with every marker replaced in one pass (an inserted value is never searched
// for markers): host name and OS HTML-escaped, the API URL as a JavaScript string literal.
std::string _page_text(std::string_view page_template, const ComputerIdentity& identity,
                       const std::string& api_url);

class SetupService {
  public:
    struct Config {
        std::string api_url;
        int port = 7171;  // 0: any free port
        ComputerIdentity identity;
        std::function<std::vector<PrinterRecord>()> list_printers;  // empty: printer discovery
        std::string_view page_template = SETUP_HTML;
    };

    explicit SetupService(Config config);
    ~SetupService();  // stops the service and waits for its thread
    SetupService(const SetupService&) = delete;
    SetupService& operator=(const SetupService&) = delete;

    // Takes the port on 127.0.0.1 for this service alone; false when that cannot be done.
    bool listen();
    // Serves on a thread of its own until stop().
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

// What a setup run depends on beyond its arguments. The agent keeps the defaults; tests
// shorten the wait and replace the browser.
struct RunOptions {
    std::chrono::milliseconds timeout = SETUP_TIMEOUT;
    std::chrono::milliseconds browser_delay = BROWSER_DELAY;
    std::function<void(const std::string& url)> open_browser;  // empty: the default browser
};
void set_run_options(RunOptions options);

}  // namespace setup_wizard

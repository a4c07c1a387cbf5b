#pragma once
// The status page at http://localhost:{port}/ while the agent runs: who the agent is, how its
// last heartbeat and printer sync went, its printers with a test-page button each, the last
// jobs of this run and a link to the log. Served on the agent's local service, so it is as
// guarded as the setup page; the test print needs a token that only the page holds.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "modules/api_client/records.h"
#include "modules/job_poller/job_history.h"

namespace local_service {
class LocalService;
}

namespace status_page {

// The most of the log the page shows: its end.
constexpr size_t LOG_TAIL_BYTES = 256 * 1024;

struct Identity {
    std::string agent_name;
    std::string version;
    std::string api_url;  // never the token
};
void set_identity(Identity identity);

// The outcomes the page shows; written by the presence and start-up steps.
void record_heartbeat(bool ok);
void record_printer_sync(bool ok, const std::vector<PrinterRecord>& printers);

// The local printers as last synced (the names the tray offers for a test page).
std::vector<std::string> printer_names();

// "http://localhost:{port}/".
std::string address(int port);

// The page's address once a service serves it; empty while none does.
std::optional<std::string> served_address();

// Adds the page's routes and checks to a service that does not serve yet.
void add_routes(local_service::LocalService& service);

// A service of its own on `port` for the life of the process. When the port cannot be had the
// agent goes on without the page: one WARNING, false.
bool serve(int port);

struct Outcome {
    std::chrono::system_clock::time_point at;
    bool ok = false;
};

struct Snapshot {
    Identity identity;
    std::string status;
    std::optional<Outcome> heartbeat;
    std::optional<Outcome> printer_sync;
    std::vector<PrinterRecord> printers;
    std::vector<job_history::Entry> jobs;  // newest first
};
Snapshot snapshot();

}  // namespace status_page

#pragma once
// The agent's presence: the first printer sync at start, then the heartbeat and printer-sync
// schedule of the presence thread.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace agent_main {

constexpr int PRINTER_SYNC_INTERVAL = 30;
constexpr int PRESENCE_LOOK_INTERVAL = 5;

// The first printer sync, on the main thread.
void _sync_printers();

// One periodic printer sync; skipped while the printing system does not answer.
void _periodic_printer_sync();

// Body of the presence thread; never returns.
[[noreturn]] void _heartbeat_loop();

struct PresenceSchedule {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds look{PRESENCE_LOOK_INTERVAL * 1000};
    std::chrono::milliseconds heartbeat_interval{60 * 1000};
    std::chrono::milliseconds printer_interval{PRINTER_SYNC_INTERVAL * 1000};
    int port = 7171;
    std::string version;
    // The monotonic clock and the pause between looks; tests put a simulated clock in their
    // place, so that a schedule of minutes runs in an instant and always the same way.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// The presence loop on a given schedule, until `keep_going` answers false after a look.
void run_presence(const PresenceSchedule& schedule, const std::function<bool()>& keep_going);

}  // namespace agent_main

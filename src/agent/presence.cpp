#include "agent/presence.h"

#include <thread>
#include <vector>

#include "agent/startup_values.h"
#include "modules/api_client/api_client.h"
#include "modules/logger/logger.h"
#include "modules/printer_discovery/printer_discovery.h"
#include "modules/tray_icon/status_page.h"

namespace agent_main {
namespace {

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("main");
    return l;
}

struct Task {
    std::chrono::milliseconds interval;
    std::function<void()> run;
    std::chrono::steady_clock::time_point due;
};

}  // namespace

void _sync_printers() {
    log()->info("Detectando impresoras locales...");
    const auto printers = printer_discovery::get_local_printers();
    if (printers.empty()) {
        log()->warn("No se encontraron impresoras. ¿Están instalados los drivers?");
        return;
    }
    std::string names = "[";
    for (size_t i = 0; i < printers.size(); ++i) {
        if (i) names += ", ";
        names += "'" + printers[i].name + "'";
    }
    names += "]";
    log()->info("Detectadas {} impresora(s): {}", printers.size(), names);
    status_page::record_printer_sync(api_client::sync_printers(printers), printers);
}

void _periodic_printer_sync() {
    // An empty list from a printing system that did not answer would take every printer of
    // the account offline; the next pass that gets an answer syncs again.
    const auto found = printer_discovery::discover_local_printers();
    if (found.unreachable) {
        log()->info("Sincronización de impresoras omitida: el sistema de impresión no responde.");
        return;
    }
    status_page::record_printer_sync(api_client::sync_printers(found.printers), found.printers);
}

void run_presence(const PresenceSchedule& schedule, const std::function<bool()>& keep_going) {
    const auto start = schedule.now();
    // Registered in this order, so a heartbeat goes first when both fall due at one look.
    std::vector<Task> tasks;
    tasks.push_back({schedule.heartbeat_interval,
                     [&] {
                         status_page::record_heartbeat(
                             api_client::heartbeat(schedule.port, schedule.version));
                     },
                     start + schedule.heartbeat_interval});
    tasks.push_back({schedule.printer_interval, [] { _periodic_printer_sync(); },
                     start + schedule.printer_interval});
    do {
        for (auto& task : tasks) {
            if (schedule.now() < task.due) continue;
            try {
                task.run();
            } catch (const std::exception& e) {
                log()->error("Error en la tarea periódica: {}", e.what());
            }
            // The next due time counts from this one, so the rhythm does not drift with the
            // time the requests take; after a long stall the task runs once, not once per
            // missed interval.
            task.due += task.interval;
            if (const auto now = schedule.now(); task.due <= now) task.due = now + task.interval;
        }
        schedule.sleep(schedule.look);
    } while (keep_going());
}

void _heartbeat_loop() {
    const auto& g = globals();
    PresenceSchedule schedule;
    schedule.heartbeat_interval = std::chrono::seconds(g.HEARTBEAT_INTERVAL);
    schedule.port = g.AGENT_HTTP_PORT;
    schedule.version = AGENT_VERSION;
    for (;;) run_presence(schedule, [] { return true; });
}

}  // namespace agent_main

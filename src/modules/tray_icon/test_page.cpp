// Printing the test page: the same call as a job's, its outcome kept and notified.
#include "modules/tray_icon/test_page.h"

#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "modules/job_poller/job_history.h"
#include "modules/logger/logger.h"
#include "modules/print_engine/print_engine.h"
#include "platform/system.h"
#include "util/text.h"

namespace test_page {
namespace {

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("test_page");
    return l;
}

std::mutex _hooks_lock;
Hooks _hooks;

// Printers with a test page under way: a second press waits for the first to end.
// Never destroyed: a test page may still be printing on its own thread when the process ends.
std::mutex& _busy_lock = *new std::mutex;
std::set<std::string>& _busy = *new std::set<std::string>;

// Returns a copy with the gaps filled, so a configure() during a print does not change the hooks
// in use. The defaults go into the copy, leaving _hooks as configured.
Hooks current_hooks() {
    std::lock_guard lock(_hooks_lock);
    Hooks h = _hooks;
    if (!h.print) {
        h.print = [](const std::string& printer, const std::string& content_type, int copies,
                     const std::optional<std::string>& url, const std::optional<std::string>& raw) {
            print_engine::print_job(printer, content_type, copies, url, raw, {});
        };
    }
    if (!h.paper) {
        h.paper = [](const std::string& printer) -> std::optional<Paper> {
            const auto area = print_engine::printable_area(printer);
            // No area known is not an error: print_with() then falls back to the default Paper.
            if (!area) return std::nullopt;
            return Paper{area->width_pt, area->height_pt, area->roll};
        };
    }
    return h;
}

std::string now_text() {
    const std::tm t = platform::local_time(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &t);
    return buf;
}

void notify(const Hooks& h, const std::string& title, const std::string& message) {
    try {
        if (h.notify) h.notify(title, message);
    } catch (...) {
        // A notification that cannot be shown changes nothing.
    }
}

// Returns an empty string on success and the error text otherwise, so a print failure reaches the
// caller as a value, not an exception.
std::string print_with(const Hooks& h, const std::string& printer) {
    std::optional<Paper> paper;
    try {
        // A failed size query must not stop the print: `paper` stays empty and the default size is
        // used.
        paper = h.paper(printer);
    } catch (const std::exception& e) {
        log()->debug("[{}] Tamaño de papel desconocido ({}); se usa A4", printer, e.what());
    }
    const std::string pdf =
        make_pdf({h.agent_name, h.version, printer, now_text()}, paper.value_or(Paper{}));
    try {
        h.print(printer, "pdf_base64", 1, std::nullopt, pdf);
        return "";
    } catch (const std::exception& e) {
        // An exception with an empty message gets a text of its own, because an empty result would
        // be read as success.
        return e.what()[0] ? e.what() : "Error desconocido al imprimir";
    } catch (...) {
        return "Error desconocido al imprimir";
    }
}

}  // namespace

void configure(Hooks hooks) {
    std::lock_guard lock(_hooks_lock);
    _hooks = std::move(hooks);
}

std::string print_now(const std::string& printer) {
    const Hooks h = current_hooks();
    // The cleaned name is for the log, the history and the notification. The printer itself is
    // addressed by the name as given, since a changed one might not match.
    const std::string name = util::sanitize_utf8(printer);
    log()->info("[{}] Imprimiendo página de prueba", name);
    // The key ties this start to the finished() call below, which closes the same history entry
    // with one attempt.
    const uint64_t key = job_history::started_test_page(name, TITLE);
    const std::string error = print_with(h, printer);
    job_history::finished(key, 1, error);
    if (error.empty()) {
        log()->info("[{}] Página de prueba impresa", name);
        notify(h, "Impresión completada ✓", "'" + std::string(TITLE) + "' → " + name);
    } else {
        log()->error("[{}] Página de prueba — error: {}", name, error);
        notify(h, "Error de impresión ✗",
               "'" + std::string(TITLE) + "' falló en " + name + "\n" +
                   util::utf8_prefix(util::sanitize_utf8(error), 80));
    }
    return error;
}

bool print_in_background(const std::string& printer) {
    {
        std::lock_guard lock(_busy_lock);
        // Check and mark are one step under the lock: of two presses at once, one inserts the name
        // and the other gets false. The block ends the lock before the thread starts.
        if (!_busy.insert(printer).second) return false;
    }
    try {
        std::thread([printer] {
            print_now(printer);
            // Taken after printing, so a slow printer does not hold up presses for others.
            std::lock_guard lock(_busy_lock);
            _busy.erase(printer);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        // The thread could not start, so nothing else would remove the name; left in, it would
        // refuse every later test page for this printer.
        std::lock_guard lock(_busy_lock);
        _busy.erase(printer);
        return false;
    }
}

}  // namespace test_page

/*
 * Tests the settings file for a token and runs the local setup service until it reports that the
 * setup is done. A setup run takes its port first, then schedules the browser, then starts serving
 * and blocks in the wait. A port that cannot be opened and a wait that times out both end the
 * process with exit code 1, so a return from the run means success. The run options come from a
 * shared slot that tests can override.
 */
#include "modules/setup_wizard/setup_wizard.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "config/base_dir.h"
#include "modules/logger/logger.h"
#include "modules/setup_wizard/setup_wizard_service.h"
#include "platform/browser.h"
#include "util/exit.h"
#include "util/text.h"

namespace setup_wizard {
namespace {

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("setup_wizard");
    return l;
}

// Looks at each occurrence of the key, not just the first. In
// "ORVANTIS_AGENT_TOKEN=abc\nORVANTIS_AGENT_TOKEN=\n" the first is followed by "a" and passes, the
// second by a line end, so the result is true.
bool token_line_is_empty(const std::string& text) {
    static const std::string key = "ORVANTIS_AGENT_TOKEN=";
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
        const size_t after = pos + key.size();
        if (after < text.size() && (text[after] == '\n' || text[after] == '\r')) return true;
    }
    return false;
}

util::SeamSlot<RunOptions> g_options;

RunOptions current_options() {
    return g_options.get();
}

void _open_browser(const std::string& url, const RunOptions& options) {
    auto open = options.open_browser ? options.open_browser : platform::open_browser;
    const auto delay = options.browser_delay;
    try {
        // The lambda holds copies of all it uses, because the detached thread can outlive this
        // call and its arguments.
        std::thread([open, delay, url] {
            std::this_thread::sleep_for(delay);
            // An exception that left the thread's function would terminate the whole process.
            try {
                open(url);
            } catch (...) {
                // Ignored: the log line carries the address for the user to open by hand.
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread there is no browser either; the log line still gives the address.
    }
}

}  // namespace

std::filesystem::path ENV_PATH() {
    return config::env_path();
}

bool needs_setup() {
    const auto path = ENV_PATH();
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("ORVANTIS_AGENT_TOKEN=") == std::string::npos) return true;
    return token_line_is_empty(text);
}

ScopedRunOptionsForTesting::ScopedRunOptionsForTesting(RunOptions options)
    : ScopedSeam(g_options, std::move(options)) {}

void run_setup(const std::string& api_url, int port,
               std::function<void(local_service::LocalService&)> more_routes) {
    const RunOptions options = current_options();
    SetupService::Config config;
    config.api_url = api_url;
    config.port = port;
    config.more_routes = std::move(more_routes);
    config.identity = _computer_identity();
    // Never deleted: the service keeps answering until the process ends.
    auto* service = new SetupService(std::move(config));
    // The port is held before the browser is sent to it, so the page that opens belongs to this
    // process.
    if (!service->listen()) {
        delete service;
        // Another program on the port would get the user's password typed into its page.
        log()->error(
            "No se pudo abrir el puerto {} para el asistente de configuración: otro programa lo "
            "está usando. Indica otro puerto con AGENT_HTTP_PORT (en el entorno o en el archivo "
            ".env junto al agente) y vuelve a iniciarlo.",
            port);
        util::exit_process(1);
    }
    const std::string url = "http://localhost:" + std::to_string(port) + "/setup";
    _open_browser(url, options);
    log()->info("Setup wizard disponible en {}", url);
    service->serve();
    // A successful wait leaves the service running, so the further routes stay reachable on the
    // same port.
    if (!service->wait_done(options.timeout)) {
        log()->error("Timeout en setup wizard. Cierra y vuelve a intentar.");
        util::exit_process(1);
    }
    log()->info("Setup completado. Iniciando agente...");
}

}  // namespace setup_wizard

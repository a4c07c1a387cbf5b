#include "agent/startup.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/presence.h"
#include "agent/startup_values.h"
#include "config/base_dir.h"
#include "config/env_file.h"
#include "modules/api_client/api_client.h"
#include "modules/auto_updater/auto_updater.h"
#include "modules/job_poller/job_poller.h"
#include "modules/logger/logger.h"
#include "modules/print_engine/print_engine.h"
#include "modules/printer_discovery/printer_discovery.h"
#include "modules/setup_wizard/setup_wizard.h"
#include "modules/tray_icon/status_page.h"
#include "modules/tray_icon/test_page.h"
#include "modules/tray_icon/tray_icon.h"
#include "net/http.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "util/exit.h"
#include "util/text.h"

namespace agent_main {
namespace {

// In the base directory; locked while an agent runs there.
constexpr const char* INSTANCE_LOCK_FILE = "orvantis-agent.lock";

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("main");
    return l;
}

constexpr const char* BOX_TITLE = "Orvantis Print Agent";
constexpr const char* ALREADY_RUNNING = "El Agente de Impresión ya está en ejecución.";

bool g_windowless = false;

std::string log_hint() {
    return "\n\nLos detalles están en el registro del agente:\n" +
           util::path_utf8(config::base_dir() / "logs" / "agent.log");
}

// Once the log is open, every start-up error ends through util::exit_process with its ERROR
// line written: the windowless program shows that line too, as nobody sees its console.
void show_startup_failure(int code) {
    std::string text = logger::last_error();
    if (text.empty())
        text = "El agente se detuvo al iniciar (código " + std::to_string(code) + ").";
    platform::show_message_box(platform::BoxKind::error, BOX_TITLE, text + log_hint());
}

// Before the log is open: the console, one line appended to the log file, and the box.
[[noreturn]] void fail_before_logging(const std::string& message) {
    platform::write_text(platform::Stream::err, "Error: " + message + "\n");
    logger::append_line(config::base_dir(), spdlog::level::err, "main", message);
    if (g_windowless)
        platform::show_message_box(platform::BoxKind::error, BOX_TITLE, message + log_hint());
    util::exit_process(1);
}

// The port the running agent serves on, as its settings name it.
int running_agent_port(const std::filesystem::path& base) {
    try {
        config::load_env_file(base / ".env", /*override=*/false);
    } catch (const std::exception&) {
    }
    int port = 7171;
    if (const auto text = platform::get_env("AGENT_HTTP_PORT"))
        if (!util::parse_decimal_int(*text, port) || port < 1 || port > 65535) port = 7171;
    return port;
}

bool answers(const std::string& url) {
    try {
        net::Request request;
        request.url = url;
        request.timeout_seconds = 2;
        request.follow_redirects = true;
        request.max_body_bytes = 1u << 20;
        const auto reply = net::perform(request);
        return reply.status >= 200 && reply.status < 400;
    } catch (const std::exception&) {
        return false;
    }
}

// A second start (a click on the Start Menu entry while the agent runs): the running agent's
// tray says it runs; the windowless program opens the agent's page, or says so in a box.
[[noreturn]] void tell_already_running(const std::filesystem::path& base) {
    const std::string line = "Ya hay un agente en ejecución en la carpeta '" +
                             util::path_utf8(base) + "'. Solo puede funcionar uno por carpeta.";
    platform::write_text(platform::Stream::err, "Error: " + line + "\n");
    logger::append_line(base, spdlog::level::warn, "main", line);
    platform::signal_lock_holder(base / INSTANCE_LOCK_FILE);
    if (g_windowless) {
        const std::string page =
            "http://localhost:" + std::to_string(running_agent_port(base)) + "/";
        if (answers(page)) {
            logger::append_line(base, spdlog::level::info, "main",
                                "Se abre la página del agente en ejecución: " + page);
            platform::open_browser(page);
        } else
            platform::show_message_box(platform::BoxKind::information, BOX_TITLE,
                                       std::string(ALREADY_RUNNING) +
                                           "\n\nSolo puede funcionar uno a la vez; el que está "
                                           "en marcha sigue recibiendo los trabajos de impresión.");
    }
    util::exit_process(1);
}

// Before the settings and the log: a second agent must not touch the first one's log files.
void hold_instance_lock() {
    const auto base = config::base_dir();
    bool held = false;
    const auto file = base / INSTANCE_LOCK_FILE;
    try {
        held = platform::hold_instance_lock(file);
    } catch (const platform::ForeignLockFile& e) {
        // Not a running agent of this user: saying so would send them looking for one.
        const std::string owner = e.owner().empty() ? "" : " (" + e.owner() + ")";
        fail_before_logging("El archivo de bloqueo '" + util::path_utf8(file) +
                            "' pertenece a otro usuario" + owner +
                            ", no a un agente en ejecución de este usuario. Cada usuario necesita "
                            "su propia carpeta del agente; si no, pide a ese usuario que borre el "
                            "archivo.");
    } catch (const std::exception& e) {
        fail_before_logging(e.what());
    }
    if (!held) tell_already_running(base);
}

// The running agent's answer to a second start: its tray says that it already runs.
void watch_second_starts() {
    try {
        platform::watch_lock_signals(config::base_dir() / INSTANCE_LOCK_FILE, [] {
            log()->info("Se intentó iniciar otro agente en esta carpeta; este sigue en marcha.");
            tray_icon::notify(BOX_TITLE, ALREADY_RUNNING);
        });
    } catch (const std::exception& e) {
        log()->debug("Sin aviso de un segundo inicio: {}", e.what());
    }
}

void configure(int argc, char** argv) {
    const auto base = config::base_dir();
    try {
        config::load_env_file(base / ".env", /*override=*/false);
    } catch (const std::exception& e) {
        fail_before_logging(e.what());
    }
    try {
        logger::init(base,
                     logger::level_from_text(platform::get_env("LOG_LEVEL").value_or("INFO")));
    } catch (const std::exception& e) {
        fail_before_logging(e.what());
    }
    if (g_windowless) util::set_exit_notice(show_startup_failure);
    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        globals() = read_startup_values(parse_dev_url(args), base);
    } catch (const std::exception& e) {
        log()->error("{}", e.what());
        util::exit_process(1);
    }
}

void start_thread(const char* what, void (*body)()) {
    try {
        std::thread(body).detach();
    } catch (const std::system_error& e) {
        log()->error("No se pudo iniciar el hilo de {}: {}", what, e.what());
        util::exit_process(1);
    }
}

[[noreturn]] void idle_loop() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void set_windowless(bool windowless) {
    g_windowless = windowless;
}

void _banner() {
    platform::write_text(platform::Stream::out,
                         std::string("\n"
                                     "╔══════════════════════════════════════════════════════╗\n"
                                     "║        Orvantis Print Agent  v") +
                             AGENT_VERSION +
                             "                  ║\n"
                             "║        Sorvenica — Cloud Print Bridge                ║\n"
                             "╚══════════════════════════════════════════════════════╝\n"
                             "\n");
}

bool _check_first_run() {
    if (!setup_wizard::needs_setup()) return false;
    auto& g = globals();
    log()->info("Primera ejecución — iniciando setup wizard...");
    // The setup's port goes on serving the status page once the setup has ended.
    setup_wizard::run_setup(g.API_URL, g.AGENT_HTTP_PORT, status_page::add_routes);
    try {
        config::load_env_file(setup_wizard::ENV_PATH(), /*override=*/true);
        _reload_globals(g);
    } catch (const std::exception& e) {
        log()->error("{}", e.what());
        util::exit_process(1);
    }
    return true;
}

// What the status page and the test page name; the page itself serves from here on.
void _start_status_page(bool on_setup_port) {
    const auto& g = globals();
    status_page::set_identity({g.AGENT_NAME, AGENT_VERSION, g.API_URL});
    test_page::Hooks hooks;
    hooks.agent_name = g.AGENT_NAME;
    hooks.version = AGENT_VERSION;
    hooks.notify = tray_icon::notify;
    test_page::configure(std::move(hooks));
    if (!on_setup_port) status_page::serve(g.AGENT_HTTP_PORT);
}

void _validate_config() {
    if (globals().AGENT_TOKEN.empty()) {
        log()->error("ORVANTIS_AGENT_TOKEN no configurado. Elimina el .env y ejecuta de nuevo.");
        util::exit_process(1);
    }
}

void _remove_leftover_files() {
    try {
        if (const size_t n = print_engine::remove_leftover_temp_files(); n > 0)
            log()->info("Eliminados {} PDF temporales de una ejecución anterior", n);
    } catch (const std::exception& e) {
        log()->warn("No se limpiaron los PDF temporales: {}", e.what());
    }
}

void _remove_update_leftovers() {
    try {
        auto_updater::remove_update_leftovers();
    } catch (const std::exception& e) {
        log()->warn("No se limpiaron los restos de la actualización: {}", e.what());
    }
}

void _check_update() {
    try {
        auto_updater::check_and_update(globals().API_URL, AGENT_VERSION);
    } catch (const std::exception& e) {
        log()->warn("Auto-update check falló: {}", e.what());
    }
}

int main(int argc, char** argv) {
    // Before the first byte of output: the banner and early errors are UTF-8.
    platform::prepare_console();
    // A quota on file size must not end the agent at its next log line.
    platform::fail_writes_past_size_limit();
    // An update runs the new program so before it takes over; nothing else happens then.
    if (argc == 2 && std::string(argv[1]) == auto_updater::PROBE_ARGUMENT) {
        platform::write_text(platform::Stream::out, std::string(AGENT_VERSION) + "\n");
        util::exit_process(0);
    }
    platform::set_process_arguments(std::vector<std::string>(argv, argv + argc));
    job_poller::Hooks job_hooks;
    job_hooks.notify = tray_icon::notify;
    job_poller::configure(std::move(job_hooks));
    hold_instance_lock();
    configure(argc, argv);
    print_engine::refuse_local_documents(!net::is_loopback_url(globals().API_URL));
    // Ctrl+C ends the agent at any point with the same line and exit code.
    platform::watch_interrupts([] {
        log()->info("Agente detenido.");
        util::exit_process(0);
    });
    const auto& g = globals();
    _remove_leftover_files();
    _remove_update_leftovers();

    _banner();
    const bool setup_ran = _check_first_run();
    _validate_config();
    _check_update();
    _start_status_page(setup_ran);

    log()->info("Agente : {}  v{}", g.AGENT_NAME, AGENT_VERSION);
    log()->info("API    : {}", g.API_URL);
    log()->info("Puerto : {}", g.AGENT_HTTP_PORT);
    log()->info("Conectando con el servidor...");
    const bool connected = api_client::heartbeat(g.AGENT_HTTP_PORT, AGENT_VERSION);
    status_page::record_heartbeat(connected);
    if (!connected) {
        log()->error("No se pudo contactar al servidor. Verifica la URL y el token.");
        util::exit_process(1);
    }
    log()->info("Conexión establecida.");

    _sync_printers();

    start_thread("presencia", [] { _heartbeat_loop(); });
    log()->info("Heartbeat programado cada {}s", g.HEARTBEAT_INTERVAL);
    start_thread("consulta de trabajos", [] { job_poller::run_forever(); });
    log()->info("Agente listo. Esperando trabajos de impresión (polling cada 5s)...");
    util::set_exit_notice(nullptr);  // the start-up is over: later ends are no start-up errors
    watch_second_starts();

    tray_icon::set_status("Online");
    try {
        tray_icon::start(
            g.API_URL, g.AGENT_NAME, [] { util::exit_process(0); }, g.BASE_DIR.string(),
            AGENT_VERSION);
    } catch (const std::exception& e) {
        log()->debug("Tray icon no disponible: {}", e.what());
        idle_loop();
    }
    util::exit_process(0);
}

}  // namespace agent_main

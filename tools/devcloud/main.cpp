// orvantis-devcloud: the cloud API in memory, for running the agent on a developer's machine.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_server.h"

namespace {

// The defaults in parentheses are repeated by hand from Settings and parse_arguments, so a change
// there has to be made here as well.
const char* const USAGE = R"(Uso: orvantis-devcloud [opciones]

  --host H            dirección en la que escucha (127.0.0.1)
  --port N            puerto (9000)
  --token T           token de agente aceptado; se puede repetir (dev-agent-token)
  --agent-name NAME   nombre de los agentes de --token (Agente de desarrollo)
  --email E           correo de la cuenta para el inicio de sesión (demo@orvantis.test)
  --password P        contraseña de esa cuenta (demo1234)
  --version V         versión que anuncia la consulta de versión (1.4.0)
  --download-url U    URL de descarga de esa versión (vacía)
  --checksum C        SHA-256 de esa descarga (vacío)
  --quiet             sin una línea por petición

Publicar una versión nueva sin reiniciar la nube (la nube sirve el archivo ella misma):
  curl -d '{"version":"1.5.0","file":"/ruta/al/programa","checksum":"<sha256>"}' \
       http://127.0.0.1:9000/control/update
)";

// What the command line decides. tokens starts empty so that parse_arguments can tell whether any
// --token was given.
struct Settings {
    devcloud::Options options;
    std::vector<std::string> tokens;
    std::string agent_name = "Agente de desarrollo";
    std::string email = "demo@orvantis.test";
    std::string password = "demo1234";
    std::string version = "1.4.0";
    std::string download_url;
    std::string checksum;
};

// Exits with 2, which a script can tell from the 1 that main returns when the server cannot start.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "orvantis-devcloud: " << message << "\n\n" << USAGE;
    std::exit(2);
}

Settings parse_arguments(int argc, char** argv) {
    Settings s;
    // Replaces the library's default of any free port with a fixed one, so the agent's configured
    // URL stays valid from one run to the next.
    s.options.port = 9000;
    s.options.log_requests = true;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        // Flags without a value are handled before this point's successor, which takes the next
        // argument as a value whatever it looks like: "--token --quiet" registers the token
        // "--quiet".
        if (flag == "--quiet") {
            s.options.log_requests = false;
            continue;
        }
        if (i + 1 >= argc) usage_error("falta el valor de " + flag);
        const std::string value = argv[++i];
        if (flag == "--port") {
            try {
                size_t used = 0;
                s.options.port = std::stoi(value, &used);
                // stoi stops at the first character that is no digit, so "80a" yields 80 with used
                // = 2 against a size of 3 and is refused. The exception thrown here lands in the
                // catch below, together with those of stoi. Port 0 is accepted and lets the system
                // choose.
                if (used != value.size() || s.options.port < 0 || s.options.port > 65535)
                    throw std::out_of_range(value);
            } catch (const std::exception&) {
                usage_error("puerto inválido: " + value);
            }
        } else if (flag == "--host") {
            s.options.host = value;
        } else if (flag == "--token") {
            s.tokens.push_back(value);
        } else if (flag == "--agent-name") {
            s.agent_name = value;
        } else if (flag == "--email") {
            s.email = value;
        } else if (flag == "--password") {
            s.password = value;
        } else if (flag == "--version") {
            s.version = value;
        } else if (flag == "--download-url") {
            s.download_url = value;
        } else if (flag == "--checksum") {
            s.checksum = value;
        } else {
            usage_error("opción desconocida: " + flag);
        }
    }
    // The default token applies only when none was given. It also guarantees that tokens.front()
    // in main has an element.
    if (s.tokens.empty()) s.tokens.push_back("dev-agent-token");
    return s;
}

std::atomic<bool> interrupted{false};

// Only sets the flag, since little else is allowed inside a signal handler; the orderly stop
// happens in main.
extern "C" void on_signal(int) {
    interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse_arguments(argc, argv);

    devcloud::CloudServer cloud(s.options);
    // Agents, account and version are set before start(), so even the first request finds them.
    for (const auto& token : s.tokens) cloud.add_agent(token, s.agent_name);
    cloud.add_account(s.email, s.password,
                      {{"id", 1}, {"name", "Cuenta de desarrollo"}, {"api_key", "dev-api-key"}},
                      {{"name", "Desarrollo"}, {"max_jobs_month", 1000}, {"max_printers", 10}});
    cloud.set_version_reply(
        {{"version", s.version}, {"download_url", s.download_url}, {"checksum", s.checksum}});

    try {
        cloud.start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }

    // Printed after start() because with --port 0 the real port is known only then. The closing
    // endl flushes, so a program reading through a pipe gets these lines before the wait begins.
    std::cout << "Nube de desarrollo en " << cloud.base_url() << "/\n"
              << "API del agente: " << cloud.api_url() << '\n'
              << "  ORVANTIS_API_URL=" << cloud.api_url() << '\n'
              << "  ORVANTIS_AGENT_TOKEN=" << s.tokens.front() << '\n'
              << "Inicio de sesión: " << s.email << " / " << s.password << '\n'
              << "Ctrl+C para terminar." << std::endl;

    // Until these calls, Ctrl+C has its default effect and ends the process at once.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Reached up to about 200 ms after the signal, when the sleeping loop next looks at the flag.
    cloud.stop();
    return 0;
}

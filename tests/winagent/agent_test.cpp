// The Windows agent as a whole process under Wine, against the development cloud on the Linux
// loopback and the CUPS capture queues: what a till computer does from start to stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "cloud_server.h"
#include "platform/process.h"
#include "setup/setup_test_util.h"
#include "support/agent_process.h"
#include "support/cloud_fixture.h"
#include "support/occurrences.h"
#include "support/sandbox.h"
#include "winagent/wine_agent.h"

namespace winagent_test {
namespace {

using testsupport::occurrences;

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::scaled;
using testsupport::wait_for_requests;

constexpr const char* TOKEN = "tok-caja-windows";

std::string run_id() {
    return std::to_string(::getpid());
}

std::string linux_host_name() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    std::string name(buf);
    return name.substr(0, name.find('.'));
}

// "[LEVEL] unit — message" of every console line, without the time.
std::vector<std::string> console_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    static const std::regex line(R"(^\d\d:\d\d:\d\d (\[[A-Z]+\] .*)$)");
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::smatch m;
        if (std::regex_match(l, m, line)) out.push_back(m[1]);
    }
    return out;
}

bool has_line(const std::string& text, const std::string& wanted) {
    const auto lines = console_lines(text);
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::string base64(const std::string& in) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t g = 0;
        for (size_t k = 0; k < 3; ++k)
            g = (g << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(g >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// A PDF of `pages` pages with text in a standard font (not embedded: MuPDF's own copy draws
// it) and a rule.
std::string text_pdf(int pages, double width_pt = 226, double height_pt = 300) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        const int page = static_cast<int>(objects.size()) + 1;
        kids += std::to_string(page) + " 0 R ";
        char box[64];
        std::snprintf(box, sizeof box, "0 0 %.0f %.0f", width_pt, height_pt);
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + std::string(box) +
                          "] /Contents " + std::to_string(page + 1) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        const std::string content =
            "BT /F1 14 Tf 10 " + std::to_string(int(height_pt) - 40) +
            " Td (Panaderia Nandu - ticket " + std::to_string(i + 1) + ") Tj ET\n0 g 10 " +
            std::to_string(int(height_pt) - 60) + " 200 3 re f\nBT /F1 10 Tf 10 " +
            std::to_string(int(height_pt) - 80) + " Td (Total 12,50) Tj ET\n";
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "endstream");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

class WineAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.start();
        cloud.add_agent(TOKEN, "Caja Windows");
    }
    void TearDown() override { cloud.stop(); }

    std::string env_file(int heartbeat = 60) const {
        return "ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=" + TOKEN +
               "\nHEARTBEAT_INTERVAL=" + std::to_string(heartbeat) + "\nLOG_LEVEL=DEBUG\n";
    }

    // Started, connected and polling.
    void start_ready(WineAgent& agent, const std::map<std::string, std::string>& env = {}) {
        agent.write_env(env_file());
        agent.start({}, env);
        ASSERT_TRUE(agent.wait_for_output("Job poller iniciado — consultando cada 5s", 60s))
            << agent.stderr_text();
    }

    // Wine turns no signal into a console event: the stops through the console are the
    // console test's.
    void stop(WineAgent& agent) {
        EXPECT_TRUE(agent.running()) << agent.stderr_text();
        agent.kill();
    }

    fs::path sandbox_dir(const std::string& name) const {
        return fs::path(testsupport::Sandbox().dir()).parent_path() /
               ("orvantis-winagent-" + run_id() + "-" + name);
    }

    devcloud::CloudServer cloud;
};

// --- start, presence, discovery, stop -------------------------------------------------------

TEST_F(WineAgentTest, StartsConnectsAndRegistersItsPrinters) {
    WineAgent agent(sandbox_dir("start"));
    agent.write_env(env_file(/*heartbeat=*/1));
    agent.start();
    ASSERT_TRUE(agent.wait_for_output(
        "Agente listo. Esperando trabajos de impresión (polling cada 5s)...", 60s))
        << agent.stderr_text();
    ASSERT_TRUE(wait_for_requests(cloud, "PUT", "/api/v1/agents/[^/]+/heartbeat", 3, 20s))
        << agent.stderr_text();

    // The banner, as bytes: the same UTF-8 as the Linux agent writes.
    const std::string out = agent.stdout_text();
    EXPECT_NE(out.find("╔══════════════════════════════════════════════════════╗\r\n"
                       "║        Orvantis Print Agent  v1.4.0                  ║\r\n"
                       "║        Sorvenica — Cloud Print Bridge                ║\r\n"
                       "╚══════════════════════════════════════════════════════╝\r\n"),
              std::string::npos)
        << out;

    const std::string err = agent.stderr_text();
    const auto lines = console_lines(err);
    const std::vector<std::string> start_up = {
        "[INFO] main — Agente : Agente  v1.4.0", "[INFO] main — API    : " + cloud.api_url(),
        "[INFO] main — Puerto : 7171",           "[INFO] main — Conectando con el servidor...",
        "[INFO] main — Conexión establecida.",
    };
    auto at = lines.begin();
    for (const auto& wanted : start_up) {
        at = std::find(at, lines.end(), wanted);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << wanted << "\n" << err;
    }
    EXPECT_TRUE(has_line(err, "[INFO] main — Heartbeat programado cada 1s")) << err;
    // The log file holds the same lines, with the date, in UTF-8.
    const std::string log = agent.log_text();
    EXPECT_NE(log.find(" [INFO] main — Conexión establecida."), std::string::npos) << log;
    // Every line ends as Windows text files do, so Notepad shows them as lines.
    size_t line_feeds = 0, crlf = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] != '\n') continue;
        ++line_feeds;
        if (i > 0 && log[i - 1] == '\r') ++crlf;
    }
    EXPECT_GT(line_feeds, 5u);
    EXPECT_EQ(crlf, line_feeds) << log;

    // Discovery: every queue of this run through Wine's spooler, as exact records.
    // Wine names each printer's driver after its queue (the PPD's own driver).
    const auto syncs = cloud.requests("POST", "/api/v1/agents/[^/]+/printers");
    ASSERT_FALSE(syncs.empty());
    const std::string body = syncs.back().body;
    for (const char* role : {"raw", "gdi", "pos", "refusing"}) {
        SCOPED_TRACE(role);
        const std::string q = queue(role);
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["system_name"] = q;
        record["name"] = q;
        record["connection_type"] = "usb";
        record["capabilities"]["platform"] = "windows";
        record["capabilities"]["driver"] = q;
        EXPECT_NE(body.find(record.dump()), std::string::npos) << record.dump() << "\n" << body;
    }
    EXPECT_TRUE(agent.running());
    stop(agent);
}

TEST_F(WineAgentTest, FirstRunWritesTheSettingsAndGoesOnWithTheNewToken) {
    cloud.add_account("ana@example.com", "clave-91", {{"name", "Panadería"}, {"api_key", "ak"}},
                      {{"name", "Pro"}, {"max_jobs_month", 100}, {"max_printers", 3}});
    const int port = setuptest::free_port();
    WineAgent agent(sandbox_dir("first-run"));
    agent.start({"--dev-url", cloud.api_url()}, {{"AGENT_HTTP_PORT", std::to_string(port)}});
    ASSERT_TRUE(agent.wait_for_output(
        "Setup wizard disponible en http://localhost:" + std::to_string(port) + "/setup", 60s))
        << agent.stderr_text();

    const auto page = setuptest::send(port, "GET", "/setup");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Conectar con tu cuenta"), std::string::npos);
    const auto reply = setuptest::post_json(
        port, "/setup/connect",
        json({{"email", "ana@example.com"}, {"password", "clave-91"}, {"agent_name", "Caja Ñandú"}})
            .dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string token = reply.json()["agent"]["token"];
    const auto logins = cloud.requests("POST", ".*/agent-login");
    ASSERT_FALSE(logins.empty());
    // The DNS host name as the user knows it, not the NetBIOS name (upper case, 15 characters).
    EXPECT_EQ(logins.back().json()["hostname"], linux_host_name()) << logins.back().body;
    EXPECT_EQ(logins.back().json()["os"].get<std::string>().rfind("Windows ", 0), 0u);

    const std::string env = read_file(agent.dir() / ".env");
    EXPECT_NE(env.find("\r\nORVANTIS_AGENT_TOKEN=" + token + "\r\n"), std::string::npos) << env;
    EXPECT_TRUE(agent.wait_for_output(".env guardado en ")) << agent.stderr_text();

    EXPECT_EQ(setuptest::post_json(port, "/setup/finish", "").status, 200);
    EXPECT_TRUE(wait_for_requests(cloud, "PUT", "/api/v1/agents/" + token + "/heartbeat", 1, 30s))
        << agent.stderr_text();
    EXPECT_TRUE(agent.wait_for_output("Conexión establecida.")) << agent.stderr_text();
    EXPECT_EQ(agent.stderr_text().find("clave-91"), std::string::npos);
    EXPECT_EQ(agent.log_text().find("clave-91"), std::string::npos);
    stop(agent);
}

// The PE header's subsystem: 2 a GUI program, 3 a console program.
int pe_subsystem(const fs::path& exe) {
    const std::string bytes = read_file(exe).substr(0, 4096);
    if (bytes.size() < 0x40) return -1;
    uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3C, 4);
    // "PE\0\0", the 20-byte file header, then the optional header with Subsystem at 68.
    if (pe + 24 + 70 > bytes.size() || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
        return -1;
    uint16_t subsystem = 0;
    std::memcpy(&subsystem, bytes.data() + pe + 24 + 68, 2);
    return subsystem;
}

// The installer's program opens no console window at log-in, and still logs to its file.
TEST_F(WineAgentTest, PackagedAgentIsAGuiProgramThatLogsToItsFile) {
    EXPECT_EQ(pe_subsystem(fs::path(ORVANTIS_WINDOWS_BUILD_DIR) / "orvantis-agent.exe"), 3);
    ASSERT_EQ(pe_subsystem(fs::path(ORVANTIS_WINDOWS_BUILD_DIR) / "orvantis-agent-packaged.exe"),
              2);
    WineAgent agent(sandbox_dir("packaged"), "orvantis-agent-packaged.exe");
    agent.write_env(env_file());
    agent.start();
    ASSERT_TRUE(
        agent.wait_for_log("[INFO] job_poller — Job poller iniciado — consultando cada 5s", 60s))
        << agent.log_text() << agent.stderr_text();
    const std::string log = agent.log_text();
    EXPECT_NE(log.find("[INFO] main — Conexión establecida."), std::string::npos) << log;
    EXPECT_TRUE(wait_for_requests(cloud, "PUT", "/api/v1/agents/[^/]+/heartbeat", 1, 10s));
    agent.kill();
}

// --- the console a till computer shows -------------------------------------------------------

// In a console of its own, whose code page is the OEM one (437 here, 850 on a Spanish Windows):
// the banner and the lines are UTF-8 all the same, and both ways of stopping say so and end 0.
TEST_F(WineAgentTest, ConsoleShowsTheBannerInUtf8AndBothStopsEndCleanly) {
    for (const char* action : {"ctrl-c", "close"}) {
        SCOPED_TRACE(action);
        WineAgent agent(sandbox_dir(std::string("console-") + action));
        agent.write_env(env_file());
        agent.use_console(action, "Agente listo.");
        agent.start();
        const auto code = agent.wait_exit(90s);
        const std::string screen = agent.console_text();
        ASSERT_TRUE(code.has_value()) << screen;
        EXPECT_EQ(*code, 0) << screen;
        EXPECT_NE(screen.find("╔══════"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Sorvenica — Cloud Print Bridge"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Conexión establecida."), std::string::npos) << screen;
        // The file has every line, the stop too, whatever became of the console.
        EXPECT_NE(agent.log_text().find(" [INFO] main — Agente detenido."), std::string::npos)
            << agent.log_text();
    }
}

// --- the tray under Wine's desktop ----------------------------------------------------------

// A Windows program of the test beside the agent, in the same Wine session and on its display.
platform::RunResult run_windows_helper(const std::string& exe,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "env", "DISPLAY=" + std::string(std::getenv("ORVANTIS_WINE_DISPLAY") ?: ""), "wine",
        (fs::path(ORVANTIS_WINDOWS_BUILD_DIR) / exe).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run(argv, "", scaled(90s));
}

// As far as Wine's shell allows: the icon's window is there, one right click (as the shell
// reports it with NOTIFYICON_VERSION_4) opens the menu once, and "Salir" ends the agent with
// its offline notice.
TEST_F(WineAgentTest, TrayMenuOpensOncePerRightClickAndSalirEndsTheAgent) {
    WineAgent agent(sandbox_dir("tray"));
    start_ready(agent);
    ASSERT_FALSE(has_line(agent.stderr_text(), "[DEBUG] main — Tray icon no disponible"))
        << agent.stderr_text();

    const auto counted = run_windows_helper("tray_probe.exe", {"count"});
    EXPECT_EQ(counted.exit_code, 0) << counted.out << counted.err;
    EXPECT_NE(counted.out.find("menus=1"), std::string::npos) << counted.out;

    // "Salir" is the menu's fifth item: the title, the status, the count, "Ver mis impresoras →".
    const auto chosen = run_windows_helper("tray_probe.exe", {"choose", "5"});
    EXPECT_EQ(chosen.exit_code, 0) << chosen.out << chosen.err;
    EXPECT_EQ(agent.wait_exit(30s), 0) << agent.stderr_text();
    EXPECT_EQ(cloud.count("PUT", "/api/v1/agents/[^/]+/offline"), 1u);
    EXPECT_TRUE(
        has_line(agent.stderr_text(), "[INFO] api_client — Agente marcado offline en el servidor."))
        << agent.stderr_text();
}

// The tray's test page through the Windows route: ESC/POS raster into the receipt queue, and
// nothing reported to the cloud.
TEST_F(WineAgentTest, TrayTestPagePrintsEscPosIntoTheReceiptQueueAndReportsNothing) {
    clear_capture("pos");
    WineAgent agent(sandbox_dir("tray-test-page"));
    start_ready(agent);
    // The submenu lists the printers in the order they were synced.
    const auto syncs = cloud.requests("POST", "/api/v1/agents/[^/]+/printers");
    ASSERT_FALSE(syncs.empty());
    const auto sent = nlohmann::json::parse(syncs.back().body)["printers"];
    int entry = 0;
    for (size_t i = 0; i < sent.size(); ++i)
        if (sent[i]["system_name"] == queue("pos")) entry = static_cast<int>(i) + 1;
    ASSERT_GT(entry, 0) << syncs.back().body;

    // "Imprimir página de prueba" is the seventh item, after "Cambiar cuenta...".
    const auto chosen =
        run_windows_helper("tray_probe.exe", {"choose", "7", std::to_string(entry)});
    EXPECT_EQ(chosen.exit_code, 0) << chosen.out << chosen.err;
    const std::string bytes = wait_for_capture("pos", 100);
    EXPECT_EQ(bytes.rfind("\x1b@", 0), 0u) << agent.stderr_text();
    EXPECT_NE(bytes.find("\x1dv0"), std::string::npos);
    EXPECT_TRUE(wait_until(
        [&] {
            return has_line(agent.stderr_text(),
                            "[INFO] test_page — [" + queue("pos") + "] Página de prueba impresa");
        },
        30s))
        << agent.stderr_text();
    EXPECT_TRUE(cloud.reports().empty()) << cloud.reports().dump();
    stop(agent);
}

// --- what the windowless program tells its user ---------------------------------------------

// The text of the message box the packaged agent shows, once box_probe.exe has found it and
// pressed its OK button; a note when no box came.
std::string close_box() {
    const auto r = run_windows_helper("box_probe.exe", {"60"});
    return r.exit_code == 0 ? r.out : "(ningún cuadro: " + std::to_string(r.exit_code) + ")";
}

// A loopback port some other program listens on (`port` 0: any free one); serve() makes it
// answer every request with 200.
class HeldPort {
  public:
    explicit HeldPort(int port = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            ::close(fd_);
            throw std::runtime_error("port taken");
        }
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (server_.joinable()) server_.join();
    }
    int port() const { return port_; }
    void serve() {
        server_ = std::thread([fd = fd_] {
            for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) {
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        });
    }

  private:
    int fd_;
    int port_ = 0;
    std::thread server_;
};

// Without a console nobody sees the console: each error that ends the start-up is in the log
// and in a box, before the log is open (a .env an old Notepad saved in cp1252), after it (a
// bad setting) and from inside a unit (the setup's port taken).
TEST_F(WineAgentTest, PackagedAgentShowsEachStartUpErrorInABoxAndInItsLog) {
    HeldPort held;
    const std::string port = std::to_string(held.port());
    struct Case {
        const char* name;
        std::string env;  // the .env, none when empty
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        std::string line;  // the log line after its time
    };
    const Case cases[] = {
        {"cp1252",
         "ORVANTIS_AGENT_TOKEN=" + std::string(TOKEN) +
             "\r\nAGENT_NAME=Caja N\xFA\xF1"
             "ez\r\n",
         {},
         {},
         "[ERROR] main — El archivo "},
        {"bad setting",
         env_file() + "AGENT_HTTP_PORT=70000\n",
         {},
         {},
         "[ERROR] main — AGENT_HTTP_PORT debe ser un número entero entre 1 y 65535 (valor "
         "actual: '70000'). Corrige el archivo .env."},
        {"port taken",
         "",
         {"--dev-url", cloud.api_url()},
         {{"AGENT_HTTP_PORT", port}},
         "[ERROR] setup_wizard — No se pudo abrir el puerto " + port +
             " para el asistente de configuración"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WineAgent agent(sandbox_dir(std::string("box-") + c.name), "orvantis-agent-packaged.exe");
        if (!c.env.empty()) agent.write_env(c.env);
        agent.start(c.args, c.vars);
        const std::string box = close_box();
        EXPECT_EQ(agent.wait_exit(30s), 1) << box << agent.log_text();
        const std::string log = agent.log_text();
        const size_t at = log.find(c.line);
        ASSERT_NE(at, std::string::npos) << log;
        // The box says what the line says, and where the log is.
        const std::string message =
            log.substr(at + c.line.find("— ") + 4, log.find('\n', at) - at - c.line.find("— ") - 4);
        EXPECT_NE(box.find(message), std::string::npos) << box << "\n" << message;
        EXPECT_NE(box.find("agent.log"), std::string::npos) << box;
    }
}

// A click on the Start Menu entry while the agent runs: the second copy says so in the log and
// in a box, and the running agent hears of it (its tray tells the user). When the running agent
// answers on its port, its page opens instead of the box.
TEST_F(WineAgentTest, SecondStartSaysTheAgentIsAlreadyRunning) {
    // The agent's port is taken by a program that does not answer yet, so the running agent goes
    // on without its page and the second start finds no page there.
    HeldPort page;
    const int port = page.port();
    WineAgent first(sandbox_dir("running"), "orvantis-agent-packaged.exe");
    first.write_env(env_file() + "AGENT_HTTP_PORT=" + std::to_string(port) + "\n");
    first.start();
    ASSERT_TRUE(first.wait_for_log("Agente listo.", 60s)) << first.log_text();
    {
        WineAgent second(first.dir(), "orvantis-agent-packaged.exe", "segundo.exe");
        second.start();
        const std::string box = close_box();
        EXPECT_NE(box.find("El Agente de Impresión ya está en ejecución."), std::string::npos)
            << box;
        EXPECT_EQ(second.wait_exit(30s), 1);
        EXPECT_TRUE(first.wait_for_log(
            "[WARNING] main — Ya hay un agente en ejecución en la carpeta '", 5s))
            << first.log_text();
        EXPECT_TRUE(
            first.wait_for_log("[INFO] main — Se intentó iniciar otro agente en esta "
                               "carpeta; este sigue en marcha.",
                               10s))
            << first.log_text();
        EXPECT_TRUE(first.running());
    }

    // Now something answers on the agent's port, as the running agent's own page does.
    page.serve();
    {
        WineAgent second(first.dir(), "orvantis-agent-packaged.exe", "tercero.exe");
        second.start();
        EXPECT_EQ(second.wait_exit(60s), 1);
        EXPECT_TRUE(
            first.wait_for_log("[INFO] main — Se abre la página del agente en ejecución: "
                               "http://localhost:" +
                                   std::to_string(port) + "/",
                               5s))
            << first.log_text();
        EXPECT_TRUE(first.running());
    }
    first.kill();
}

// --- jobs -----------------------------------------------------------------------------------

// The ESC/POS stream the Linux preview tool makes of `pdf` for a printer `width` dots wide.
std::string linux_escpos(const std::string& pdf, int width) {
    testsupport::Sandbox box;
    box.write("in.pdf", pdf);
    const auto r =
        platform::run({ORVANTIS_RASTER_BINARY, "--route", "pos", "--pw", std::to_string(width),
                       box.path("in.pdf").string(), box.path("out").string()},
                      "", scaled(120s));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(box.path("out") / "escpos.bin");
}

// An 80 mm till receipt of the corpus: the standard fonts (not embedded), upright and italic.
std::string receipt_pdf() {
    return read_file(ORVANTIS_RECEIPT_PDF);
}

TEST_F(WineAgentTest, JobsComeOutOfTheirQueuesUnchangedAndAreReportedOnce) {
    for (const char* role : {"raw", "pos", "gdi"}) clear_capture(role);
    std::string raw = "RAW " + run_id() + " ";
    for (int b = 0; b < 256; ++b) raw += static_cast<char>(b);
    const std::string escpos = "\x1b@ESCPOS " + run_id() + std::string("\n\x1dV\x00\x1b@", 6);
    const std::string receipt = receipt_pdf();
    ASSERT_FALSE(receipt.empty()) << ORVANTIS_RECEIPT_PDF;
    const std::string pages = text_pdf(3, 595, 842);
    cloud.put_file("albaran.pdf", pages, "application/pdf");

    std::map<int64_t, std::string> kinds;
    kinds[cloud.add_job(TOKEN, {{"printer", queue("raw")},
                                {"title", "Bytes"},
                                {"content_type", "raw"},
                                {"content", base64(raw)}})] = "raw";
    WineAgent agent(sandbox_dir("jobs"));
    start_ready(agent);
    ASSERT_TRUE(wait_until([&] { return cloud.reports().size() >= 1; }, 60s,
                           "a job report at the fake cloud"))
        << agent.stderr_text();
    ASSERT_EQ(wait_for_capture("raw", raw.size()), raw);

    // ESC/POS next into the same queue, then the two PDF routes.
    clear_capture("raw");
    kinds[cloud.add_job(TOKEN, {{"printer", queue("raw")},
                                {"title", "Ticket"},
                                {"content_type", "escpos"},
                                {"copies", 2},
                                {"content", base64(escpos)}})] = "escpos";
    kinds[cloud.add_job(TOKEN, {{"printer", queue("pos")},
                                {"title", "Recibo"},
                                {"content_type", "pdf_base64"},
                                {"content", base64(receipt)}})] = "pdf_base64";
    kinds[cloud.add_job(TOKEN, {{"printer", queue("gdi")},
                                {"title", "Albarán"},
                                {"content_type", "pdf_url"},
                                {"content_url", cloud.file_url("albaran.pdf")}})] = "pdf_url";
    ASSERT_TRUE(wait_until([&] { return cloud.reports().size() >= kinds.size(); }, 120s,
                           "a report of every kind of job"))
        << cloud.reports().dump(1) << agent.stderr_text();

    EXPECT_EQ(wait_for_capture("raw", 2 * escpos.size()), escpos + escpos);
    // The same MuPDF and kernels on two systems: the same bytes.
    const std::string expected_pos = linux_escpos(receipt, 576);
    ASSERT_GT(expected_pos.size(), 1000u);
    const std::string got_pos = wait_for_capture("pos", expected_pos.size());
    EXPECT_EQ(got_pos.size(), expected_pos.size());
    EXPECT_TRUE(got_pos == expected_pos) << "the ESC/POS stream differs from the Linux tool's";
    // GDI pages through Wine's PostScript driver: one page each.
    const std::string ps = wait_for_capture("gdi", 1000);
    EXPECT_EQ(ps.rfind("%!PS-Adobe-", 0), 0u) << ps.substr(0, 64);
    EXPECT_EQ(occurrences(ps, "\n%%Page: "), 3u);

    // One more poll: nothing comes back, nothing is printed again.
    const size_t polls = cloud.count("GET", "/api/v1/agents/[^/]+/jobs");
    ASSERT_TRUE(
        wait_until([&] { return cloud.count("GET", "/api/v1/agents/[^/]+/jobs") >= polls + 2; },
                   30s, "two more job polls at the fake cloud"));
    std::map<int64_t, int> reported;
    for (const auto& r : cloud.reports()) {
        ++reported[r["id"].get<int64_t>()];
        EXPECT_EQ(r["outcome"], "done") << r.dump();
    }
    for (const auto& [id, kind] : kinds) EXPECT_EQ(reported[id], 1) << kind;
    EXPECT_EQ(reported.size(), kinds.size());
    EXPECT_EQ(wait_for_capture("raw", 0, 2s), escpos + escpos);
    const std::string err = agent.stderr_text();
    EXPECT_TRUE(has_line(err, "[INFO] print_engine — PDF impreso '" + queue("pos") +
                                  "' — 1 pág. | dpi=203×203 | papel=576×1598px | POS/ESC-POS"))
        << err;
    stop(agent);
}

// --- a profile and a base directory outside the ANSI code page -------------------------------

TEST_F(WineAgentTest, WorksFromAFolderAndProfileWithNonAsciiNames) {
    const fs::path profile = drive_c("users/Núñez");
    const fs::path temp = profile / "Temp";
    fs::create_directories(temp);
    clear_capture("pos");
    const std::string pdf = text_pdf(1);
    cloud.add_job(TOKEN, {{"printer", queue("pos")},
                          {"title", "Ticket"},
                          {"content_type", "pdf_base64"},
                          {"content", base64(pdf)}});
    {
        WineAgent agent(profile / fs::path(u8"Caja Ñandú"));
        start_ready(agent, {{"USERPROFILE", windows_path(profile)},
                            {"TEMP", windows_path(temp)},
                            {"TMP", windows_path(temp)}});
        ASSERT_TRUE(wait_until([&] { return cloud.reports().size() >= 1; }, 60s,
                               "a job report at the fake cloud"))
            << agent.stderr_text();
        EXPECT_EQ(cloud.reports()[0]["outcome"], "done") << cloud.reports().dump();
        EXPECT_EQ(wait_for_capture("pos", 100), linux_escpos(pdf, 576));
        // The settings were read there (the token reached the cloud) and the log is there.
        EXPECT_NE(agent.log_text().find("Conexión establecida."), std::string::npos);
        stop(agent);
    }
    // The temporary PDF was made in the profile's Temp folder and removed again.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    std::error_code ec;
    fs::remove_all(profile, ec);
}

// --- the update check of a development build ---------------------------------------------------

TEST_F(WineAgentTest, DevelopmentBuildDownloadsTheUpdateAndVerifiesIt) {
    const std::string bytes = "MZ nuevo agente " + run_id() + std::string(300000, 'x');
    // SHA-256 computed by the Linux side (OpenSSL); the agent uses CNG.
    const auto sum = platform::run({"sha256sum"}, bytes, scaled(30s));
    const std::string good = sum.out.substr(0, 64);
    cloud.put_file("agent-9.0.0.exe", bytes);

    struct Case {
        std::string checksum, line;
    };
    const Case cases[] = {
        {good, "[INFO] auto_updater — Auto-update (dev): nuevo ejecutable en "},
        {std::string(64, '0'),
         "[ERROR] auto_updater — Auto-update falló: Checksum inválido: "
         "esperado=0000000000000000... obtenido=" +
             good.substr(0, 16) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cloud.set_version_reply({{"version", "9.0.0"},
                                 {"download_url", cloud.file_url("agent-9.0.0.exe")},
                                 {"checksum", c.checksum}});
        WineAgent agent(sandbox_dir("update"));
        start_ready(agent);
        const std::string err = agent.stderr_text();
        EXPECT_TRUE(has_line(
            err, "[INFO] auto_updater — Descargado: " + std::to_string(bytes.size() / 1024) +
                     "KB  SHA256=" + good.substr(0, 16) + "..."))
            << err;
        const auto lines = console_lines(err);
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind(c.line, 0) == 0; });
        ASSERT_NE(it, lines.end()) << err;
        stop(agent);
    }
}

// --- bad input: the same lines and reports as the Linux agent ---------------------------------

struct Outcome {
    std::vector<std::string> lines;  // warnings and errors of the poll loop and the executor
    json reports;
};

// Runs `scenario` against a fresh cloud with the agent `start` makes, until `reports` reports
// have come and two more polls have passed.
template <typename Agent, typename Start>
Outcome run_bad_input(Agent& agent, Start start, devcloud::CloudServer& cloud, size_t reports) {
    start();
    EXPECT_TRUE(wait_until([&] { return cloud.reports().size() >= reports; }, 90s,
                           "every job reported to the fake cloud"))
        << agent.stderr_text();
    const size_t polls = cloud.count("GET", "/api/v1/agents/[^/]+/jobs");
    EXPECT_TRUE(
        wait_until([&] { return cloud.count("GET", "/api/v1/agents/[^/]+/jobs") >= polls + 2; },
                   30s, "two more job polls at the fake cloud"));
    EXPECT_TRUE(agent.running()) << agent.stderr_text();
    Outcome o;
    std::set<std::string> seen;
    for (const auto& l : console_lines(agent.stderr_text())) {
        // The tray's own notice differs by desktop; it is no answer to the input.
        if (l.find(" tray_icon — ") != std::string::npos) continue;
        if ((l.rfind("[WARNING]", 0) == 0 || l.rfind("[ERROR]", 0) == 0) && seen.insert(l).second)
            o.lines.push_back(l);
    }
    o.reports = json::array();
    for (auto r : cloud.reports()) {
        r.erase("agent_token");
        o.reports.push_back(r);
    }
    agent.kill();
    return o;
}

TEST_F(WineAgentTest, BadCloudRepliesGiveTheSameLinesAndReportsAsOnLinux) {
    struct Case {
        const char* name;
        std::function<void(devcloud::CloudServer&)> arrange;
        size_t reports;
    };
    const std::string raw_queue = queue("raw");
    const Case cases[] = {
        {"dropped connections",
         [&](devcloud::CloudServer& c) {
             devcloud::Fault drop;
             drop.drop = true;
             drop.times = 2;
             c.set_fault("GET", "/api/v1/agents/[^/]+/jobs", drop);
             c.add_job(TOKEN, {{"printer", raw_queue},
                               {"content_type", "raw"},
                               {"content", base64("tras el corte\n")}});
         },
         1},
        {"jobs reply of the wrong shape",
         [&](devcloud::CloudServer& c) {
             c.set_jobs_body(TOKEN, R"({"jobs": [{"id": "x"}, 7, {"id": 3, "printer": 5}]})");
         },
         0},
        {"jobs reply that is no JSON",
         [&](devcloud::CloudServer& c) { c.set_jobs_body(TOKEN, "<html>mantenimiento</html>"); },
         0},
        {"job without content",
         [&](devcloud::CloudServer& c) {
             c.add_job(TOKEN, {{"printer", raw_queue}, {"content_type", "raw"}});
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome on[2];
        for (int windows = 0; windows < 2; ++windows) {
            devcloud::CloudServer fresh;
            fresh.start();
            fresh.add_agent(TOKEN, "Caja");
            c.arrange(fresh);
            // A port of its own: another agent of the suite on the default one would add a
            // warning to one side only.
            const std::string env = "ORVANTIS_API_URL=" + fresh.api_url() +
                                    "\nORVANTIS_AGENT_TOKEN=" + TOKEN +
                                    "\nHEARTBEAT_INTERVAL=60\nAGENT_HTTP_PORT=" +
                                    std::to_string(setuptest::free_port()) + "\n";
            if (windows) {
                WineAgent agent(sandbox_dir("bad-input"));
                agent.write_env(env);
                on[1] = run_bad_input(
                    agent, [&] { agent.start(); }, fresh, c.reports);
            } else {
                testsupport::Sandbox box;
                testsupport::AgentProcess agent(box.dir());
                agent.write_env(env);
                on[0] = run_bad_input(
                    agent, [&] { agent.start(); }, fresh, c.reports);
            }
            fresh.stop();
        }
        EXPECT_EQ(json(on[1].lines).dump(1), json(on[0].lines).dump(1));
        EXPECT_EQ(on[1].reports.dump(), on[0].reports.dump());
    }
}

// A damaged PDF and a printer that refuses jobs: each job is reported once, the agent goes on
// and prints the next job.
TEST_F(WineAgentTest, DamagedPdfAndRefusingPrinterFailOnlyTheirJob) {
    clear_capture("raw");
    std::string damaged = text_pdf(1);
    damaged.resize(damaged.size() / 3);
    damaged += "basura";
    const int64_t bad_pdf = cloud.add_job(
        TOKEN,
        {{"printer", queue("pos")}, {"content_type", "pdf_base64"}, {"content", base64(damaged)}});
    const int64_t not_pdf = cloud.add_job(TOKEN, {{"printer", queue("pos")},
                                                  {"content_type", "pdf_base64"},
                                                  {"content", base64("no soy un PDF")}});
    const int64_t refused = cloud.add_job(TOKEN, {{"printer", queue("refusing")},
                                                  {"content_type", "raw"},
                                                  {"content", base64("rechazado")}});
    WineAgent agent(sandbox_dir("damaged"));
    start_ready(agent);
    ASSERT_TRUE(wait_until([&] { return cloud.reports().size() >= 3; }, 120s,
                           "three job reports at the fake cloud"))
        << cloud.reports().dump(1) << agent.stderr_text();
    const int64_t good = cloud.add_job(
        TOKEN,
        {{"printer", queue("raw")}, {"content_type", "raw"}, {"content", base64("después\n")}});
    ASSERT_TRUE(wait_until([&] { return cloud.reports().size() >= 4; }, 60s,
                           "the fourth job report at the fake cloud"))
        << agent.stderr_text();
    EXPECT_EQ(wait_for_capture("raw", 9), "después\n");

    std::map<int64_t, json> by_id;
    for (const auto& r : cloud.reports()) {
        EXPECT_EQ(by_id.count(r["id"].get<int64_t>()), 0u) << "reported twice: " << r.dump();
        by_id[r["id"].get<int64_t>()] = r;
    }
    EXPECT_EQ(by_id[good]["outcome"], "done");
    const std::string err = agent.stderr_text();
    for (int64_t id : {bad_pdf, not_pdf}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(by_id[id]["outcome"], "error") << by_id[id].dump();
        const std::string error = by_id[id]["error"];
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(has_line(err, "[ERROR] job_poller — [" + queue("pos") + "] Job #" +
                                      std::to_string(id) + " — Error permanente: " + error))
            << err;
    }
    // A damaged file is no PDF for MuPDF: the route says so before the job fails.
    EXPECT_TRUE(has_line(err, "[ERROR] print_engine — Error imprimiendo PDF en '" + queue("pos") +
                                  "': " + by_id[bad_pdf]["error"].get<std::string>()))
        << err;
    // Wine's spooler takes the document and CUPS drops it: either outcome, once, and nothing
    // printed.
    EXPECT_TRUE(by_id.count(refused));
    EXPECT_TRUE(read_file(capture_file("refusing")).empty());
    EXPECT_TRUE(agent.running());
    stop(agent);
}

}  // namespace
}  // namespace winagent_test

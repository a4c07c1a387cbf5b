// The setup service over real HTTP: the page, the connection with every outcome the cloud can
// cause, the printer sync, the guards against other pages, and bad requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cloud_server.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "config/base_dir.h"
#include "modules/setup_wizard/setup_wizard_service.h"
#include "setup_test_util.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;
using setup_wizard::SetupService;
using setuptest::post_json;
using setuptest::send;

const char* const EMAIL = "ana@example.com";
const char* const PASSWORD = "clave-Secreta-91";

class SetupServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.start();
        cloud.add_account(EMAIL, PASSWORD, {{"name", "Panadería Ñandú"}, {"api_key", "ak_live_1"}},
                          {{"name", "Pro"}, {"max_jobs_month", 5000}, {"max_printers", 10}});
        printers = {{"HP_Oficina", "HP Oficina", "network", "linux", std::nullopt},
                    {"POS-80", "Recibos <Caja>", "usb", "linux", std::nullopt}};
    }

    void TearDown() override {
        // Whatever happened, the password went nowhere but to the cloud.
        EXPECT_EQ(logs.joined().find(PASSWORD), std::string::npos) << logs.joined();
        if (std::filesystem::exists(box.path(".env"))) {
            EXPECT_EQ(box.read(".env").find(PASSWORD), std::string::npos);
        }
        service.reset();
    }

    SetupService& start(std::string api_url = "") {
        SetupService::Config config;
        config.api_url = api_url.empty() ? cloud.api_url() : api_url;
        config.port = 0;
        config.identity = {"caja-01", "Linux 6.1.0-test"};
        config.list_printers = [this] { return printers; };
        service = std::make_unique<SetupService>(std::move(config));
        if (!service->listen()) throw std::runtime_error("cannot listen");
        service->serve();
        return *service;
    }
    int port() const { return service->port(); }

    setuptest::Reply connect(const json& body) {
        return post_json(port(), "/setup/connect", body.dump());
    }
    setuptest::Reply connect_ok() {
        return connect({{"email", EMAIL}, {"password", PASSWORD}, {"agent_name", "Caja 1"}});
    }

    // Answers the log-in with exactly this reply.
    void login_replies(int status, std::string body, std::string type = "application/json") {
        devcloud::Fault f;
        f.status = status;
        f.body = std::move(body);
        f.content_type = std::move(type);
        cloud.set_fault("POST", "/api/v1/auth/agent-login", f);
    }

    bool serving() { return send(port(), "GET", "/setup").status == 200; }

    testsupport::Sandbox box;
    config::ScopedBaseDirForTesting base_dir{box.dir()};
    testsupport::LogCapture logs{"setup_wizard"};
    devcloud::CloudServer cloud;
    std::vector<PrinterRecord> printers;
    std::unique_ptr<SetupService> service;
};

TEST_F(SetupServiceTest, SuccessfulConnectionWritesTheSettingsAndRegistersThePrinters) {
    // The cloud names the agent itself; that name, not the typed one, goes to the file.
    cloud.add_agent("tok-7f3a", "Caja Principal");
    cloud.on("POST", "/api/v1/auth/agent-login",
             [](const httplib::Request&, httplib::Response& res) {
                 res.set_content(
                     R"({"agent":{"id":7,"token":"tok-7f3a","name":"Caja Principal"},)"
                     R"("account":{"name":"Panadería Ñandú","api_key":"ak_live_1","id":3},)"
                     R"("plan":{"name":"Pro","max_jobs_month":5000,"max_printers":10},"extra":1})",
                     "application/json");
             });
    start();
    const auto reply = connect({{"email", "  ana@example.com \t"},
                                {"password", " " + std::string(PASSWORD) + " "},
                                {"agent_name", "  Caja 1 "}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.content_type.find("application/json"), std::string::npos);

    const auto body = nlohmann::ordered_json::parse(reply.body);
    std::vector<std::string> members;
    for (const auto& [key, value] : body.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"agent", "account", "plan", "printers"}));
    EXPECT_EQ(body["agent"].dump(), R"({"id":7,"token":"tok-7f3a","name":"Caja Principal"})");
    EXPECT_EQ(body["account"].dump(), R"({"name":"Panadería Ñandú","api_key":"ak_live_1","id":3})");
    EXPECT_EQ(body["plan"].dump(), R"({"name":"Pro","max_jobs_month":5000,"max_printers":10})");
    ASSERT_EQ(body["printers"].size(), 2u);
    EXPECT_TRUE(body["printers"][0]["id"].is_number());
    EXPECT_EQ(body["printers"][1]["name"], "Recibos <Caja>");

    // The log-in: members in order, e-mail trimmed, password exactly as typed.
    const auto logins = cloud.requests("POST", "/api/v1/auth/agent-login");
    ASSERT_EQ(logins.size(), 1u);
    const auto login = nlohmann::ordered_json::parse(logins[0].body);
    EXPECT_EQ(login.dump(), nlohmann::ordered_json({{"email", "ana@example.com"},
                                                    {"password", " " + std::string(PASSWORD) + " "},
                                                    {"hostname", "caja-01"},
                                                    {"os", "Linux 6.1.0-test"},
                                                    {"name", "Caja 1"}})
                                .dump());
    EXPECT_NE(logins[0].headers.at("content-type").find("application/json"), std::string::npos);

    const auto syncs = cloud.requests("POST", "/api/v1/agents/tok-7f3a/printers");
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].body, R"({"printers":[)" + printers[0].to_json().dump() + "," +
                                 printers[1].to_json().dump() + "]}");

    EXPECT_EQ(box.read(".env"),
              "# Orvantis Print Agent — generado automáticamente\n"
              "ORVANTIS_API_URL=" +
                  cloud.api_url() +
                  "\n"
                  "ORVANTIS_AGENT_TOKEN=tok-7f3a\n"
                  "ORVANTIS_API_KEY=ak_live_1\n"
                  "AGENT_NAME=Caja Principal\n"
                  "ACCOUNT_NAME=Panadería Ñandú\n"
                  "HEARTBEAT_INTERVAL=60\n"
                  "AGENT_HTTP_PORT=" +
                  std::to_string(port()) +
                  "\n"
                  "LOG_LEVEL=INFO\n");
    struct stat st {};
    ASSERT_EQ(::stat(box.path(".env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logs.contains("INFO .env guardado en " + box.path(".env").string()));
    // A connection never ends the run by itself: the page does that.
    EXPECT_FALSE(service->done());
}

// A log-in reply with a Latin-1 byte or a lone surrogate escape is read, not refused as
// "no JSON": each costs the one character.
TEST_F(SetupServiceTest, ALoginReplyWithABadByteStillConnects) {
    cloud.add_agent("tok-9b1", "Caja");
    login_replies(200,
                  "{\"agent\":{\"token\":\"tok-9b1\",\"name\":\"Caja \\udc00\"},"
                  "\"account\":{\"name\":\"Nu\xf1"
                  "ez\",\"api_key\":\"ak_1\"},"
                  "\"plan\":{\"name\":\"Pro\"}}");
    start();
    const auto reply = connect_ok();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string env = box.read(".env");
    EXPECT_NE(env.find("AGENT_NAME=Caja \xEF\xBF\xBD\n"), std::string::npos) << env;
    EXPECT_NE(env.find("ACCOUNT_NAME=Nu\xEF\xBF\xBD"
                       "ez\n"),
              std::string::npos)
        << env;
}

struct LoginCase {
    const char* name;
    int cloud_status;
    std::string cloud_body;
    std::string content_type;
    int status;
    std::string error;
    bool writes_env;
};

TEST_F(SetupServiceTest, EveryLoginOutcomeGetsItsStatusAndText) {
    const LoginCase cases[] = {
        {"refusal with message", 401, R"({"message":"Credenciales inválidas","error":"otro"})",
         "application/json", 401, "Credenciales inválidas", false},
        {"refusal with error only", 403, R"({"error":"Cuenta suspendida"})", "application/json",
         403, "Cuenta suspendida", false},
        {"empty message gives way to error", 422, R"({"message":"","error":"Falta el correo"})",
         "application/json", 422, "Falta el correo", false},
        {"refusal without a text", 418, R"({"detalle":{"codigo":1}})", "application/json", 418,
         "Error 418 del servidor", false},
        {"refusal that is not an object", 429, R"(["lento"])", "application/json", 429,
         "Error 429 del servidor", false},
        {"non-JSON error page", 500, "<h1>Error</h1>", "text/html", 502,
         "El servidor respondió HTTP 500 (no JSON). Revisa que el servidor esté bien configurado. "
         "Fragmento: &lt;h1>Error&lt;/h1>",
         false},
        {"non-JSON success", 200, "OK", "text/plain", 502,
         "El servidor respondió HTTP 200 (no JSON). Revisa que el servidor esté bien configurado. "
         "Fragmento: OK",
         false},
        {"empty body", 200, "", "application/json", 502,
         "El servidor respondió HTTP 200 (no JSON). Revisa que el servidor esté bien configurado. "
         "Fragmento: ",
         false},
        {"no token", 200,
         R"({"agent":{"name":"A"},"account":{"name":"C","api_key":"k"},"plan":{"name":"P"}})",
         "application/json", 500, "Error interno: la respuesta del servidor no incluye agent.token",
         false},
        {"empty token", 200,
         R"({"agent":{"token":"","name":"A"},"account":{"name":"C","api_key":"k"},"plan":{}})",
         "application/json", 500, "Error interno: la respuesta del servidor no incluye agent.token",
         false},
        {"agent is a string", 200,
         R"({"agent":"tok","account":{"name":"C","api_key":"k"},"plan":{}})", "application/json",
         500, "Error interno: la respuesta del servidor no incluye agent.token", false},
        {"account without api_key", 200,
         R"({"agent":{"token":"t","name":"A"},"account":{"name":"C"},"plan":{}})",
         "application/json", 500,
         "Error interno: la respuesta del servidor no incluye account.api_key", false},
        {"reply is an array", 200, R"([{"agent":{}}])", "application/json", 500,
         "Error interno: la respuesta del servidor no incluye agent.token", false},
        // The settings file was already written when the missing plan shows.
        {"no plan", 200,
         R"({"agent":{"token":"t1","name":"A"},"account":{"name":"C","api_key":"k"}})",
         "application/json", 500, "Error interno: la respuesta del servidor no incluye plan", true},
        {"plan is a text", 200,
         R"({"agent":{"token":"t2","name":"A"},"account":{"name":"C","api_key":"k"},"plan":"Pro"})",
         "application/json", 500, "Error interno: la respuesta del servidor no incluye plan", true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.write(".env", "ANTES\n");
        logs.clear();
        login_replies(c.cloud_status, c.cloud_body, c.content_type);
        const auto reply = connect_ok();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json(), json({{"error", c.error}})) << reply.body;
        EXPECT_EQ(box.read(".env") != "ANTES\n", c.writes_env);
        if (c.status == 500) {
            EXPECT_TRUE(logs.contains("ERROR Setup connect error: ")) << logs.joined();
        } else if (c.status < 500) {
            EXPECT_EQ(logs.lines().size(), 0u) << logs.joined();
        }
        EXPECT_TRUE(serving());
    }
}

TEST_F(SetupServiceTest, NonJsonReplyQuotesItsBeginningWithEscapedBrackets) {
    std::string page = "<!DOCTYPE html><html><body><p>Fallo interno ñ</p>";
    while (page.size() < 700) page += "<i>x</i>";
    login_replies(500, page, "text/html");
    start();
    const auto reply = connect_ok();
    ASSERT_EQ(reply.status, 502);
    std::string snippet = page.substr(0, 300 + 1);  // "ñ" is two bytes, one character
    std::string escaped;
    for (char c : snippet) escaped += c == '<' ? std::string("&lt;") : std::string(1, c);
    EXPECT_EQ(reply.json()["error"],
              "El servidor respondió HTTP 500 (no JSON). Revisa que el servidor esté bien "
              "configurado. Fragmento: " +
                  escaped);
    EXPECT_TRUE(logs.contains("ERROR Servidor devolvió HTTP 500 sin JSON: " + page.substr(0, 501)))
        << logs.joined();
    EXPECT_FALSE(logs.contains(page.substr(0, 502)));
}

TEST_F(SetupServiceTest, CloudThatEchoesThePasswordDoesNotLeakIt) {
    cloud.on("POST", "/api/v1/auth/agent-login",
             [](const httplib::Request& req, httplib::Response& res) {
                 res.status = 400;
                 res.set_content("<pre>" + req.body + "</pre>", "text/html");
             });
    start();
    const auto reply = connect_ok();
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body.find(PASSWORD), std::string::npos);
    EXPECT_NE(reply.body.find("***"), std::string::npos) << reply.body;
}

TEST_F(SetupServiceTest, UnreachableCloudIs503AndNamesTheUrlAsGiven) {
    devcloud::CloudServer gone;
    gone.start();
    const std::string url = gone.api_url() + "/";
    gone.stop();
    start(url);
    const auto reply = connect_ok();
    ASSERT_EQ(reply.status, 503);
    const std::string error = reply.json()["error"];
    const std::string prefix = "No se pudo conectar a " + url + ". ¿Hay internet? (";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    EXPECT_EQ(error.back(), ')');
    EXPECT_GT(error.size(), prefix.size() + 1);
    EXPECT_TRUE(logs.contains("ERROR Setup connection error: ")) << logs.joined();
    EXPECT_FALSE(std::filesystem::exists(box.path(".env")));
}

TEST_F(SetupServiceTest, SettingsFileThatCannotBeWrittenIs500WithATrace) {
    config::ScopedBaseDirForTesting missing(box.path("no-such-dir"));
    start();
    const auto reply = connect_ok();
    ASSERT_EQ(reply.status, 500);
    const std::string error = reply.json()["error"];
    EXPECT_EQ(error.rfind("Error interno: ", 0), 0u) << error;
    EXPECT_NE(error.find("no-such-dir"), std::string::npos) << error;
    // The trace tells where it happened, on a line of its own.
    EXPECT_TRUE(logs.contains("\n    en /setup/connect: escritura del archivo .env"))
        << logs.joined();
}

struct SyncCase {
    const char* name;
    devcloud::Fault fault;
    bool custom = false;   // leave the fake cloud's own answer
    std::string printers;  // the reply's `printers`, as JSON text
    bool warns;
};

TEST_F(SetupServiceTest, PrinterSyncOutcomes) {
    const std::string fallback = R"([{"id":"?","name":"HP Oficina","system_name":"HP_Oficina"},)"
                                 R"({"id":"?","name":"Recibos <Caja>","system_name":"POS-80"}])";
    const std::string as_sent =
        "[" + printers[0].to_json().dump() + "," + printers[1].to_json().dump() + "]";
    auto fault = [](int status, std::string body, bool drop = false) {
        devcloud::Fault f;
        f.status = status;
        f.body = std::move(body);
        f.drop = drop;
        return f;
    };
    const SyncCase cases[] = {
        {"registered by the cloud",
         {},
         true,
         R"([{"id":1,"name":"HP Oficina","system_name":"HP_Oficina"},)"
         R"({"id":2,"name":"Recibos <Caja>","system_name":"POS-80"}])",
         false},
        {"404", fault(404, R"({"error":"no"})"), false, fallback, false},
        {"500 html", fault(500, "<h1>x</h1>"), false, fallback, false},
        {"200 without printers", fault(200, R"({"printers_synced":2})"), false, as_sent, false},
        {"200 with printers of any shape", fault(200, R"({"printers":5})"), false, "5", false},
        {"200 not JSON", fault(200, "ok"), false, fallback, true},
        {"200 an array", fault(200, "[]"), false, fallback, true},
        {"connection dropped", fault(0, "", true), false, fallback, true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clear_faults();
        if (!c.custom) cloud.set_fault("POST", "/api/v1/agents/[^/]+/printers", c.fault);
        logs.clear();
        const auto reply = connect_ok();
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(nlohmann::ordered_json::parse(reply.body)["printers"].dump(), c.printers);
        const std::string token = box.read(".env").substr(box.read(".env").find("TOKEN=") + 6, 32);
        EXPECT_EQ(logs.count("WARNING No se pudo sincronizar impresoras durante setup: "),
                  c.warns ? 1u : 0u)
            << logs.joined();
        // The token is masked in the warning, even where the failure quotes the address.
        EXPECT_EQ(logs.joined().find(token), std::string::npos) << logs.joined();
    }
}

TEST_F(SetupServiceTest, NoPrintersSendsNoSync) {
    printers.clear();
    start();
    const auto reply = connect_ok();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["printers"], json::array());
    EXPECT_EQ(cloud.count("POST", "/api/v1/agents/.*/printers"), 0u);
}

TEST_F(SetupServiceTest, EmptyAgentNameBecomesTheHostName) {
    const std::pair<json, std::string> cases[] = {
        {"", "caja-01"},
        {" \t ", "caja-01"},
        {nullptr, "caja-01"},
        {"  Bodega Sur ", "Bodega Sur"},
    };
    start();
    for (const auto& [typed, sent] : cases) {
        SCOPED_TRACE(typed.dump());
        cloud.clear_requests();
        json body = {{"email", EMAIL}, {"password", PASSWORD}};
        if (!typed.is_null()) body["agent_name"] = typed;
        ASSERT_EQ(connect(body).status, 200);
        const auto logins = cloud.requests("POST", "/api/v1/auth/agent-login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].json()["name"], sent);
    }
}

TEST_F(SetupServiceTest, TrailingSlashesGiveCleanAddressesAndTheFileKeepsTheUrl) {
    for (const std::string tail : {"/", "//"}) {
        SCOPED_TRACE(tail);
        cloud.clear_requests();
        const std::string url = cloud.api_url() + tail;
        start(url);
        ASSERT_EQ(connect_ok().status, 200);
        EXPECT_EQ(cloud.count("POST", "/api/v1/auth/agent-login"), 1u);
        EXPECT_EQ(cloud.count("POST", "/api/v1/agents/[0-9a-f]+/printers"), 1u);
        EXPECT_NE(box.read(".env").find("\nORVANTIS_API_URL=" + url + "\n"), std::string::npos);
    }
}

TEST_F(SetupServiceTest, EndpointsAndTheirReplies) {
    start();
    const auto page = send(port(), "GET", "/setup");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("caja-01 &nbsp;·&nbsp; Linux 6.1.0-test"), std::string::npos);
    EXPECT_EQ(send(port(), "GET", "/setup").body, page.body);  // built once, served unchanged

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* error;
    } refused[] = {
        {"GET", "/setup/", 404, "No encontrado."},
        {"GET", "/setup/connect", 405, "Método no permitido."},
        {"PUT", "/setup", 405, "Método no permitido."},
        {"DELETE", "/setup/finish", 405, "Método no permitido."},
        {"POST", "/setup/done", 405, "Método no permitido."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto reply = send(port(), c.method, c.path);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json(), json({{"error", c.error}})) << reply.body;
    }
    EXPECT_FALSE(service->done());
    // The agent's own address leads to the setup while it runs.
    httplib::Client client("127.0.0.1", port());
    const auto root = client.Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 303);
    EXPECT_EQ(root->get_header_value("Location"), "/setup");

    const auto done = send(port(), "GET", "/setup/done");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(done.body,
              "<script>window.close();</script><p>Listo. Puedes cerrar esta ventana.</p>");
    // The signal follows the reply out, a moment after the client has it.
    EXPECT_TRUE(service->wait_done(std::chrono::seconds(5)));

    // Further signals change nothing but still answer.
    const auto finish = send(port(), "POST", "/setup/finish", {}, "ignorado");
    EXPECT_EQ(finish.status, 200);
    EXPECT_EQ(finish.body, R"({"ok":true})");
    EXPECT_TRUE(serving());
    // Once the setup has ended "/" is the status page's, which this service does not have.
    EXPECT_EQ(send(port(), "GET", "/").status, 404);
}

TEST_F(SetupServiceTest, AfterTheRunEndedNoConnectionWritesAndThePageSaysSo) {
    const char* const over =
        "La configuración ya terminó; reinicia el agente para configurarlo de nuevo.";
    start();
    ASSERT_EQ(connect_ok().status, 200);
    const std::string settings = box.read(".env");
    const auto form = send(port(), "GET", "/setup");

    // A log-in under way when the page signals the end: its reply must not be written.
    std::promise<void> finished;
    auto finished_future = finished.get_future().share();
    cloud.on("POST", "/api/v1/auth/agent-login",
             [finished_future](const httplib::Request&, httplib::Response& res) {
                 finished_future.wait_for(std::chrono::seconds(10));
                 res.set_content(R"({"agent":{"token":"tok-late","name":"Tarde"},)"
                                 R"("account":{"name":"Otra","api_key":"ak_late"},"plan":{}})",
                                 "application/json");
             });
    auto late = std::async(std::launch::async, [&] { return connect_ok(); });
    while (cloud.count("POST", "/api/v1/auth/agent-login") < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(send(port(), "POST", "/setup/finish").status, 200);
    ASSERT_TRUE(service->wait_done(std::chrono::seconds(5)));
    finished.set_value();
    const auto late_reply = late.get();
    EXPECT_EQ(late_reply.status, 409);
    EXPECT_EQ(late_reply.json(), json({{"error", over}})) << late_reply.body;

    // After the end the cloud is not even asked.
    cloud.clear_requests();
    const auto reply = connect_ok();
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.json(), json({{"error", over}})) << reply.body;
    EXPECT_EQ(cloud.count("POST", ".*"), 0u);
    EXPECT_EQ(box.read(".env"), settings);

    const auto page = send(port(), "GET", "/setup");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("El agente ya está configurado"), std::string::npos) << page.body;
    EXPECT_NE(page.body, form.body);
    EXPECT_EQ(page.body.find("/setup/connect"), std::string::npos);
}

TEST_F(SetupServiceTest, FinishSetsTheSignal) {
    start();
    EXPECT_FALSE(service->wait_done(std::chrono::milliseconds(10)));
    std::thread later([&] { send(port(), "POST", "/setup/finish"); });
    EXPECT_TRUE(service->wait_done(std::chrono::seconds(10)));
    later.join();
}

TEST_F(SetupServiceTest, OnlyItsOwnPageMayDriveTheService) {
    start();
    const std::string p = std::to_string(port());
    const std::string other = std::to_string(port() + 1);
    struct Case {
        std::string method, path;
        httplib::Headers headers;
        int status;
    };
    // Refusals first: none of them may end the run or reach the cloud.
    const Case refused[] = {
        {"GET", "/setup", {{"Host", "evil.example:" + p}}, 403},
        {"GET", "/setup", {{"Host", "localhost"}}, 403},
        {"GET", "/setup", {{"Host", "localhost:" + other}}, 403},
        {"GET", "/setup", {{"Host", "127.0.0.1.nip.io:" + p}}, 403},
        {"GET", "/setup", {{"Host", "[::1]:" + p}}, 403},
        {"GET", "/setup/done", {{"Host", "rebind.example:" + p}}, 403},
        {"POST", "/setup/finish", {{"Origin", "http://evil.example"}}, 403},
        {"POST", "/setup/finish", {{"Origin", "null"}}, 403},
        {"POST", "/setup/finish", {{"Origin", "http://localhost:" + other}}, 403},
        {"POST", "/setup/finish", {{"Origin", "https://localhost:" + p}}, 403},
        {"POST",
         "/setup/connect",
         {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
         403},
        {"POST",
         "/setup/connect",
         {{"Host", "evil.example:" + p}, {"Content-Type", "application/json"}},
         403},
    };
    const std::string creds = json({{"email", EMAIL}, {"password", PASSWORD}}).dump();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.headers.begin()->second);
        const auto reply = send(port(), c.method, c.path, c.headers, creds);
        EXPECT_EQ(reply.status, c.status);
        const auto body = reply.json();
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_EQ(body.size(), 1u);
        EXPECT_TRUE(body["error"].is_string());
    }
    EXPECT_FALSE(service->done());
    EXPECT_EQ(cloud.count("POST", ".*"), 0u);

    const Case accepted[] = {
        {"GET", "/setup", {{"Host", "localhost:" + p}}, 200},
        {"GET", "/setup", {{"Host", "LocalHost:" + p}}, 200},
        {"GET", "/setup", {{"Host", "127.0.0.1:" + p}}, 200},
        {"POST",
         "/setup/connect",
         {{"Origin", "http://localhost:" + p}, {"Content-Type", "application/json"}},
         200},
        {"POST",
         "/setup/connect",
         {{"Origin", "http://127.0.0.1:" + p}, {"Content-Type", "application/json"}},
         200},
        {"POST", "/setup/finish", {{"Host", "localhost:" + p}}, 200},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.headers.begin()->second);
        EXPECT_EQ(send(port(), c.method, c.path, c.headers, creds).status, c.status);
    }
    EXPECT_TRUE(service->wait_done(std::chrono::seconds(5)));
}

TEST_F(SetupServiceTest, BadRequestsGetASpanishErrorAndTheServiceGoesOn) {
    struct Case {
        const char* name;
        std::string content_type;  // empty: none
        std::string body;
        int status;
        std::string error;  // empty: the cloud's refusal of empty credentials
    };
    const std::string big(1 << 20, 'a');
    const Case cases[] = {
        {"no body", "", "", 401, ""},
        {"not JSON", "application/json", "email=ana", 401, ""},
        {"JSON not declared as such", "text/plain", R"({"email":"ana@example.com"})", 401, ""},
        {"broken UTF-8", "application/json", "{\"email\":\"\xff\xfe\"}", 401, ""},
        {"null members", "application/json", R"({"email":null,"password":null})", 401, ""},
        {"an array", "application/json", "[1,2]", 400,
         "La solicitud debe ser un objeto JSON con email, password y agent_name."},
        {"a text", "application/json; charset=utf-8", R"("ana")", 400,
         "La solicitud debe ser un objeto JSON con email, password y agent_name."},
        {"email a number", "application/json", R"({"email":5,"password":"x"})", 400,
         "El campo email debe ser texto."},
        {"password an object", "application/json", R"({"email":"a","password":{"v":1}})", 400,
         "El campo password debe ser texto."},
        {"agent_name a list", "application/json", R"({"agent_name":["x"]})", 400,
         "El campo agent_name debe ser texto."},
        {"megabyte field", "application/json", R"({"email":")" + big + R"("})", 413,
         "La solicitud es demasiado grande."},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clear_requests();
        httplib::Headers headers;
        if (!c.content_type.empty()) headers.emplace("Content-Type", c.content_type);
        const auto reply = send(port(), "POST", "/setup/connect", headers, c.body);
        EXPECT_EQ(reply.status, c.status);
        const auto logins = cloud.requests("POST", "/api/v1/auth/agent-login");
        if (c.error.empty()) {
            // Unreadable bodies count as empty ones: the cloud is asked and refuses.
            EXPECT_EQ(reply.json(), json({{"error", "Credenciales inválidas"}})) << reply.body;
            ASSERT_EQ(logins.size(), 1u);
            EXPECT_EQ(logins[0].json()["email"], "");
            EXPECT_EQ(logins[0].json()["password"], "");
        } else {
            EXPECT_EQ(reply.json(), json({{"error", c.error}})) << reply.body;
            EXPECT_EQ(logins.size(), 0u);
        }
        EXPECT_TRUE(serving());
    }
    EXPECT_FALSE(std::filesystem::exists(box.path(".env")));
}

TEST_F(SetupServiceTest, OverlappingConnectionsLeaveOneWholeSettingsFile) {
    constexpr int N = 8;
    for (int i = 0; i < N; ++i)
        cloud.add_account("u" + std::to_string(i) + "@example.com", PASSWORD,
                          {{"name", "Cuenta " + std::to_string(i) + std::string(2000, 'x')},
                           {"api_key", "k" + std::to_string(i)}},
                          {{"name", "Pro"}});
    start();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            const auto reply = connect(
                {{"email", "u" + std::to_string(i) + "@example.com"}, {"password", PASSWORD}});
            if (reply.status == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, N);
    const std::string text = box.read(".env");
    bool matches_one = false;
    for (int i = 0; i < N; ++i) {
        const std::string account =
            "ACCOUNT_NAME=Cuenta " + std::to_string(i) + std::string(2000, 'x');
        if (text.find(account + "\n") != std::string::npos &&
            text.find("\nORVANTIS_API_KEY=k" + std::to_string(i) + "\n") != std::string::npos)
            matches_one = true;
    }
    EXPECT_TRUE(matches_one) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(box.dir()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(SetupPageText, MarkersAreReplacedOnceAndCannotChangeTheMarkup) {
    const setup_wizard::ComputerIdentity id{"<b>__OS__</b>&\"'", "Linux <5> __API_URL__"};
    const std::string url = "http://x/api/v1\"</script><script>alert(1)</script>\u2028";
    const std::string text =
        setup_wizard::_page_text("h=__HOSTNAME__|o=__OS__|u=__API_URL__|h2=__HOSTNAME__", id, url);
    EXPECT_EQ(text,
              "h=&lt;b&gt;__OS__&lt;/b&gt;&amp;&quot;&#39;|o=Linux &lt;5&gt; __API_URL__|"
              "u=\"http://x/api/v1\\\"\\u003c/script>\\u003cscript>alert(1)\\u003c/script>\u2028\"|"
              "h2=&lt;b&gt;__OS__&lt;/b&gt;&amp;&quot;&#39;");
}

TEST(SetupPageText, TheEmbeddedPageIsSelfContainedWithOneOfEachMarker) {
    const std::string page(setup_wizard::SETUP_HTML);
    ASSERT_FALSE(page.empty());
    for (const char* marker : {"__HOSTNAME__", "__OS__", "__API_URL__"}) {
        const size_t first = page.find(marker);
        EXPECT_NE(first, std::string::npos) << marker;
        EXPECT_EQ(page.find(marker, first + 1), std::string::npos) << marker;
    }
    for (const char* external : {"<link", " src=", "url(", "@import", "//fonts.", "<iframe"})
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    EXPECT_NE(page.find("<html lang=\"es\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Orvantis Print Agent — Configuración</title>"), std::string::npos);
}

}  // namespace

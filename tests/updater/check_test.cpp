// The version query and what each kind of reply leads to.
#include <functional>

#include "agent/startup.h"
#include "agent/startup_values.h"
#include "updater_fixture.h"

namespace updater_test {
namespace {

TEST_F(UpdaterTest, AsksWithTheArchOfTheBuildAtTheBaseWithoutTrailingSlashes) {
    auto_updater::check_and_update(cloud.api_url() + "//", "1.4.0");
    const auto reqs = cloud.requests("GET", "/api/v1/agent/version");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, std::string("arch=") + auto_updater::ARCH);
    EXPECT_EQ(reqs[0].headers.count("x-agent-token"), 0u);
}

// Every reply that ends the check before a download, with the one line it must log.
TEST_F(UpdaterTest, RepliesThatEndTheCheckBeforeAnyDownload) {
    const std::string url = offer("nuevo programa");
    const std::string failed = "WARNING Auto-update: no se pudo consultar versión → ";
    const std::string no_url = "DEBUG Auto-update: sin URL de descarga configurada en el servidor.";
    const std::string current = "INFO Auto-update: versión actual 1.4.0 está al día.";
    auto fault = [this](devcloud::Fault f) { cloud.set_fault("GET", "/api/v1/agent/version", f); };
    auto reply = [this, url](json version, json download_url) {
        json r = {{"checksum", "0"}};
        if (!version.is_discarded()) r["version"] = version;
        if (!download_url.is_discarded()) r["download_url"] = download_url;
        cloud.set_version_reply(r);
    };
    const json absent = json(json::value_t::discarded);

    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string line;  // the whole line, or its beginning when it ends in "→ "
    };
    const Row rows[] = {
        {"status 500",
         [&] {
             cloud.set_version_reply({{"error", "x"}}, 500);
         },
         failed},
        {"status 404",
         [&] {
             cloud.set_version_reply({{"version", "9.0.0"}}, 404);
         },
         failed},
        {"status 400", [&] { cloud.set_version_reply(json::object(), 400); }, failed},
        {"HTML body",
         [&] {
             fault({200, "<html>no</html>", "text/html"});
         },
         failed},
        {"empty body",
         [&] {
             fault({200, "", "application/json"});
         },
         failed},
        {"cut JSON",
         [&] {
             fault({200, R"({"version": "1.5.0")", "application/json"});
         },
         failed},
        {"dropped connection",
         [&] {
             fault({0, "", "", 0, true});
         },
         failed},
        {"cloud down", [&] { cloud.stop(); }, failed},
        {"empty object", [&] { cloud.set_version_reply(json::object()); }, no_url},
        {"version missing", [&] { reply(absent, url); }, no_url},
        {"version empty", [&] { reply("", url); }, no_url},
        {"version null", [&] { reply(nullptr, url); }, no_url},
        {"download_url missing", [&] { reply("1.5.0", absent); }, no_url},
        {"download_url empty", [&] { reply("1.5.0", ""); }, no_url},
        {"download_url null", [&] { reply("1.5.0", nullptr); }, no_url},
        {"same version", [&] { reply("1.4.0", url); }, current},
        {"older version", [&] { reply("1.3.99", url); }, current},
        {"shorter version", [&] { reply("1.4", url); }, current},
        {"leading v", [&] { reply("v1.5.0", url); }, current},
        {"suffix", [&] { reply("1.5.0-beta", url); }, current},
        {"version as a number", [&] { reply(2, url); }, current},
        {"version as an object",
         [&] {
             reply(json{{"major", 2}}, url);
         },
         current},
        {"version as a list",
         [&] {
             reply(json::array({2, 0}), url);
         },
         current},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        cloud.clear_faults();
        cloud.clear_requests();
        if (!cloud.running()) cloud.start();
        row.arrange();

        EXPECT_NO_THROW(check());

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.joined();
        if (row.line == failed)
            EXPECT_EQ(lines[0].rfind(failed, 0), 0u) << lines[0];
        else
            EXPECT_EQ(lines[0], row.line);
        if (cloud.running()) {
            EXPECT_EQ(cloud.count("GET", "/files/.*"), 0u);
        }
        EXPECT_TRUE(downloads().empty());
    }
}

TEST_F(UpdaterTest, FailedQueryNamesTheReason) {
    cloud.set_version_reply({{"error", "x"}}, 503);
    check();
    EXPECT_TRUE(log.contains("→ respondió 503 Service Unavailable")) << log.joined();

    log.clear();
    cloud.set_fault("GET", "/api/v1/agent/version", {200, "<html>", "text/html"});
    check();
    EXPECT_TRUE(log.contains("→ la respuesta no es JSON")) << log.joined();
}

// A reply that is JSON but no object is the one failure the check leaves to its caller, which
// logs it and lets the start-up go on.
TEST_F(UpdaterTest, JsonThatIsNoObjectGoesToTheCaller) {
    testsupport::LogCapture main_log{"main"};
    agent_main::globals().API_URL = cloud.api_url();
    for (const json& reply :
         {json::array(), json::array({"1.5.0"}), json("1.5.0"), json(5), json(nullptr)}) {
        SCOPED_TRACE(reply.dump());
        log.clear();
        main_log.clear();
        cloud.set_version_reply(reply);

        EXPECT_THROW(check(), std::runtime_error);
        EXPECT_TRUE(log.lines().empty()) << log.joined();

        EXPECT_NO_THROW(agent_main::_check_update());
        ASSERT_EQ(main_log.lines().size(), 1u) << main_log.joined();
        EXPECT_EQ(main_log.lines()[0],
                  "WARNING Auto-update check falló: la respuesta de versión no es un objeto JSON");
    }
}

// A newer version whose download cannot even be asked for: the check logs and returns.
TEST_F(UpdaterTest, DownloadUrlsThatAreNoHttpUrls) {
    const std::string secret = sandbox.path("secreto.txt").string();
    sandbox.write("secreto.txt", "no debe leerse");
    const std::string port = std::to_string(cloud.port());
    const json urls[] = {
        json{{"url", cloud.file_url("x")}},
        json::array({cloud.file_url("x")}),
        42,
        "file://" + secret,
        "ftp://127.0.0.1:" + port + "/agent",
        "gopher://127.0.0.1:" + port + "/agent",
        "dict://127.0.0.1:" + port + "/agent",
        "http://",
        "no es una URL",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url.dump());
        log.clear();
        cloud.set_version_reply({{"version", "1.5.0"},
                                 {"download_url", url},
                                 {"checksum", sha256_hex("no debe leerse")}});

        EXPECT_NO_THROW(check());

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u) << log.joined();
        EXPECT_EQ(lines[0], "INFO Auto-update: nueva versión 1.5.0 disponible. Descargando...");
        EXPECT_EQ(lines[1], "INFO Descargando desde: " +
                                (url.is_string() ? url.get<std::string>() : url.dump()));
        EXPECT_EQ(lines[2].rfind("ERROR Auto-update falló: ", 0), 0u) << lines[2];
        EXPECT_TRUE(downloads().empty());
    }
}

}  // namespace
}  // namespace updater_test

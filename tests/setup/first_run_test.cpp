// The agent's first start as a process: no settings file, the setup page, a connection, and
// the agent going on with the token the setup wrote.
#include <gtest/gtest.h>

#include <cloud_server.h>

#include <thread>

#include "setup_test_util.h"
#include "support/agent_process.h"
#include "support/cloud_fixture.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using setuptest::post_json;
using setuptest::send;

class FirstRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.start();
        cloud.add_account("ana@example.com", "clave-91", {{"name", "Panadería"}, {"api_key", "ak"}},
                          {{"name", "Pro"}, {"max_jobs_month", 100}, {"max_printers", 3}});
        port = setuptest::free_port();
    }

    // Started with --dev-url only: the cloud client can reach the fake cloud only once the
    // reload has put the URL that the setup wrote into the environment.
    void start_agent() {
        agent.start({"--dev-url", cloud.api_url()}, {{"AGENT_HTTP_PORT", std::to_string(port)}});
        ASSERT_TRUE(agent.wait_for_output(
            "Setup wizard disponible en http://localhost:" + std::to_string(port) + "/setup"))
            << agent.stderr_text();
    }

    testsupport::Sandbox box;
    devcloud::CloudServer cloud;
    testsupport::AgentProcess agent{box.dir()};
    int port = 0;
};

TEST_F(FirstRunTest, ConnectionAndFinishLetTheAgentGoOnWithTheNewToken) {
    start_agent();
    EXPECT_NE(agent.stderr_text().find("Primera ejecución — iniciando setup wizard..."),
              std::string::npos);
    // The user's browser is asked for the page (the harness's opener records the address).
    const std::string setup_url = "http://localhost:" + std::to_string(port) + "/setup";
    for (int i = 0; i < 100 && agent.browser_opened().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(agent.browser_opened(), setup_url + "\n");
    const auto page = send(port, "GET", "/setup");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Conectar con tu cuenta"), std::string::npos);

    const auto reply = post_json(
        port, "/setup/connect",
        json({{"email", "ana@example.com"}, {"password", "clave-91"}, {"agent_name", "Caja 1"}})
            .dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string token = reply.json()["agent"]["token"];
    const std::string env = testsupport::read_file(box.path(".env"));
    EXPECT_NE(env.find("\nORVANTIS_AGENT_TOKEN=" + token + "\n"), std::string::npos) << env;
    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 0u);  // still waiting for the page

    EXPECT_EQ(post_json(port, "/setup/finish", "").status, 200);
    EXPECT_TRUE(testsupport::wait_for_requests(cloud, "PUT",
                                               "/api/v1/agents/" + token + "/heartbeat", 1, 20s))
        << agent.stderr_text();
    EXPECT_TRUE(agent.wait_for_output("Conexión establecida.")) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("Setup completado. Iniciando agente..."), std::string::npos);
    EXPECT_NE(agent.stderr_text().find("API    : " + cloud.api_url()), std::string::npos);
    EXPECT_EQ(agent.stderr_text().find("clave-91"), std::string::npos);
    EXPECT_EQ(agent.log_text().find("clave-91"), std::string::npos);

    // The service outlives the run.
    EXPECT_EQ(send(port, "GET", "/setup").status, 200);
    EXPECT_TRUE(agent.running());
}

TEST_F(FirstRunTest, FinishBeforeAnyConnectionEndsWithTheTokenError) {
    start_agent();
    EXPECT_EQ(post_json(port, "/setup/finish", "").status, 200);
    EXPECT_EQ(agent.wait_exit(20s), 1) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find(
                  "ORVANTIS_AGENT_TOKEN no configurado. Elimina el .env y ejecuta de nuevo."),
              std::string::npos)
        << agent.stderr_text();
    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 0u);
}

TEST_F(FirstRunTest, PortHeldByAnotherProgramEndsAtOnceWithCode1) {
    httplib::Server other;
    const int held = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(held, 0);
    std::thread serving([&] { other.listen_after_bind(); });

    agent.start({"--dev-url", cloud.api_url()}, {{"AGENT_HTTP_PORT", std::to_string(held)}});
    EXPECT_EQ(agent.wait_exit(20s), 1) << agent.stderr_text();
    const std::string err = agent.stderr_text();
    EXPECT_NE(err.find("No se pudo abrir el puerto " + std::to_string(held)), std::string::npos)
        << err;
    EXPECT_NE(err.find("AGENT_HTTP_PORT"), std::string::npos);
    EXPECT_EQ(err.find("Setup wizard disponible"), std::string::npos);

    other.stop();
    serving.join();
}

}  // namespace

// The built agent as a whole process against the fake cloud.
#include <gtest/gtest.h>

#include <sstream>

#include "cloud_server.h"
#include "support/agent_process.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;

constexpr const char* TOKEN = "whole-process-token";

class AgentProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.start();
        cloud.add_agent(TOKEN, "Caja");
    }
    // A settings file whose own lines come first: the first of a key wins.
    std::string env(const std::string& first = "") const {
        return first + "ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=" + TOKEN +
               "\nHEARTBEAT_INTERVAL=60\nAGENT_HTTP_PORT=7171\n";
    }
    testsupport::Sandbox box;
    devcloud::CloudServer cloud;
};

TEST_F(AgentProcessTest, RunsUntilInterruptedThenSaysSoAndExitsZero) {
    AgentProcess agent(box.dir());
    agent.write_env(env("AGENT_NAME=Caja Ñandú\n"));
    agent.start();
    ASSERT_TRUE(
        agent.wait_for_output("Agente listo. Esperando trabajos de impresión (polling cada 5s)..."))
        << agent.stderr_text();
    const std::string err = agent.stderr_text();
    for (const char* line :
         {"[INFO] main — Agente : Caja Ñandú  v1.4.0", "[INFO] main — API    : ",
          "[INFO] main — Puerto : 7171", "[INFO] main — Conectando con el servidor...",
          "[INFO] main — Conexión establecida.", "[INFO] main — Heartbeat programado cada 60s"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(cloud.count("PUT", "/api/v1/agents/whole-process-token/heartbeat"), 1u);

    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_NE(agent.stderr_text().find("[INFO] main — Agente detenido."), std::string::npos);
    EXPECT_NE(agent.log_text().find("[INFO] main — Agente detenido."), std::string::npos);
    EXPECT_EQ(cloud.count("PUT", ".*/offline"), 0u);
}

TEST_F(AgentProcessTest, BannerIsFourLinesOfEqualWidth) {
    AgentProcess agent(box.dir());
    agent.write_env(env());
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Agente listo."));
    agent.interrupt();
    agent.wait_exit();
    std::istringstream out(agent.stdout_text());
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "╔══════════════════════════════════════════════════════╗");
    EXPECT_EQ(lines[2], "║        Orvantis Print Agent  v1.4.0                  ║");
    EXPECT_EQ(lines[3], "║        Sorvenica — Cloud Print Bridge                ║");
    EXPECT_EQ(lines[4], "╚══════════════════════════════════════════════════════╝");
    EXPECT_EQ(lines[5], "");
}

TEST_F(AgentProcessTest, RefusesToRunWithoutATokenOrAnAcceptedHeartbeat) {
    {
        AgentProcess agent(box.dir());
        // The key without a value and without a line end: no setup, then the token check.
        agent.write_env("ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=");
        agent.start();
        EXPECT_EQ(agent.wait_exit(), 1);
        EXPECT_NE(agent.stderr_text().find("[ERROR] main — ORVANTIS_AGENT_TOKEN no configurado. "
                                           "Elimina el .env y ejecuta de nuevo."),
                  std::string::npos)
            << agent.stderr_text();
        EXPECT_EQ(cloud.requests().size(), 0u);
    }
    {
        AgentProcess agent(box.dir());
        agent.write_env("ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=unknown\n");
        agent.start();
        EXPECT_EQ(agent.wait_exit(), 1);
        const std::string err = agent.stderr_text();
        const auto warn = err.find("[WARNING] api_client — Heartbeat respondió 401: ");
        const auto fail = err.find(
            "[ERROR] main — No se pudo contactar al servidor. Verifica la URL y el token.");
        EXPECT_NE(warn, std::string::npos) << err;
        EXPECT_NE(fail, std::string::npos) << err;
        EXPECT_LT(warn, fail);
    }
}

TEST_F(AgentProcessTest, DevUrlNamesTheApiLineWhileTheClientUsesTheSettingsFile) {
    AgentProcess agent(box.dir());
    agent.write_env(env());
    agent.start({"--dev-url", "http://127.0.0.1:1/api/v1"});
    ASSERT_TRUE(agent.wait_for_output("Agente listo.")) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("API    : http://127.0.0.1:1/api/v1"), std::string::npos);
    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 1u);
    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(AgentProcessTest, TheEnvironmentWinsOverTheSettingsFile) {
    AgentProcess agent(box.dir());
    agent.write_env("ORVANTIS_API_URL=http://127.0.0.1:1/api/v1\nORVANTIS_AGENT_TOKEN=" +
                    std::string(TOKEN) + "\n");
    agent.start({}, {{"ORVANTIS_API_URL", cloud.api_url()}});
    ASSERT_TRUE(agent.wait_for_output("Conexión establecida.")) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("API    : " + cloud.api_url()), std::string::npos);
    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(AgentProcessTest, SettingsItCannotStartWithAreToldInSpanish) {
    struct Case {
        const char* name;
        std::string env;
        const char* expected;
    } cases[] = {
        {"interval", env("HEARTBEAT_INTERVAL=cada minuto\n"),
         "HEARTBEAT_INTERVAL debe ser un número entero"},
        {"port", env("AGENT_HTTP_PORT=71x1\n"), "AGENT_HTTP_PORT debe ser un número entero"},
        {"latin1", "AGENT_NAME=Caf\xE9\nORVANTIS_AGENT_TOKEN=x\n", "no está en UTF-8"},
    };
    for (const auto& c : cases) {
        testsupport::Sandbox dir;
        AgentProcess agent(dir.dir());
        agent.write_env(c.env);
        agent.start();
        EXPECT_EQ(agent.wait_exit(), 1) << c.name;
        EXPECT_NE(agent.stderr_text().find(c.expected), std::string::npos) << c.name << "\n"
                                                                           << agent.stderr_text();
    }
    {
        testsupport::Sandbox dir;
        AgentProcess agent(dir.dir());
        agent.write_env(env());
        dir.write("logs", "a file where the log directory should be");
        agent.start();
        EXPECT_EQ(agent.wait_exit(), 1);
        EXPECT_NE(agent.stderr_text().find("No se pudo crear el directorio de logs"),
                  std::string::npos)
            << agent.stderr_text();
    }
    {
        testsupport::Sandbox dir;
        AgentProcess agent(dir.dir());
        agent.write_env(env());
        agent.start({"--dev-url"});
        EXPECT_EQ(agent.wait_exit(), 1);
        EXPECT_NE(agent.stderr_text().find("--dev-url necesita una URL"), std::string::npos);
    }
}

TEST_F(AgentProcessTest, WithoutAnyApiUrlTheStartUpNamesProductionAndTheClientTalksToLocalhost) {
    devcloud::CloudServer local(devcloud::Options{"127.0.0.1", 9000});
    try {
        local.start();
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 9000 is taken on this machine";
    }
    local.add_agent(TOKEN);
    AgentProcess agent(box.dir());
    agent.write_env(std::string("ORVANTIS_AGENT_TOKEN=") + TOKEN + "\n");
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Conexión establecida.")) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("API    : https://"), std::string::npos);
    EXPECT_EQ(local.count("PUT", ".*/heartbeat"), 1u);
    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace

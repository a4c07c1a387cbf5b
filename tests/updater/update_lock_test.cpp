// The agent's one-per-folder lock stays with the process when the self-update restarts it
// into the new executable.
#include <fstream>

#include "support/agent_process.h"
#include "updater_fixture.h"

namespace updater_test {
namespace {

using namespace std::chrono_literals;

TEST(SelfUpdateLock, TheNewVersionStillHoldsTheFoldersLock) {
    testsupport::Sandbox sandbox;
    devcloud::CloudServer cloud;
    cloud.add_agent("tok-bloqueo", "Caja");
    cloud.start();
    const std::string probe = testsupport::read_file(UPDATE_PROBE_BINARY);
    cloud.put_file("agent-1.5.0", probe);
    cloud.set_version_reply({{"version", "1.5.0"},
                             {"download_url", cloud.file_url("agent-1.5.0")},
                             {"checksum", sha256_hex(probe)}});
    fs::create_directories(sandbox.path("app"));
    fs::create_directories(sandbox.path("tmp"));

    testsupport::AgentProcess agent(sandbox.path("app"), PACKAGED_AGENT_BINARY);
    agent.write_env("ORVANTIS_AGENT_TOKEN=tok-bloqueo\nORVANTIS_API_URL=" + cloud.api_url() + "\n");
    agent.start({"--dev-url", cloud.api_url()},
                {{"TMPDIR", sandbox.path("tmp").string()},
                 {"UPDATE_PROBE_RECORD", sandbox.path("record").string()},
                 {"UPDATE_PROBE_LOCK", sandbox.path("app/orvantis-agent.lock").string()}});
    ASSERT_EQ(agent.wait_exit(60s), 0) << agent.stderr_text();

    std::ifstream in(sandbox.path("record"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(last, "lock: held");
    cloud.stop();
}

}  // namespace
}  // namespace updater_test

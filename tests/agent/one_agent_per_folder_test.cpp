// One agent per folder, and the start-up clean-up of what a killed agent left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cloud_server.h"
#include "support/agent_process.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentProcess;

constexpr const char* TOKEN = "one-per-folder-token";

class OneAgentPerFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.start();
        cloud.add_agent(TOKEN, "Caja");
        fs::create_directories(box.path("tmp"));
    }
    void start(AgentProcess& agent) const {
        agent.start({}, {{"TMPDIR", box.path("tmp").string()}});
    }
    std::string env() const {
        return "ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=" + TOKEN + "\n";
    }
    testsupport::Sandbox box;
    devcloud::CloudServer cloud;
};

TEST_F(OneAgentPerFolder, SecondAgentInTheSameFolderSaysSoAndExitsOne) {
    // Both copies of the executable are in place before either runs.
    AgentProcess first(box.dir()), second(box.dir());
    first.write_env(env());
    start(first);
    ASSERT_TRUE(first.wait_for_output("Agente listo")) << first.stderr_text();

    start(second);
    EXPECT_EQ(second.wait_exit(20s), 1);
    EXPECT_NE(
        second.stderr_text().find("Error: Ya hay un agente en ejecución en la carpeta '" +
                                  box.dir().string() + "'. Solo puede funcionar uno por carpeta."),
        std::string::npos)
        << second.stderr_text();
    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 1u) << "the second agent talked to the cloud";
    EXPECT_FALSE(first.wait_exit(500ms).has_value()) << "the first agent stopped";

    // A killed agent holds nothing: the next one starts.
    first.kill();
    start(second);
    EXPECT_TRUE(second.wait_for_output("Agente listo")) << second.stderr_text();
}

// A lock file that another user made and holds is no agent of this user to go looking for.
TEST_F(OneAgentPerFolder, ALockFileOfAnotherUserIsToldAsSuch) {
    const fs::path lock_file = box.path("orvantis-agent.lock");
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr uid_t OTHER = 4321;
    if (::fchown(fd, OTHER, OTHER) != 0) {
        ::close(fd);
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);

    AgentProcess agent(box.dir());
    agent.write_env(env());
    start(agent);
    EXPECT_EQ(agent.wait_exit(20s), 1);
    ::close(fd);
    const std::string err = agent.stderr_text();
    EXPECT_NE(err.find("Error: El archivo de bloqueo '" + lock_file.string() +
                       "' pertenece a otro usuario (uid 4321), no a un agente en ejecución de "
                       "este usuario."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Ya hay un agente"), std::string::npos) << err;
    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 0u);
}

TEST_F(OneAgentPerFolder, LeftoverPdfOfAKilledAgentIsRemovedAtStart) {
    const fs::path folder = box.path("tmp") / ("orvantis-" + std::to_string(::geteuid())) /
                            "Orvantis" / "PrintAgent" / "tmp";
    fs::create_directories(folder);
    for (auto level = folder; level != box.path("tmp"); level = level.parent_path())
        fs::permissions(level, fs::perms::owner_all);
    box.write((folder / "job-999999999-abcdefghij12.pdf").lexically_relative(box.dir()).string(),
              std::string(1 << 20, 'x'));

    AgentProcess agent(box.dir());
    agent.write_env(env());
    start(agent);
    ASSERT_TRUE(agent.wait_for_output("Agente listo")) << agent.stderr_text();
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_NE(agent.log_text().find("Eliminados 1 PDF temporales de una ejecución anterior"),
              std::string::npos)
        << agent.log_text();
}

}  // namespace

// The packaged agent as a process: it replaces its own executable and becomes the new version
// in the same process, or, when the update fails, starts as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "support/agent_process.h"
#include "updater_fixture.h"

namespace updater_test {
namespace {

using namespace std::chrono_literals;
constexpr const char* TOKEN = "tok-actualizacion";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class SelfUpdateProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.add_agent(TOKEN, "Caja");
        cloud.start();
        fs::create_directories(app_dir());
        fs::create_directories(tmp());
    }
    void TearDown() override { cloud.stop(); }

    fs::path app_dir() const { return sandbox.path("app"); }
    fs::path tmp() const { return sandbox.path("tmp"); }
    fs::path record() const { return sandbox.path("probe-record"); }

    void offer(const std::string& bytes, const std::string& checksum) {
        cloud.put_file("agent-1.5.0", bytes);
        cloud.set_version_reply({{"version", "1.5.0"},
                                 {"download_url", cloud.file_url("agent-1.5.0")},
                                 {"checksum", checksum}});
    }

    std::vector<std::string> args() const {
        return {"--dev-url", cloud.api_url(), "dos palabras", "ñandú"};
    }

    void start(testsupport::AgentProcess& agent, const fs::path& temp_dir) {
        agent.write_env(std::string("ORVANTIS_AGENT_TOKEN=") + TOKEN +
                        "\nORVANTIS_API_URL=" + cloud.api_url() + "\n");
        agent.start(args(),
                    {{"TMPDIR", temp_dir.string()}, {"UPDATE_PROBE_RECORD", record().string()}});
    }

    testsupport::Sandbox sandbox;
    devcloud::CloudServer cloud;
};

TEST_F(SelfUpdateProcessTest, BecomesTheNewVersionInTheSameProcessWithTheSameArguments) {
    const std::string probe = testsupport::read_file(UPDATE_PROBE_BINARY);
    ASSERT_FALSE(probe.empty());
    offer(probe, sha256_hex(probe));
    testsupport::AgentProcess agent(app_dir(), PACKAGED_AGENT_BINARY);

    start(agent, tmp());
    const pid_t pid = agent.pid();
    const auto code = agent.wait_exit(60s);

    ASSERT_EQ(code, 0) << agent.stderr_text();
    std::vector<std::string> expected{std::to_string(pid), agent.executable().string()};
    for (const auto& a : args()) expected.push_back(a);
    EXPECT_EQ(lines_of(testsupport::read_file(record())), expected) << agent.stderr_text();

    EXPECT_EQ(testsupport::read_file(agent.executable()), probe);
    struct stat st {};
    ASSERT_EQ(::stat(agent.executable().c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    const std::string log = agent.log_text();
    EXPECT_NE(log.find("Auto-update: nueva versión 1.5.0 disponible. Descargando..."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Actualizado " + agent.executable().string() + ". Reiniciando..."),
              std::string::npos)
        << log;
    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 0u) << "the old version never went on";
    EXPECT_TRUE(fs::is_empty(tmp())) << "the download became the executable";
}

// Failed updates: the old executable stays and the agent starts as it is.
TEST_F(SelfUpdateProcessTest, AFailedUpdateLeavesTheOldExecutableAndTheAgentStarts) {
    const std::string probe = testsupport::read_file(UPDATE_PROBE_BINARY);
    const std::string original = testsupport::read_file(PACKAGED_AGENT_BINARY);
    struct stat here {
    }, shm{};
    const bool other_fs = ::stat(sandbox.dir().c_str(), &here) == 0 &&
                          ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
    struct Row {
        const char* what;
        bool right_checksum;
        bool temp_elsewhere;
        const char* failure;
    };
    const Row rows[] = {
        {"wrong checksum", false, false, "Auto-update falló: Checksum inválido: esperado="},
        {"temporary directory on another file system", true, true,
         "Auto-update falló: No se pudo mover"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.temp_elsewhere && !other_fs) {
            std::cout << "[ SKIPPED  ] " << row.what << ": no second file system here\n";
            continue;
        }
        fs::path temp_dir = tmp();
        if (row.temp_elsewhere) {
            std::string templ = "/dev/shm/orvantis-updater-XXXXXX";
            ASSERT_NE(::mkdtemp(templ.data()), nullptr);
            temp_dir = templ;
        }
        cloud.clear_requests();
        offer(probe, row.right_checksum ? sha256_hex(probe) : sha256_hex("otro programa"));
        const fs::path dir = app_dir() / (row.temp_elsewhere ? "b" : "a");
        fs::create_directories(dir);
        testsupport::AgentProcess agent(dir, PACKAGED_AGENT_BINARY);

        start(agent, temp_dir);

        ASSERT_TRUE(agent.wait_for_output("Conexión establecida.", 60s)) << agent.stderr_text();
        const std::string err = agent.stderr_text();
        EXPECT_NE(err.find(row.failure), std::string::npos) << err;
        EXPECT_EQ(testsupport::read_file(agent.executable()), original);
        EXPECT_FALSE(fs::exists(record())) << "the new version must not have run";
        EXPECT_GE(cloud.count("PUT", ".*/heartbeat"), 1u);
        // The unverified download is deleted; one that failed to move stays.
        size_t left = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_dir)) ++left;
        EXPECT_EQ(left, row.right_checksum ? 1u : 0u);

        agent.interrupt();
        EXPECT_EQ(agent.wait_exit(20s), 0) << agent.stderr_text();
        if (row.temp_elsewhere) fs::remove_all(temp_dir);
    }
}

}  // namespace
}  // namespace updater_test

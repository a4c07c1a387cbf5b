// The new executable gets the permissions any new file gets, plus the owner's execute bit.
#include <sys/stat.h>

#include "support/agent_process.h"
#include "updater_fixture.h"

namespace updater_test {
namespace {

using namespace std::chrono_literals;

// The umask of this process (and of the agents it starts) for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(UpdaterTest, DownloadHasTheDefaultPermissionsForNewFiles) {
    const std::string bytes = pattern(100);
    offer(bytes);
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        ScopedUmask umask(mask);
        const fs::path file =
            auto_updater::internal::_download(cloud.file_url("agent-1.5.0"), sha256_hex(bytes));
        EXPECT_EQ(mode_of(file), 0666 & ~mask) << std::oct << mask;
        fs::remove(file);
    }
}

TEST(SelfUpdateMode, TheUpdatedExecutableIs0744UnderTheUsualUmask) {
    testsupport::Sandbox sandbox;
    devcloud::CloudServer cloud;
    cloud.add_agent("tok-modo", "Caja");
    cloud.start();
    const std::string probe = testsupport::read_file(UPDATE_PROBE_BINARY);
    cloud.put_file("agent-1.5.0", probe);
    cloud.set_version_reply({{"version", "1.5.0"},
                             {"download_url", cloud.file_url("agent-1.5.0")},
                             {"checksum", sha256_hex(probe)}});
    fs::create_directories(sandbox.path("app"));
    fs::create_directories(sandbox.path("tmp"));

    ScopedUmask umask(022);
    testsupport::AgentProcess agent(sandbox.path("app"), PACKAGED_AGENT_BINARY);
    agent.write_env("ORVANTIS_AGENT_TOKEN=tok-modo\nORVANTIS_API_URL=" + cloud.api_url() + "\n");
    agent.start({"--dev-url", cloud.api_url()},
                {{"TMPDIR", sandbox.path("tmp").string()},
                 {"UPDATE_PROBE_RECORD", sandbox.path("record").string()}});
    ASSERT_EQ(agent.wait_exit(60s), 0) << agent.stderr_text();
    ASSERT_TRUE(fs::exists(sandbox.path("record"))) << "the new version never ran";

    EXPECT_EQ(mode_of(agent.executable()), 0744u) << std::oct << mode_of(agent.executable());
    cloud.stop();
}

}  // namespace
}  // namespace updater_test

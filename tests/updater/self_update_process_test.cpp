// The packaged agent as a process: it replaces its own executable and becomes the new version
// in the same process, or, when the update fails, starts as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <fstream>
#include <iostream>
#include <map>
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

    // Publishes `bytes` as version 1.5.0 the way a developer does: a control request to the
    // running cloud naming the file, which the cloud then serves itself.
    void offer(const std::string& bytes, const std::string& checksum) {
        const fs::path file = sandbox.path("published");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        httplib::Client client("127.0.0.1", cloud.port());
        const json body{{"version", "1.5.0"}, {"file", file.string()}, {"checksum", checksum}};
        const auto res = client.Post("/control/update", body.dump(), "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    }

    // What an update left beside the executable or in the temporary directory.
    static std::vector<std::string> leftovers(const fs::path& exe_dir, const fs::path& temp) {
        std::vector<std::string> out;
        for (const auto& dir : {exe_dir, temp})
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string name = e.path().filename().string();
                if (dir == temp || name.rfind("OrvantisAgent_update_", 0) == 0 ||
                    e.path().extension() == ".old")
                    out.push_back(e.path().string());
            }
        return out;
    }

    std::vector<std::string> args() const {
        return {"--dev-url", cloud.api_url(), "dos palabras", "ñandú"};
    }

    void start(testsupport::AgentProcess& agent, const fs::path& temp_dir,
               std::map<std::string, std::string> env = {}) {
        agent.write_env(std::string("ORVANTIS_AGENT_TOKEN=") + TOKEN +
                        "\nORVANTIS_API_URL=" + cloud.api_url() + "\n");
        env.emplace("TMPDIR", temp_dir.string());
        env.emplace("UPDATE_PROBE_RECORD", record().string());
        agent.start(args(), env);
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
    // The download became the executable; the old program stays beside it until the new one,
    // which here is only the probe, removes it.
    const std::string kept = agent.executable().string() + ".old";
    EXPECT_EQ(leftovers(app_dir(), tmp()), std::vector<std::string>{kept});
    EXPECT_TRUE(testsupport::read_file(kept) == testsupport::read_file(PACKAGED_AGENT_BINARY));
}

// The update probe, changed the way real downloads go wrong.
std::string with_machine(std::string elf, uint16_t machine) {
    elf[18] = static_cast<char>(machine & 0xff);
    elf[19] = static_cast<char>(machine >> 8);
    return elf;
}

// The program's loader renamed to one that is not there: exec fails with ENOENT, as on a
// system without the library the program was linked for.
std::string without_loader(std::string elf) {
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const auto at = elf.find(loader);
    if (at != std::string::npos) elf.replace(at, loader.size(), "/lib64/ld-linux-x86-64.so.9");
    return elf;
}

// Whatever is offered that cannot run here: refused or rolled back, the executable in place
// byte for byte the old one, nothing left behind, and the agent starts again after a restart.
TEST_F(SelfUpdateProcessTest, NothingThatCannotRunHereReplacesTheAgent) {
    const std::string probe = testsupport::read_file(UPDATE_PROBE_BINARY);
    const std::string original = testsupport::read_file(PACKAGED_AGENT_BINARY);
    ASSERT_NE(without_loader(probe), probe);
    struct Row {
        const char* what;
        std::string bytes;
        bool right_checksum;
        std::string failure;
        std::map<std::string, std::string> env;
    };
    const std::string refused = "La descarga no es un programa para este sistema (ELF x86-64): ";
    const Row rows[] = {
        {"wrong checksum", probe, false, "Checksum inválido: esperado=", {}},
        {"the Windows installer",
         "MZ\x90" + std::string(4000, '\0'),
         true,
         refused + "es un programa de Windows (PE)",
         {}},
        {"another machine",
         with_machine(probe, 183),
         true,
         refused + "es un ELF de otra máquina (aarch64)",
         {}},
        {"a script", "#!/bin/sh\necho 1.5.0\n", true, refused + "es un script", {}},
        {"an empty file", "", true, refused + "es un archivo vacío", {}},
        {"a truncated program",
         probe.substr(0, probe.size() / 2),
         true,
         refused + "es un ELF truncado",
         {}},
        {"a program whose loader is missing",
         without_loader(probe),
         true,
         "La nueva versión no arranca: ",
         {}},
        {"a program of another version",
         probe,
         true,
         "La nueva versión dice ser '1.4.9', no '1.5.0'",
         {{"UPDATE_PROBE_VERSION", "1.4.9"}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        offer(row.bytes, row.right_checksum ? sha256_hex(row.bytes) : sha256_hex("otro programa"));
        const fs::path dir = app_dir() / std::to_string(++n);
        fs::create_directories(dir);
        testsupport::AgentProcess agent(dir, PACKAGED_AGENT_BINARY);

        start(agent, tmp(), row.env);

        ASSERT_TRUE(agent.wait_for_output("Conexión establecida.", 60s)) << agent.stderr_text();
        const std::string err = agent.stderr_text();
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        EXPECT_NE(err.find("Auto-update falló: " + row.failure), std::string::npos) << err;
        EXPECT_TRUE(testsupport::read_file(agent.executable()) == original);
        EXPECT_FALSE(fs::exists(record())) << "the new version must not have run";
        EXPECT_EQ(leftovers(dir, tmp()), std::vector<std::string>{});
        agent.interrupt();
        EXPECT_EQ(agent.wait_exit(20s), 0) << agent.stderr_text();

        // As after a reboot: the program in place starts.
        cloud.set_version_reply({{"version", "1.4.0"}});
        fs::remove(dir / "stderr.txt");  // so that only the new start's lines are waited for
        start(agent, tmp());
        EXPECT_TRUE(agent.wait_for_output("Conexión establecida.", 60s)) << agent.stderr_text();
        agent.interrupt();
        EXPECT_EQ(agent.wait_exit(20s), 0) << agent.stderr_text();
    }
}

// With TMPDIR on another file system (a tmpfs /tmp) the update still succeeds: the download
// is made beside the executable.
TEST_F(SelfUpdateProcessTest, TheUpdateWorksWithTheTemporaryDirectoryOnAnotherFileSystem) {
    struct stat here {
    }, shm{};
    if (::stat(sandbox.dir().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system here";
    std::string templ = "/dev/shm/orvantis-updater-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path elsewhere = templ;
    const std::string probe = testsupport::read_file(UPDATE_PROBE_BINARY);
    offer(probe, sha256_hex(probe));
    testsupport::AgentProcess agent(app_dir(), PACKAGED_AGENT_BINARY);

    start(agent, elsewhere);

    ASSERT_EQ(agent.wait_exit(60s), 0) << agent.stderr_text();
    EXPECT_TRUE(fs::exists(record())) << agent.stderr_text();
    EXPECT_TRUE(testsupport::read_file(agent.executable()) == probe);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(elsewhere);
}

// The new version, once it runs, removes the program kept beside it and the downloads earlier
// runs left there.
TEST_F(SelfUpdateProcessTest, TheNewVersionRemovesWhatTheUpdateKept) {
    testsupport::AgentProcess agent(app_dir(), PACKAGED_AGENT_BINARY);
    const fs::path kept = agent.executable().string() + ".old";
    std::ofstream(kept) << "viejo";
    std::ofstream(app_dir() / "OrvantisAgent_update_a1b2c3") << "parcial";
    std::ofstream(tmp() / "OrvantisAgent_update_d4e5f6") << "de una versión anterior";
    std::ofstream(app_dir() / "notas.txt") << "del usuario";
    cloud.set_version_reply({{"version", "1.4.0"}});

    start(agent, tmp());

    ASSERT_TRUE(agent.wait_for_output("Conexión establecida.", 60s)) << agent.stderr_text();
    EXPECT_EQ(leftovers(app_dir(), tmp()), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(app_dir() / "notas.txt"));
    const std::string log = agent.log_text();
    EXPECT_NE(log.find("Actualización completada: eliminada la versión anterior"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Eliminadas 2 descargas de actualización de una ejecución anterior"),
              std::string::npos)
        << log;
    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(20s), 0);
}

}  // namespace
}  // namespace updater_test

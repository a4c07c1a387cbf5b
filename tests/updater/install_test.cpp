// The installation routes. A replacement that succeeds ends this process, so here only the
// routes that fail or end by exit run; the successful restart is the whole-process test's.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "updater_fixture.h"

namespace updater_test {
namespace {

using namespace std::chrono_literals;

// A fresh directory on another file system than `than`, or nothing when the machine has none.
std::optional<fs::path> directory_on_other_file_system(const fs::path& than) {
    struct stat here {};
    if (::stat(than.c_str(), &here) != 0) return std::nullopt;
    for (const char* candidate : {"/dev/shm", "/run", "/var/tmp"}) {
        struct stat there {};
        if (::stat(candidate, &there) != 0 || there.st_dev == here.st_dev) continue;
        std::string templ = std::string(candidate) + "/orvantis-updater-XXXXXX";
        if (::mkdtemp(templ.data())) return fs::path(templ);
    }
    return std::nullopt;
}

void write_executable(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(UpdaterTest, DevelopmentRunOnlyTellsWhereTheVerifiedFileIs) {
    for (const char* system : {"Linux", "Darwin", "Windows"}) {
        SCOPED_TRACE(system);
        platform::override_system_name(system);
        log.clear();
        const std::string bytes = pattern(5000);
        const std::string url = offer(bytes);

        EXPECT_NO_THROW(check());

        const auto files = downloads();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testsupport::read_file(files[0]), bytes);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "INFO Auto-update: nueva versión 1.5.0 disponible. Descargando...",
                      "INFO Descargando desde: " + url,
                      "INFO Descarga: 100% (4KB)",
                      "INFO Descargado: 4KB  SHA256=" + sha256_hex(bytes).substr(0, 16) + "...",
                      "INFO Auto-update (dev): nuevo ejecutable en " + files[0].string() +
                          ". En producción se reemplazaría automáticamente.",
                  }));
        fs::remove(files[0]);
    }
}

// The replacement fails before anything on disk changed: logged, and the running version
// goes on with its executable untouched and the download left where it was.
class ReplacementTest : public UpdaterTest {
  protected:
    // Offers an update to a packaged agent whose executable lies in `exe_dir` (gone when
    // `remove_dir`), downloading into `download_dir`; returns the check's last line.
    void expect_failure(const std::string& system, bool remove_dir, const fs::path& download_dir,
                        const std::string& reason) {
        log.clear();
        platform::override_system_name(system);
        platform::set_env("TMPDIR", download_dir.string());
        const fs::path exe_dir = sandbox.path("app-" + system);
        fs::create_directories(exe_dir);
        const fs::path exe = exe_dir / "orvantis-agent";
        write_executable(exe, OLD);
        if (remove_dir) fs::remove_all(exe_dir);
        auto_updater::set_installation(auto_updater::Installation{true, exe});
        offer(pattern(3000));

        EXPECT_NO_THROW(check());

        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(download_dir)) left.push_back(e.path());
        ASSERT_EQ(left.size(), 1u) << "the download stays";
        EXPECT_EQ(testsupport::read_file(left[0]), pattern(3000));
        EXPECT_EQ(log.lines().back(), "ERROR Auto-update falló: No se pudo mover '" +
                                          left[0].string() + "' a '" + exe.string() +
                                          "': " + reason);
        EXPECT_FALSE(log.contains("Actualizado"));
        if (!remove_dir) {
            EXPECT_EQ(testsupport::read_file(exe), OLD);
        }
        fs::remove(left[0]);
    }

    static constexpr const char* OLD = "#!/bin/sh\necho viejo\n";
};

TEST_F(ReplacementTest, TemporaryDirectoryOnAnotherFileSystem) {
    const auto elsewhere = directory_on_other_file_system(sandbox.dir());
    if (!elsewhere) GTEST_SKIP() << "this machine has no second writable file system";
    expect_failure("Linux", false, *elsewhere, "Invalid cross-device link");
    fs::remove_all(*elsewhere);
}

TEST_F(ReplacementTest, ExecutableDirectoryGone) {
    for (const char* system : {"Linux", "Darwin"}) {
        SCOPED_TRACE(system);
        expect_failure(system, true, tmp(), "No such file or directory");
    }
}

// The new executable is in place but cannot be started: the agent goes on as it is, and the
// file on disk is already the new one, marked executable.
TEST_F(UpdaterTest, ARestartThatFailsIsLoggedAfterTheReplacement) {
    const fs::path exe = sandbox.path("orvantis-agent");
    write_executable(exe, "viejo");
    auto_updater::set_installation(auto_updater::Installation{true, exe});
    // exec fails with ENOENT for a missing interpreter, which no exec variant retries.
    const std::string bytes = "#!/no/such/interpreter\n";
    offer(bytes);

    EXPECT_NO_THROW(check());

    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "INFO Actualizado " + exe.string() + ". Reiniciando...");
    EXPECT_EQ(lines.back(), "ERROR Auto-update falló: No se pudo ejecutar " + exe.string() +
                                ": No such file or directory");
    EXPECT_EQ(testsupport::read_file(exe), bytes);
    const auto perms = fs::status(exe).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    // Only the owner's execute bit is added to what the new file had: the default
    // permissions for new files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(perms & fs::perms::mask), (0666 & ~mask) | S_IXUSR);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdaterTest, AnInstallerThatCannotBeStartedIsLoggedAndKept) {
    platform::override_system_name("Windows");
    auto_updater::set_installation(auto_updater::Installation{true, sandbox.path("agent.exe")});
    // The download is not executable here, so starting it fails as a broken installer would.
    offer("#!/bin/sh\nexit 0\n");

    EXPECT_NO_THROW(check());

    const auto files = downloads();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".exe");
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "INFO Lanzando instalador silencioso — el agente se reiniciará solo...");
    EXPECT_EQ(lines.back(), "ERROR Auto-update falló: No se pudo ejecutar " + files[0].string() +
                                ": Permission denied");
}

TEST_F(UpdaterTest, TheInstallerStartsDetachedWithItsSilentSwitchesThenTheAgentEnds) {
    platform::override_system_name("Windows");
    auto_updater::set_installation(auto_updater::Installation{true, sandbox.path("agent.exe")});
    const fs::path record = sandbox.path("installer-args");
    const fs::path installer = sandbox.path("OrvantisAgent_update_test.exe");
    write_executable(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                    ".part' && mv '" + record.string() + ".part' '" +
                                    record.string() + "'\n");

    const auto start = std::chrono::steady_clock::now();
    std::optional<int> exit_code;
    try {
        auto_updater::detail::_apply_update(installer);
    } catch (const ExitRequested& e) {
        exit_code = e.code;
    }
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(exit_code, 0);
    EXPECT_GE(waited, 1s);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Lanzando instalador silencioso — el "
                                                    "agente se reiniciará solo..."});
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testsupport::read_file(record), "/VERYSILENT\n/NORESTART\n/SUPPRESSMSGBOXES\n");
    EXPECT_TRUE(fs::exists(installer)) << "the installer stays";
}

}  // namespace
}  // namespace updater_test

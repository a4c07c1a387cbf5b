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
    // The name stat belongs to both a function and a type, so the struct keyword is needed to
    // declare the variable.
    struct stat here {};
    if (::stat(than.c_str(), &here) != 0) return std::nullopt;
    for (const char* candidate : {"/dev/shm", "/run", "/var/tmp"}) {
        struct stat there {};
        // Equal st_dev values mean the same file system, where a rename would succeed and the
        // directory would be of no use to the test. A candidate that cannot be examined is passed
        // over as well.
        if (::stat(candidate, &there) != 0 || there.st_dev == here.st_dev) continue;
        std::string templ = std::string(candidate) + "/orvantis-updater-XXXXXX";
        // mkdtemp creates the directory and writes the chosen name over the X's, so it needs the
        // string's own buffer, and templ holds the real path afterwards. The caller has to remove
        // the directory.
        if (::mkdtemp(templ.data())) return fs::path(templ);
    }
    return std::nullopt;
}

// The temporary stream closes the file at the end of its statement, before the mode is set; Linux
// refuses to execute a file that is still open for writing (ETXTBSY). The mode is replaced, not
// added to, so it ends as 0744 whatever the umask.
void write_executable(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(UpdaterTest, DevelopmentRunOnlyTellsWhereTheVerifiedFileIs) {
    for (const char* system : {"Linux", "Darwin", "Windows"}) {
        SCOPED_TRACE(system);
        pretend_system(system);
        // The comparison below is with the whole log, so the lines of the previous system must be
        // gone.
        log.clear();
        const std::string bytes = pattern(5000);
        const std::string url = offer(bytes);

        EXPECT_NO_THROW(check());

        const auto files = downloads();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(testsupport::read_file(files[0]), bytes);
        // The 5000 bytes appear as 4KB because the fraction of 5000 / 1024 = 4.88 is dropped, and
        // only the first 16 hex digits of the digest are logged.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "INFO Auto-update: nueva versión 1.5.0 disponible. Descargando...",
                      "INFO Descargando desde: " + url,
                      "INFO Descarga: 100% (4KB)",
                      "INFO Descargado: 4KB  SHA256=" + sha256_hex(bytes).substr(0, 16) + "...",
                      "INFO Auto-update (dev): nuevo ejecutable en " + files[0].string() +
                          ". En producción se reemplazaría automáticamente.",
                  }));
        // The next round expects exactly one download, so this one must not stay.
        fs::remove(files[0]);
    }
}

// A packaged agent on macOS and Linux downloads beside its executable, so that the rename never
// crosses file systems whatever TMPDIR is; the installer and a development run use TMPDIR.
TEST_F(UpdaterTest, ThePackagedProgramIsDownloadedBesideTheExecutable) {
    const fs::path exe_dir = sandbox.path("app");
    fs::create_directories(exe_dir);
    const fs::path exe = exe_dir / "orvantis-agent";
    write_executable(exe, "viejo");
    const auto elsewhere = directory_on_other_file_system(sandbox.dir());
    // Without a second file system the rows still tell the two directories apart, but both may
    // then lie on the same device.
    if (elsewhere) platform::set_env("TMPDIR", elsewhere->string());
    const fs::path temp = elsewhere.value_or(tmp());
    const std::string bytes = pattern(3000);
    offer(bytes);
    struct Row {
        const char* system;
        bool packaged;
        fs::path expected;
    };
    // The packaged Windows row expects the temporary directory because an installer is run from
    // there, not renamed over the executable. The last row differs from the first only in the
    // packaged flag, so that flag alone moves the download.
    const Row rows[] = {
        {"Linux", true, exe_dir},
        {"Darwin", true, exe_dir},
        {"Windows", true, temp},
        {"Linux", false, temp},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.system) + (row.packaged ? " packaged" : " dev"));
        pretend_system(row.system);
        install_as({row.packaged, exe});
        // Calling the download step directly leaves out the program check and the installation, so
        // the file is still where it was written.
        const fs::path file =
            auto_updater::internal::_download(cloud.file_url("agent-1.5.0"), sha256_hex(bytes));
        EXPECT_EQ(file.parent_path(), row.expected);
        EXPECT_EQ(testsupport::read_file(file), bytes);
        fs::remove(file);
    }
    // This directory lies outside the sandbox, so the test removes it itself.
    if (elsewhere) fs::remove_all(*elsewhere);
}

// Nothing is left of a download that did not become the program: not verified, not a program,
// or its folder gone.
TEST_F(UpdaterTest, ADownloadThatIsNotInstalledIsRemoved) {
    pretend_system("Linux");
    const fs::path exe_dir = sandbox.path("app");
    fs::create_directories(exe_dir);
    const fs::path exe = exe_dir / "orvantis-agent";
    write_executable(exe, "viejo");
    install_as({true, exe});
    struct Row {
        const char* what;
        std::string checksum;
        const char* failure;
    };
    const std::string bytes = "#!/bin/sh\necho 1.5.0\n";
    // Both rows offer the same script. The first is reported for its checksum although it is no
    // program either, which shows that the checksum is judged first; the second has the right
    // checksum and gets as far as the format check.
    const Row rows[] = {
        {"wrong checksum", sha256_hex("otro"), "Checksum inválido: esperado="},
        {"not a program", sha256_hex(bytes),
         "La descarga no es un programa para este sistema (ELF x86-64): es un script"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        offer(bytes);
        // This reply is set after the offer so that the announced checksum is the row's, while the
        // file served stays the same.
        cloud.set_version_reply({{"version", "1.5.0"},
                                 {"download_url", cloud.file_url("agent-1.5.0")},
                                 {"checksum", row.checksum}});

        EXPECT_NO_THROW(check());

        // rfind with position 0 tests for a prefix; what follows it, such as the digests, is left
        // open.
        const std::string last = log.lines().back();
        EXPECT_EQ(last.rfind(std::string("ERROR Auto-update falló: ") + row.failure, 0), 0u)
            << log.joined();
        EXPECT_EQ(testsupport::read_file(exe), "viejo");
        // Listing the whole folder also catches a partial or renamed file that a search by name
        // would miss.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(exe_dir)) left.push_back(e.path());
        EXPECT_EQ(left, std::vector<fs::path>{exe});
    }

    // With the folder gone there is nowhere to put a download beside the executable. The check
    // must log the failure instead of throwing, and must not create the folder again.
    fs::remove_all(exe_dir);
    log.clear();
    EXPECT_NO_THROW(check());
    EXPECT_EQ(log.lines().back().rfind("ERROR Auto-update falló: ", 0), 0u) << log.joined();
    EXPECT_FALSE(fs::exists(exe_dir));
}

// A new program must answer --version with exactly the announced version, exit 0 and in time.
TEST_F(UpdaterTest, TheNewProgramMustStartAndSayItsVersion) {
    struct Row {
        const char* what;
        std::string script;
        std::string failure;  // empty: accepted
    };
    // For a program that exits with an error the message carries its exit code and its stderr
    // text. A missing interpreter makes the start itself fail, so there is no exit code to report
    // and the row fixes only the beginning of the message.
    const Row rows[] = {
        {"says the version", "#!/bin/sh\necho 1.5.0\n", ""},
        {"says another version", "#!/bin/sh\necho 1.4.0\n",
         "La nueva versión dice ser '1.4.0', no '1.5.0'"},
        {"fails", "#!/bin/sh\necho 'libfoo.so.1: cannot open shared object file' >&2\nexit 127\n",
         "La nueva versión no arranca (código 127): libfoo.so.1: cannot open shared object file"},
        {"cannot be started", "#!/no/such/interpreter\n", "La nueva versión no arranca: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path program = sandbox.path("nuevo");
        write_executable(program, row.script);
        std::string failure;
        try {
            auto_updater::internal::_probe_program(program, "1.5.0");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Acceptance needs its own branch: each string begins with the empty string, so the prefix
        // test would pass for an arbitrary failure.
        if (row.failure.empty())
            EXPECT_EQ(failure, "");
        else
            EXPECT_EQ(failure.rfind(row.failure, 0), 0u) << failure;
    }
}

// The new executable was put in place but exec fails: the old one goes back in place and the
// agent goes on with it; nothing is left beside it.
TEST_F(UpdaterTest, ARestartThatFailsPutsTheOldProgramBack) {
    const fs::path exe = sandbox.path("app/orvantis-agent");
    fs::create_directories(exe.parent_path());
    write_executable(exe, "viejo");
    // The file is written without an execute bit. Since the expected error is ENOENT and not
    // "Permission denied", _apply_unix must make it executable before exec.
    const fs::path download = sandbox.path("app/OrvantisAgent_update_x");
    // exec fails with ENOENT for a missing interpreter, which no exec variant retries.
    std::ofstream(download, std::ios::binary) << "#!/no/such/interpreter\n";

    std::string failure;
    try {
        auto_updater::internal::_apply_unix(download, exe);
    } catch (const std::exception& e) {
        failure = e.what();
    }

    EXPECT_EQ(failure, "No se pudo ejecutar " + exe.string() +
                           ": No such file or directory; se restauró la versión anterior");
    // The restart is announced before exec, since after a successful exec the old code could no
    // longer log; the line is therefore present even though the restart fails.
    EXPECT_EQ(log.lines().back(), "INFO Actualizado " + exe.string() + ". Reiniciando...");
    EXPECT_EQ(testsupport::read_file(exe), "viejo");
    // The content alone is not enough: without its execute bit the restored program could not be
    // started again.
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{exe});
}

TEST_F(UpdaterTest, AnInstallerThatCannotBeStartedIsLoggedAndKept) {
    pretend_system("Windows");
    install_as({true, sandbox.path("agent.exe")});
    // The download is not executable here, so starting it fails as a broken installer would.
    offer("#!/bin/sh\nexit 0\n");

    EXPECT_NO_THROW(check());

    const auto files = downloads();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".exe");
    const auto lines = log.lines();
    // This guards the index below, because size() - 2 is unsigned and would wrap around with fewer
    // than two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "INFO Lanzando instalador silencioso — el agente se reiniciará solo...");
    EXPECT_EQ(lines.back(), "ERROR Auto-update falló: No se pudo ejecutar " + files[0].string() +
                                ": Permission denied");
}

TEST_F(UpdaterTest, TheInstallerStartsDetachedWithItsSilentSwitchesThenTheAgentEnds) {
    pretend_system("Windows");
    install_as({true, sandbox.path("agent.exe")});
    const fs::path record = sandbox.path("installer-args");
    const fs::path installer = sandbox.path("OrvantisAgent_update_test.exe");
    // The script writes one argument per line to a .part file and then renames it, so the record
    // appears complete and the polling below cannot read half of it.
    write_executable(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                                    ".part' && mv '" + record.string() + ".part' '" +
                                    record.string() + "'\n");

    const auto start = std::chrono::steady_clock::now();
    // Here the exit arrives as an exception carrying the code. The optional stays empty if no exit
    // was requested, which differs from exit code 0.
    std::optional<int> exit_code;
    try {
        auto_updater::internal::_apply_update(installer, "1.5.0");
    } catch (const ExitRequested& e) {
        exit_code = e.code;
    }
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(exit_code, 0);
    // The agent must let at least a second pass between the call and its exit.
    EXPECT_GE(waited, 1s);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Lanzando instalador silencioso — el "
                                                    "agente se reiniciará solo..."});
    // The detached installer is not a child this test can wait for, so the record is polled, for
    // at most about 200 * 50 ms = 10 s.
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testsupport::read_file(record), "/VERYSILENT\n/NORESTART\n/SUPPRESSMSGBOXES\n");
    EXPECT_TRUE(fs::exists(installer)) << "the installer stays";
}

}  // namespace
}  // namespace updater_test

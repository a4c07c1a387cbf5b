// At start the agent removes the temporary PDFs a killed run left: only files it names as its
// own, whose agent no longer runs, only in its own folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "modules/print_engine/print_engine.h"
#include "platform/environment.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Above any pid_max of Linux (2^22): never a running process.
constexpr const char* GONE_PID = "999999999";

// Points LOCALAPPDATA at a sandbox, so the removal works on a folder made here and not on that of
// an installed agent. Each test starts with the folder present and owner-only, because the removal
// throws when the folder is open to others.
class LeftoverFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::set_env("LOCALAPPDATA", appdata.dir().string());
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all);
    }
    void TearDown() override { platform::unset_env("LOCALAPPDATA"); }
    fs::path folder() const { return appdata.dir() / "Orvantis" / "PrintAgent" / "tmp"; }
    // The time of last change is moved back after the write, since writing sets it to now.
    void make(const std::string& name, std::chrono::hours age = 0h) const {
        appdata.write("Orvantis/PrintAgent/tmp/" + name, "%PDF-1.4");
        fs::last_write_time(folder() / name, fs::file_time_type::clock::now() - age);
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename());
        return out;
    }
    testsupport::Sandbox appdata;
};

// A name with a process id is judged by whether that process is gone; the test's own id counts as
// gone, since files of a run that has just started must come from an earlier one. A name without
// an id is judged by age: two hours old goes, new stays. Twelve lower-case letters or digits fit;
// ABCDEFGHIJ12, abc and a trailing .part do not.
TEST_F(LeftoverFiles, OnlyTheAgentsOwnFilesOfAnAgentThatIsGoneAreRemoved) {
    const std::string own = std::to_string(::getpid());
    const std::string running = std::to_string(::getppid());  // another agent, still printing
    const struct {
        std::string name;
        std::chrono::hours age;
        bool removed;
    } files[] = {
        {"job-" + std::string(GONE_PID) + "-abcdefghij12.pdf", 0h, true},
        {"job-" + own + "-abcdefghij12.pdf", 0h, true},  // a run before an update's restart
        {"job-" + running + "-abcdefghij12.pdf", 0h, false},
        {"job-abcdefghij12.pdf", 2h, true},   // an earlier version's name, long done
        {"job-abcdefghij13.pdf", 0h, false},  // ... or still being printed
        {"job-" + std::string(GONE_PID) + "-ABCDEFGHIJ12.pdf", 0h, false},
        {"job-" + std::string(GONE_PID) + "-abc.pdf", 0h, false},
        {"job-" + std::string(GONE_PID) + "-abcdefghij12.pdf.part", 0h, false},
        {"job--abcdefghij12.pdf", 0h, false},
        {"job-99999999999999999999-abcdefghij12.pdf", 0h, false},  // no process id
        {"job--5-abcdefghij12.pdf", 0h, false},
        {"factura.pdf", 2h, false},
        {"notas.txt", 2h, false},
    };
    for (const auto& f : files) make(f.name, f.age);
    // A directory, and below it a symbolic link, both with names that fit: neither may be removed,
    // and the file the link points to must survive as well.
    fs::create_directory(folder() / ("job-" + std::string(GONE_PID) + "-abcdefghijkl.pdf"));
    testsupport::Sandbox outside;
    outside.write("keep.pdf", "%PDF");
    fs::create_symlink(outside.path("keep.pdf"),
                       folder() / ("job-" + std::string(GONE_PID) + "-abcdefghijzz.pdf"));

    std::set<std::string> expected = {"job-" + std::string(GONE_PID) + "-abcdefghijkl.pdf",
                                      "job-" + std::string(GONE_PID) + "-abcdefghijzz.pdf"};
    // Three of the thirteen files go. Ten stay, which with the directory and the link makes twelve
    // names. Count and listing are checked apart, so a file counted but not deleted shows.
    size_t removed = 0;
    for (const auto& f : files) {
        if (f.removed)
            ++removed;
        else
            expected.insert(f.name);
    }
    EXPECT_EQ(print_engine::remove_leftover_temp_files(), removed);
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(fs::exists(outside.path("keep.pdf")));
}

TEST_F(LeftoverFiles, FolderThatIsNotTheAgentsOwnIsLeftAlone) {
    make("job-" + std::string(GONE_PID) + "-abcdefghij12.pdf");
    // With the folder open to everyone the removal throws before it deletes anything: the file is
    // still there, although its process is gone.
    fs::permissions(folder(), fs::perms::all);
    EXPECT_THROW(print_engine::remove_leftover_temp_files(), std::runtime_error);
    EXPECT_EQ(names().size(), 1u);

    fs::remove_all(appdata.dir() / "Orvantis");  // no folder yet: nothing to do
    EXPECT_EQ(print_engine::remove_leftover_temp_files(), 0u);
}

}  // namespace

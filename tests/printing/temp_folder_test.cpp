// The temporary PDF folder is the agent's own: one that another user made, opened up or can
// change from above is refused before any document is written into it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "modules/print_engine/print_engine.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "printing_fixture.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/system_name.h"

namespace {

namespace fs = std::filesystem;
using namespace printing_test;
using print_engine::print_job;

// Also passed as a group id to chown below.
constexpr uid_t OTHER_USER = 65534;  // nobody

// Runs real print jobs against an lp script that appends its standard input to "printed" in bin,
// while appdata holds the folder tree under test. A refused job shows up as an exception text and
// an unchanged "printed"; an accepted one as an empty text and the document added.
class TempFolder : public ::testing::Test {
  public:
    void SetUp() override {
        platform::set_env("LOCALAPPDATA", appdata.dir().string());
        system_name.set("Linux");
        // Records each document it is handed.
        write_lp(bin.dir(), "d=$(dirname \"$0\")\ncat >> \"$d/printed\"\n");
    }
    void TearDown() override { platform::unset_env("LOCALAPPDATA"); }
    fs::path orvantis() const { return appdata.dir() / "Orvantis"; }
    fs::path folder() const { return orvantis() / "PrintAgent" / "tmp"; }
    // Until lp has taken a first document the file does not exist, which reads as nothing printed.
    std::string printed() const {
        return fs::exists(bin.path("printed")) ? bin.read("printed") : "";
    }
    // An empty result means print_job returned without throwing, so tests compare with "" for
    // success.
    std::string error_of_job() const {
        try {
            print_job("Caja", "pdf_base64", 1, std::nullopt, "%PDF-1.4 ours");
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    testsupport::Sandbox appdata;
    testsupport::Sandbox bin;
    testsupport::SystemNameForTest system_name;
};

TEST_F(TempFolder, FolderOthersCanChangeIsNotUsed) {
    ScopedPath path(bin.dir(), true);
    const bool root = ::geteuid() == 0;  // only root can hand a folder to another user
    // Each case builds the tree from nothing in prepare and gives in why the reason that ends the
    // error text. The reason is worked out after prepare, as some name a path of the running test.
    const struct {
        std::string what;
        bool needs_root;
        std::function<void(const TempFolder&)> prepare;
        std::function<std::string(const TempFolder&)> why;
    } cases[] = {
        {"made by another user, open to all", true,
         [](const TempFolder& t) {
             fs::create_directories(t.folder());
             ASSERT_EQ(::chown(t.folder().c_str(), OTHER_USER, OTHER_USER), 0);
             fs::permissions(t.folder(), fs::perms::all);
         },
         [](const TempFolder&) { return std::string("pertenece a otro usuario"); }},
        {"ours, but open to all", false,
         [](const TempFolder& t) {
             fs::create_directories(t.folder());
             fs::permissions(t.folder(), fs::perms::all);
         },
         [](const TempFolder&) {
             return std::string("otros usuarios pueden acceder a ella (permisos 0777)");
         }},
        {"a symbolic link to a private folder", false,
         [](const TempFolder& t) {
             fs::create_directories(t.folder().parent_path());
             fs::create_directory(t.appdata.path("elsewhere"));
             // The target is private, so the link itself is the only thing left to object to.
             fs::permissions(t.appdata.path("elsewhere"), fs::perms::owner_all);
             fs::create_directory_symlink(t.appdata.path("elsewhere"), t.folder());
         },
         [](const TempFolder&) { return std::string("es un enlace simbólico"); }},
        {"a folder above anyone can write into", false,
         [](const TempFolder& t) {
             fs::create_directories(t.folder());
             // The last folder is made private here, so the refusal can only come from the one
             // above it.
             fs::permissions(t.folder(), fs::perms::owner_all);
             fs::permissions(t.orvantis(), fs::perms::all);
         },
         [](const TempFolder& t) {
             return "'" + t.orvantis().string() +
                    "' puede ser modificada por otros usuarios (permisos 0777)";
         }},
        {"a folder above owned by another user", true,
         [](const TempFolder& t) {
             fs::create_directories(t.folder());
             fs::permissions(t.folder(), fs::perms::owner_all);
             ASSERT_EQ(::chown(t.orvantis().c_str(), OTHER_USER, OTHER_USER), 0);
         },
         [](const TempFolder& t) {
             return "'" + t.orvantis().string() + "' pertenece a otro usuario";
         }},
        {"a folder above open to a group another user is in", true,
         [](const TempFolder& t) {
             fs::create_directories(t.folder());
             fs::permissions(t.folder(), fs::perms::owner_all);
             // A user id of -1 leaves the owner as it is and changes the group alone.
             ASSERT_EQ(::chown(t.orvantis().c_str(), static_cast<uid_t>(-1), OTHER_USER), 0);
             fs::permissions(t.orvantis(), fs::perms::owner_all | fs::perms::group_all);
         },
         [](const TempFolder& t) {
             return "'" + t.orvantis().string() +
                    "' puede ser modificada por otros usuarios (permisos 0770)";
         }},
    };
    for (const auto& c : cases) {
        // Without root, three of the six cases still run.
        if (c.needs_root && !root) continue;
        // Clears the owner, mode or link left by the case before. remove_all deletes a symbolic
        // link without following it.
        fs::remove_all(orvantis());
        c.prepare(*this);
        EXPECT_EQ(error_of_job(), "Carpeta no segura '" + folder().string() + "': " + c.why(*this))
            << c.what;
        // The lp script appends, so a document let through in one case would show in the later
        // ones too.
        EXPECT_EQ(printed(), "") << c.what;
        // With the error code overload, a folder that cannot be read gives false and fails the
        // check instead of throwing. For the link case this looks inside the target.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(folder(), ec)) << c.what;
    }
}

TEST_F(TempFolder, CheckedOnEveryUse) {
    ScopedPath path(bin.dir(), true);
    // No folder exists yet, so this first job also shows that the missing tree gets created.
    EXPECT_EQ(error_of_job(), "");
    EXPECT_EQ(printed(), "%PDF-1.4 ours");
    fs::permissions(folder(), fs::perms::all);  // opened up between two jobs
    EXPECT_NE(error_of_job(), "");
    // Still one copy: had the second job reached lp, the text would stand here twice.
    EXPECT_EQ(printed(), "%PDF-1.4 ours");
}

// A group nobody else is in, listed or by primary group, is as private as the user alone.
TEST_F(TempFolder, FolderAboveOpenToAGroupWithNoOtherMemberIsFine) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another group";
    // Primary groups come from the user entries, because a group's own member list need not name
    // the users who have it as their primary group.
    std::set<gid_t> taken;
    while (const passwd* p = ::getpwent()) taken.insert(p->pw_gid);
    ::endpwent();
    std::optional<gid_t> lonely;
    while (const group* g = ::getgrent()) {
        // Takes the first group that is no user's primary group and whose member list is empty,
        // meaning gr_mem is null or starts with its null terminator. The loop still reads to the
        // end after a match.
        if (!lonely && !taken.count(g->gr_gid) && !(g->gr_mem && *g->gr_mem)) lonely = g->gr_gid;
    }
    ::endgrent();
    if (!lonely) GTEST_SKIP() << "no group without members here";
    ScopedPath path(bin.dir(), true);
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    ASSERT_EQ(::chown(orvantis().c_str(), static_cast<uid_t>(-1), *lonely), 0);
    // The same 0770 mode is refused in the table above when the group is OTHER_USER's; only the
    // membership differs.
    fs::permissions(orvantis(), fs::perms::owner_all | fs::perms::group_all);
    EXPECT_EQ(error_of_job(), "");
    EXPECT_EQ(printed(), "%PDF-1.4 ours");
}

TEST_F(TempFolder, StickyFolderAboveIsFineAsTmpIs) {
    ScopedPath path(bin.dir(), true);
    fs::create_directories(orvantis());
    // Mode 1777: anyone may add entries, but the sticky bit keeps other users from renaming or
    // deleting those they do not own, so PrintAgent cannot be swapped. Plain 0777 on this folder
    // is refused in the table above.
    fs::permissions(orvantis(), fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(error_of_job(), "");
    EXPECT_EQ(printed(), "%PDF-1.4 ours");
}

// Another user of a shared temporary directory took the name of our folder, here as a link to
// a folder of ours: the jobs go on through a fresh private folder of this run, told once, and
// nothing is written through the link.
TEST_F(TempFolder, ATakenNameInTheSharedTemporaryFolderFallsBackToAFreshPrivateOne) {
    ScopedPath path(bin.dir(), true);
    // SetUp pointed LOCALAPPDATA at the sandbox; with it gone, the folder is placed under TMPDIR
    // instead.
    platform::unset_env("LOCALAPPDATA");
    testsupport::Sandbox tmp;
    platform::set_env("TMPDIR", tmp.dir().string());
    const std::string own = "orvantis-" + std::to_string(::geteuid());
    // The whole path exists behind the link, so a job that followed it would find a ready folder
    // and leave its traces there.
    fs::create_directories(tmp.path("victim/Orvantis/PrintAgent/tmp"));
    fs::permissions(tmp.path("victim/Orvantis/PrintAgent/tmp"), fs::perms::owner_all);
    fs::create_directory_symlink(tmp.path("victim"), tmp.path(own));
    testsupport::LogCapture log{"print_engine"};
    EXPECT_EQ(error_of_job(), "");
    // The second job must reuse the fresh folder: the checks below allow one such folder and one
    // warning for both jobs.
    EXPECT_EQ(error_of_job(), "");
    // TearDown clears only LOCALAPPDATA, so TMPDIR is removed here, before tmp and its folder go
    // away.
    platform::unset_env("TMPDIR");
    EXPECT_EQ(printed(), "%PDF-1.4 ours%PDF-1.4 ours");
    EXPECT_TRUE(fs::is_symlink(tmp.path(own)));
    EXPECT_TRUE(fs::is_empty(tmp.path("victim/Orvantis/PrintAgent/tmp")));
    size_t fresh = 0;
    for (const auto& entry : fs::directory_iterator(tmp.dir())) {
        const std::string name = entry.path().filename().string();
        // The trailing dash leaves out the taken name itself: for user 1000, "orvantis-1000-x"
        // counts, while "orvantis-1000" and "victim" do not.
        if (name.rfind(own + "-", 0) != 0) continue;
        ++fresh;
        // symlink_status does not follow links, so the mode checked is that of the entry itself.
        EXPECT_EQ(fs::symlink_status(entry.path()).permissions(), fs::perms::owner_all) << name;
    }
    EXPECT_EQ(fresh, 1u);
    // The first quoted path is the folder that was wanted, the second the part of it that caused
    // the refusal.
    EXPECT_EQ(log.count("WARNING Carpeta no segura '" +
                        (tmp.dir() / own / "Orvantis" / "PrintAgent" / "tmp").string() + "': '" +
                        tmp.path(own).string() + "' es un enlace simbólico"),
              1u)
        << log.joined();
}

// The same when the name is a real folder that another user made first: it is left as it is.
TEST_F(TempFolder, AFolderOfAnotherUserUnderOurNameFallsBackToAFreshPrivateOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder for another user";
    ScopedPath path(bin.dir(), true);
    platform::unset_env("LOCALAPPDATA");
    testsupport::Sandbox tmp;
    fs::permissions(tmp.dir(), fs::perms::all | fs::perms::sticky_bit);  // a shared /tmp
    platform::set_env("TMPDIR", tmp.dir().string());
    const fs::path squatted = tmp.path("orvantis-" + std::to_string(::geteuid()));
    fs::create_directory(squatted);
    // Open to all, so a job could write into it if ownership were not checked.
    fs::permissions(squatted, fs::perms::all);
    ASSERT_EQ(::chown(squatted.c_str(), OTHER_USER, OTHER_USER), 0);
    testsupport::LogCapture log{"print_engine"};
    EXPECT_EQ(error_of_job(), "");
    EXPECT_EQ(error_of_job(), "");
    platform::unset_env("TMPDIR");
    EXPECT_EQ(printed(), "%PDF-1.4 ours%PDF-1.4 ours");
    // Neither job left a file or a subfolder in the other user's folder.
    EXPECT_TRUE(fs::is_empty(squatted));
    EXPECT_EQ(log.count("'" + squatted.string() + "' pertenece a otro usuario"), 1u)
        << log.joined();
}

// Whatever the folders above become while lp runs, lp prints the document the agent wrote.
TEST_F(TempFolder, FoldersSwappedWhileLpRunsChangeNothingPrinted) {
    ScopedPath path(bin.dir(), true);
    const std::string evil = appdata.path("evil").string();
    fs::create_directories(evil + "/PrintAgent/tmp");
    // This local hides the fixture's folder() and holds the Orvantis directory, two levels above
    // the temporary PDF folder.
    const std::string folder = orvantis().string();
    // Replaces the script from SetUp. It renames Orvantis, puts a link to evil in its place and
    // only then reads standard input, so the document is taken after the path already leads
    // elsewhere.
    write_lp(bin.dir(), "d=$(dirname \"$0\")\nmv '" + folder + "' '" + folder + ".moved'\nln -s '" +
                            evil + "' '" + folder + "'\ncat >> \"$d/printed\"\n");
    EXPECT_EQ(error_of_job(), "");
    EXPECT_EQ(printed(), "%PDF-1.4 ours");
    // The file went from the folder it was made in, not from where the name leads now.
    EXPECT_TRUE(fs::is_empty(orvantis().string() + ".moved/PrintAgent/tmp"));
    // A file made or written again through the old path during the job would have landed here.
    EXPECT_TRUE(fs::is_empty(evil + "/PrintAgent/tmp"));
}

}  // namespace

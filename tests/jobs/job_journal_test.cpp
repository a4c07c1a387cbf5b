// The journal of printed jobs whose done report did not get through: bounds, damage, outages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "jobs_fixture.h"
#include "modules/job_poller/job_journal.h"

namespace jobs_test {
namespace {

namespace fs = std::filesystem;
using job_poller::UnreportedJournal;

// Lists bare names of the folder's direct entries, in no set order, so a leftover temporary file
// would show up as an extra element in a comparison with the one expected name.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// A new fixture is built for each test, so none sees another's folder or log. The members are
// initialised in the order they are declared: `file` takes its path from `box`, which must stay
// above it.
class JournalTest : public ::testing::Test {
  protected:
    testsupport::Sandbox box;
    fs::path file = box.path("printed_unreported.json");
    testsupport::LogCapture log{"job_poller"};
};

TEST_F(JournalTest, EntriesSurviveAReopeningAndLeaveOnlyTheFileBehind) {
    {
        // The inner scope destroys this journal before the next one opens, so what `reopened`
        // knows can only come from the file.
        UnreportedJournal j(file);
        EXPECT_FALSE(j.contains(1));
        j.add(1);
        j.add(2);
        j.add(3);
        j.remove(2);
    }
    UnreportedJournal reopened(file);
    EXPECT_TRUE(reopened.contains(1));
    EXPECT_FALSE(reopened.contains(2));
    EXPECT_TRUE(reopened.contains(3));
    EXPECT_EQ(files_in(box.dir()), std::vector<std::string>{"printed_unreported.json"});
    // The mask leaves just the nine read, write and execute bits, which must come to 0600: nobody
    // but the owner may read or write the journal.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// Printers hand over at once and their changes share writes: each is still in the file when its
// call returns, and none is lost to another's write.
TEST_F(JournalTest, ChangesFromManyThreadsAtOnceAreEachOnDiskWhenTheirCallReturns) {
    UnreportedJournal j(file);
    // Reads the file itself and never asks `j`, whose memory could hold a change not yet written.
    // Gives the copies stored for the id, -1 when the id is not listed, and -2 when there is no
    // "jobs" to look in. Parsing runs without exceptions, so a half-written file becomes a
    // discarded value and ends as -2, which no check below accepts.
    const auto on_disk = [&](int64_t id) {
        const json stored =
            json::parse(fs::exists(file) ? testsupport::read_file(file) : "{}", nullptr, false);
        if (!stored.contains("jobs")) return -2;
        for (const auto& e : stored["jobs"])
            if (e["id"] == id) return e["copies_handed"].get<int>();
        return -1;
    };
    constexpr int THREADS = 16, EACH = 15;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // EACH is below 100, so the threads' ids never meet: thread 2 has 200 to 214. A
                // wrong value on disk is therefore a lost or late write, not another thread's
                // change to the same id.
                const int64_t id = t * 100 + i;
                j.record_handed(id, 1, 2);
                if (on_disk(id) != 1) ++missing;
                j.record_handed(id, 2, 2);
                if (on_disk(id) != 2) ++missing;
                // Removes the ids at i = 0, 3, 6, 9 and 12, so ten of each thread's fifteen
                // remain, 160 in all. The reopened journal is checked against the same rule.
                if (i % 3 == 0) {
                    j.remove(id);
                    if (on_disk(id) != -1) ++missing;
                }
            }
        });
    // The threads hold references to `j`, `on_disk` and `missing`, so they have to be joined
    // before the count is read and before those locals go.
    for (auto& t : threads) t.join();
    EXPECT_EQ(missing.load(), 0) << "a change was not yet in the file when its call returned";
    UnreportedJournal reopened(file);
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i)
            EXPECT_EQ(reopened.contains(t * 100 + i), i % 3 != 0) << t * 100 + i;
}

TEST_F(JournalTest, TheOldestEntriesGoBeyondTheCountAndEntriesOlderThanAWeekAreForgotten) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const int64_t week = 7 * 24 * 3600;
    json jobs = json::array();
    jobs.push_back({{"id", 10}, {"printed_at", now - week - 60}});  // too old
    // An hour inside the week, so that a slow run cannot age this entry out between writing the
    // file and reading it.
    jobs.push_back({{"id", 11}, {"printed_at", now - week + 3600}});
    // With id 11 these make exactly MAX_ENTRIES once id 10 is dropped for its age. Their times run
    // from now - 100 to now - 51, all later than that of 11, which is thus the only oldest entry.
    for (int64_t i = 0; i < int64_t{UnreportedJournal::MAX_ENTRIES} - 1; ++i)
        jobs.push_back({{"id", 1000 + i}, {"printed_at", now - 100 + i % 50}});
    box.write("printed_unreported.json", json{{"jobs", jobs}}.dump());

    UnreportedJournal j(file);
    EXPECT_FALSE(j.contains(10));
    EXPECT_TRUE(j.contains(11));
    // Full now: one more entry pushes out the oldest one, 11.
    j.add(5);
    EXPECT_TRUE(j.contains(5));
    EXPECT_FALSE(j.contains(11));
    // Id 1000 is among the oldest left, at now - 100, so finding it shows that one addition pushed
    // out one entry and no more.
    EXPECT_TRUE(j.contains(1000));
    const json saved = json::parse(box.read("printed_unreported.json"));
    EXPECT_EQ(saved["jobs"].size(), UnreportedJournal::MAX_ENTRIES);
}

TEST_F(JournalTest, ADamagedFileIsReportedAndReplacedNeverTrusted) {
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"cut in the middle", R"({"jobs": [{"id": 1, "printed_at": 17)"},
        {"not JSON", "\x00\xff garbage"},
        {"wrong shape", R"({"jobs": {"id": 1}})"},
        {"an id that is no number", R"({"jobs": [{"id": "1", "printed_at": 1}]})"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture spans the whole test, so it is emptied for each case; otherwise the count of
        // one warning would include those of earlier cases.
        log.clear();
        box.write("printed_unreported.json", c.content);
        UnreportedJournal j(file);
        EXPECT_FALSE(j.contains(1));
        EXPECT_EQ(log.count("WARNING Registro de trabajos impresos sin confirmar dañado (" +
                            file.string() + "): "),
                  1u)
            << log.joined();
        j.add(7);
        // A second journal reads the file again, which shows that the addition replaced the
        // damaged content with something that can be loaded.
        EXPECT_TRUE(UnreportedJournal(file).contains(7));
    }
}

TEST_F(JournalTest, AFailedWriteIsLoggedAndTheEntryKeptForThisRun) {
    // The parent folder is never created, so the write cannot succeed. `add` must still return
    // normally, and `contains` then has only memory to answer from.
    UnreportedJournal j(box.path("missing-folder") / "printed_unreported.json");
    j.add(4);
    EXPECT_TRUE(j.contains(4));
    EXPECT_EQ(log.count("WARNING No se pudo guardar el registro de trabajos impresos sin "
                        "confirmar: "),
              1u)
        << log.joined();
}

TEST_F(JournalTest, WhatIsNoRegularFileIsSetAsideWithoutBlockingAndAFreshJournalStarts) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a symbolic link to a journal",
         [this](const fs::path& p) {
             box.write("elsewhere.json", R"({"jobs": [{"id": 1, "printed_at": 1}]})");
             fs::create_symlink(box.path("elsewhere.json"), p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        // The case before left a journal here and its set-aside object under the second name.
        // `remove_all` deletes files and whole folders alike, and removes a symbolic link without
        // touching its target.
        fs::remove_all(file);
        fs::remove_all(fs::path(file.string() + ".apartado"));
        c.make(file);
        // The detached thread shares ownership of the journal and the flag. If the wait fails and
        // the test returns early, both still live for as long as that thread uses them.
        auto j = std::make_shared<UnreportedJournal>(file);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread([j, answered] {
            j->contains(1);
            *answered = true;
        }).detach();
        const bool in_time = wait_until([&] { return answered->load(); }, 5s);
        if (!in_time) {  // let the blocked open go on, so the test can end
            // Opening a FIFO for reading blocks until a writer comes. This brief writer releases
            // such a reader, and O_NONBLOCK makes the open fail at once, instead of blocking in
            // turn, when nobody is reading.
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        ASSERT_TRUE(in_time) << "the journal blocked on " << c.what;
        EXPECT_FALSE(j->contains(1));
        EXPECT_EQ(log.count("WARNING El registro de trabajos impresos sin confirmar (" +
                            file.string() + ") no es un archivo normal; se aparta como " +
                            file.string() + ".apartado y se empieza vacío"),
                  1u)
            << log.joined();
        j->add(7);
        // `symlink_status` does not follow links, so a link still in place would fail here even if
        // it pointed to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_TRUE(UnreportedJournal(file).contains(7));
    }
}

TEST_F(JournalTest, AHundredThousandEntriesArePrunedToTheNewestInOnePass) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string text = R"({"jobs": [)";
    // Ten ids share each second: 0 to 9 have `now`, 990 to 999 have now - 99. The oldest is under
    // three hours old, so the age limit removes nothing and the count alone decides.
    for (int64_t i = 0; i < 100000; ++i) {
        if (i) text += ',';
        // Written newest first, and many with the same second.
        text += R"({"id": )" + std::to_string(i) + R"(, "printed_at": )" +
                std::to_string(now - i / 10) + "}";
    }
    box.write("printed_unreported.json", text + "]}");

    UnreportedJournal j(file);
    // An id the loop did not use, added last. It takes one place, so one entry fewer of the file's
    // can stay.
    j.add(-1);
    const json saved = json::parse(box.read("printed_unreported.json"));
    ASSERT_EQ(saved["jobs"].size(), UnreportedJournal::MAX_ENTRIES);
    EXPECT_TRUE(j.contains(-1));
    // Of the ten at the oldest second kept, the lowest id goes first.
    EXPECT_TRUE(j.contains(0));
    // Ids 0 to 989 fill 990 places, 991 to 999 nine more and -1 the last, 1000 in all. Id 990
    // shares its second with the nine and loses the tie.
    EXPECT_FALSE(j.contains(990));
    EXPECT_TRUE(j.contains(991));
    EXPECT_TRUE(j.contains(999));
    EXPECT_FALSE(j.contains(1000));
    EXPECT_FALSE(j.contains(99999));
}

using JournalOutageTest = JobsTest;

TEST_F(JournalOutageTest, AnOutageLongerThanTheReportsIsPrintedOnceAndReportedWhenItEnds) {
    const auto P = name("Cocina");
    devcloud::Fault down;
    down.status = 503;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", down);
    const auto id = add({{"printer", P}, {"content_type", "raw"}, {"content", "Y29tYW5kYQ=="}});

    // The outage lasts over two passes: the second sends only the report, and fails again.
    poll();
    ASSERT_TRUE(idle());
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(log.count(": report_done falló, reintentando ("), 10u) << log.joined();
    // After two failed passes the job is still noted as printed, which is what keeps the next pass
    // from printing it again.
    EXPECT_TRUE(json::parse(box.read("printed_unreported.json"))["jobs"][0]["id"] == id);

    // The cloud is back: reported once, printed once, and the journal is empty again.
    cloud.clear_faults();
    poll();
    ASSERT_TRUE(idle());
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(printer->calls().size(), 1u);
    EXPECT_EQ(reports(), (std::vector<json>{{id, "done", nullptr}}));
    // One line for the second pass and one for the third, in which the report gets through. The
    // fourth pass finds nothing left to send.
    EXPECT_EQ(log.count("ya impreso — reenviando report_done sin imprimir de nuevo"), 2u)
        << log.joined();
    // The file stays, with an empty list, once its last entry is removed.
    EXPECT_TRUE(json::parse(box.read("printed_unreported.json"))["jobs"].empty());
}

TEST_F(JournalOutageTest, AFailedJobIsNotJournalledAndIsAttemptedAgain) {
    const auto P = name("Caja");
    // The print call itself fails, so nothing came out on paper and a second attempt is right. The
    // error report is made to fail as well, which leaves the job pending in the cloud for the next
    // pass.
    printer->set_behaviour([](const PrintCall&) { throw std::runtime_error("Printer not found"); });
    devcloud::Fault down;
    down.status = 500;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/error", down);
    add({{"printer", P}, {"content_type", "raw"}, {"content", "YQ=="}});

    poll();
    ASSERT_TRUE(idle());
    cloud.clear_faults();
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(printer->calls().size(), 2u);
    // The file does not even exist: a journal entry here would have made the second pass send a
    // done report instead of printing.
    EXPECT_FALSE(fs::exists(journal_file()));
}

}  // namespace
}  // namespace jobs_test

// The poll loop and the printer queues: what is queued, in which order, on which worker.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "jobs_fixture.h"
#include "util/text.h"

namespace jobs_test {
namespace {

using PollLoopTest = JobsTest;

// Builds a raw job with the text in base64 and without an id: a test sets one itself or uses the
// one `add` returns. For example "1", the byte 0x31, becomes "MQ==".
json raw_job(const std::string& printer, const std::string& text) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        // Three bytes make one 24-bit group. The casts matter where char is signed: a byte from
        // 0x80 up would otherwise be widened with ones and overwrite the bits of its neighbours.
        const uint32_t g = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) |
                           static_cast<unsigned char>(text[i + 2]);
        // Takes the group six bits at a time from the top, with shifts of 18, 12, 6 and 0.
        for (int k = 3; k >= 0; --k) b64 += alphabet[(g >> (6 * k)) & 63];
    }
    // One or two bytes are left over. Two give three characters and one "=", a single one gives
    // two characters and "==", so the length remains a multiple of four.
    if (i < text.size()) {
        const bool two = i + 1 < text.size();
        const uint32_t g = (static_cast<unsigned char>(text[i]) << 16) |
                           (two ? static_cast<unsigned char>(text[i + 1]) << 8 : 0);
        b64 += alphabet[(g >> 18) & 63];
        b64 += alphabet[(g >> 12) & 63];
        b64 += two ? alphabet[(g >> 6) & 63] : '=';
        b64 += '=';
    }
    return {{"printer", printer}, {"content_type", "raw"}, {"content", b64}};
}

// The marker makes a call that carried no raw bytes differ from one that carried an empty string.
std::string raw_of(const PrintCall& c) {
    return c.raw_bytes.value_or("<none>");
}

TEST_F(PollLoopTest, DuplicatesInOneFetchedListAreQueuedOnce) {
    const auto P = name("Caja");
    json job = raw_job(P, "uno");
    job["id"] = 7;
    add(job);
    add(job);

    poll();
    ASSERT_TRUE(idle());

    EXPECT_TRUE(log.contains("INFO 1 job(s) nuevos recibidos | 1 ya en cola")) << log.joined();
    EXPECT_EQ(log.count("DEBUG Job #7 encolado → '" + P + "' (cola: "), 1u);
    ASSERT_EQ(printer->calls().size(), 1u);
    EXPECT_EQ(raw_of(printer->calls()[0]), "uno");
}

TEST_F(PollLoopTest, JobsInFlightAreSkippedAndAPassWithNothingNewLogsNothing) {
    const auto P = name("Caja");
    // `started` tells the test that the worker is inside the print call, and `go_on` keeps it
    // there until the test has made its checks.
    Gate started, go_on;
    printer->set_behaviour([&](const PrintCall&) {
        started.open();
        go_on.wait();
    });
    add(raw_job(P, "1"));
    poll();
    ASSERT_TRUE(started.wait());

    // The worker holds job 1, so the queue lengths read after each append are exact.
    const auto second = add(raw_job(P, "2"));
    const auto third = add(raw_job(P, "3"));
    // Drops the lines of the first pass, so that the exact comparison below covers the second pass
    // alone.
    log.clear();
    // Job 1 is still being printed and so not reported, and the cloud lists it again: it is the
    // one "ya en cola" beside the two new jobs.
    poll();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"INFO 2 job(s) nuevos recibidos | 1 ya en cola",
                                        "DEBUG Job #" + std::to_string(second) + " encolado → '" +
                                            P + "' (cola: 1 pendiente/s)",
                                        "DEBUG Job #" + std::to_string(third) + " encolado → '" +
                                            P + "' (cola: 2 pendiente/s)"}));
    log.clear();
    // All three jobs are known by now. A pass that finds just known jobs must stay silent, or the
    // log would grow with every poll during a long print.
    poll();
    EXPECT_TRUE(log.lines().empty()) << log.joined();

    go_on.open();
    ASSERT_TRUE(idle());
    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(raw_of(calls[0]), "1");
    EXPECT_EQ(reports().size(), 3u);
}

TEST_F(PollLoopTest, OnePrintersJobsRunInOrderAtLeastASecondApart) {
    const auto P = name("Caja");
    for (const char* text : {"1", "2", "3"}) add(raw_job(P, text));

    poll();
    ASSERT_TRUE(idle());

    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(raw_of(calls[i]), std::to_string(i + 1));
    // A job ends after its report, so the gap after the print call is a lower bound.
    EXPECT_GE(calls[1].start - calls[0].end, nominal(1.0));
    EXPECT_GE(calls[2].start - calls[1].end, nominal(1.0));
    // A pause is logged before it is taken, with two decimals, and never exceeds the second;
    // the first job of a worker is never delayed.
    const std::string pause = "DEBUG [" + P + "] Pausa ";
    // Set by the first start line. The lines are walked in the order they were logged, so a pause
    // seen while this is false came before any job.
    bool started = false;
    for (const auto& l : log.lines()) {
        if (l.find("Iniciando job #") != std::string::npos) started = true;
        if (l.rfind(pause, 0) != 0) continue;
        EXPECT_TRUE(started) << "paused before the first job: " << l;
        const std::string rest = l.substr(pause.size());
        EXPECT_EQ(rest.find('.'), 1u) << l;
        // The number takes four characters, one digit, the point and two decimals, as in "0.85s
        // antes del siguiente job". The check above has fixed the point at index 1.
        EXPECT_EQ(rest.substr(4), "s antes del siguiente job") << l;
        EXPECT_GT(std::stod(rest), 0.0) << l;
        EXPECT_LE(std::stod(rest), 1.0) << l;
    }
    // Three jobs have two gaps between them, and each gap logs at most one pause.
    EXPECT_LE(log.count(pause), 2u);
}

TEST_F(PollLoopTest, TwoPrintersRunAtTheSameTime) {
    const auto A = name("A"), B = name("B");
    Gate a_started, b_started;
    std::atomic<bool> a_saw_b{false}, b_saw_a{false};
    printer->set_behaviour([&](const PrintCall& c) {
        // Each waits for the other to be printing: only parallel workers both see it.
        if (c.printer == A) {
            a_started.open();
            // The limit turns a lack of parallelism into a failed check instead of a hang: with a
            // single worker A would give up after 5 s and leave `a_saw_b` false.
            a_saw_b = b_started.wait(5s);
        } else {
            b_started.open();
            b_saw_a = a_started.wait(5s);
        }
    });
    add(raw_job(A, "a"));
    add(raw_job(B, "b"));

    poll();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(a_saw_b);
    EXPECT_TRUE(b_saw_a);
}

TEST_F(PollLoopTest, NamesDifferingInCaseAreTwoPrintersEachOnItsNamedWorker) {
    // "printer:" and the name pass the 15 bytes Linux keeps in the middle of "í".
    const std::string upper = name("Cañería"), lower = name("cañería");
    // A baseline for the count below, so that workers already there do not affect the result.
    const auto printers_before = job_poller::internal::_printer_count();
    add(raw_job(upper, "U"));
    add(raw_job(lower, "l"));

    poll();
    ASSERT_TRUE(idle());

    EXPECT_EQ(job_poller::internal::_printer_count(), printers_before + 2);
    for (const auto& p : {upper, lower}) {
        EXPECT_TRUE(log.contains("INFO Worker iniciado para impresora '" + p + "'"))
            << log.joined();
        EXPECT_TRUE(wait_until(
            [&] { return log.contains("INFO [" + p + "] Worker listo, esperando jobs..."); }));
        const auto calls = printer->calls_for(p);
        ASSERT_EQ(calls.size(), 1u);
        // "printer:" takes 8 of the 15 bytes and leaves 7. "Cañer" needs 6, as "ñ" is two bytes,
        // and the two of "í" would make 8. The name must therefore stop before the "í", not in the
        // middle of it.
        EXPECT_EQ(calls[0].thread_name, "printer:" + p.substr(0, 6));  // "Cañer", "cañer"
        EXPECT_TRUE(util::is_valid_utf8(calls[0].thread_name));
    }
    EXPECT_EQ(raw_of(printer->calls_for(upper)[0]), "U");
    EXPECT_EQ(raw_of(printer->calls_for(lower)[0]), "l");
}

TEST_F(PollLoopTest, FaultyRecordsAreSkippedAloneWithAWarning) {
    const auto P = name("Caja");
    json good1 = raw_job(P, "first");
    good1["id"] = 1;
    json good2 = raw_job(P, "second");
    good2["id"] = 8;
    // Both good jobs are added to the cloud under their ids, although the body set further down
    // replaces the list that is fetched. Their reports are compared at the end.
    add(good1);
    add(good2);
    json list = json::array();
    list.push_back(good1);
    // Positions in the warnings count from 1: `good1` is at 1, so this record is at 2. A record
    // without a usable id can be named by its position only.
    list.push_back({{"printer", P}});
    list.push_back({{"id", nullptr}, {"printer", P}});
    list.push_back({{"id", "3"}, {"printer", P}});
    list.push_back({{"id", true}, {"printer", P}});
    list.push_back({{"id", 2.5}, {"printer", P}});
    // The largest unsigned 64-bit value: a whole number, but too large for a signed 64-bit id. It
    // has to be refused and not wrap round to -1.
    list.push_back(json::parse(R"({"id": 18446744073709551615, "printer": "x"})"));
    list.push_back({{"id", json::array({1})}, {"printer", P}});
    list.push_back(17);
    // From here on the ids are valid and the printer is at fault, so the warnings name the job by
    // its id instead of its position.
    list.push_back({{"id", 4}});
    list.push_back({{"id", 5}, {"printer", nullptr}});
    list.push_back({{"id", 6}, {"printer", 7}});
    json good2_as_float = good2;
    good2_as_float["id"] = 8.0;  // JSON has one number type: 8.0 is id 8
    list.push_back(good2_as_float);
    cloud.set_jobs_body(TOKEN, json{{"jobs", list}}.dump());

    poll();
    ASSERT_TRUE(idle());

    const std::vector<std::string> warnings{
        "WARNING Trabajo ignorado (posición 2 de la lista): falta el campo 'id'",
        "WARNING Trabajo ignorado (posición 3 de la lista): falta el campo 'id'",
        "WARNING Trabajo ignorado (posición 4 de la lista): el campo 'id' no es un número entero "
        "(llegó un texto)",
        "WARNING Trabajo ignorado (posición 5 de la lista): el campo 'id' no es un número entero "
        "(llegó un valor lógico)",
        "WARNING Trabajo ignorado (posición 6 de la lista): el campo 'id' no es un número entero "
        "(llegó un número con decimales)",
        "WARNING Trabajo ignorado (posición 7 de la lista): el campo 'id' no es un número entero "
        "(llegó un número fuera de rango)",
        "WARNING Trabajo ignorado (posición 8 de la lista): el campo 'id' no es un número entero "
        "(llegó una lista)",
        "WARNING Trabajo ignorado (posición 9 de la lista): el registro no es un objeto sino un "
        "número entero",
        "WARNING Job #4 ignorado: falta el campo 'printer'",
        "WARNING Job #5 ignorado: falta el campo 'printer'",
        "WARNING Job #6 ignorado: el campo 'printer' no es un texto (llegó un número entero)",
    };
    for (const auto& w : warnings) EXPECT_EQ(log.count(w), 1u) << w << "\n" << log.joined();
    EXPECT_TRUE(log.contains("INFO 2 job(s) nuevos recibidos")) << log.joined();
    // No faulty record may be counted as a duplicate. The float 8.0 is the only appearance of id 8
    // in this list, so it counts as new.
    EXPECT_FALSE(log.contains("ya en cola"));
    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(raw_of(calls[0]), "first");
    EXPECT_EQ(raw_of(calls[1]), "second");
    EXPECT_EQ(reports(), (std::vector<json>{{1, "done", nullptr}, {8, "done", nullptr}}));
}

// A Latin-1 byte or a lone surrogate escape in one record costs the character it stands for;
// only a record that stays unusable is skipped.
TEST_F(PollLoopTest, ABadByteOrALoneSurrogateCostsOneCharacterNotTheReply) {
    const auto P = name("Caja");
    // Adds the job to the cloud without a title and returns the JSON text of the same record with
    // `raw_title` put in unchanged. The title has to go in after `dump`, which rejects invalid
    // UTF-8 and would escape the backslashes. The "@" only marks the place: base64 has no such
    // character, so the search cannot hit the content.
    auto record = [&](int64_t id, const std::string& raw_title) {
        json job = raw_job(P, "ticket " + std::to_string(id));
        job["id"] = id;
        add(job);
        job["title"] = "@";
        std::string text = job.dump();
        text.replace(text.find("\"@\""), 3, "\"" + raw_title + "\"");
        return text;
    };
    // Record 1 has a lone Latin-1 byte; its literal is split because "e" would otherwise be read
    // as a further hex digit. Record 2 has a lone low surrogate followed by a valid pair, which
    // must survive as one emoji. The third record's id is a text whatever becomes of its
    // surrogate, so it is skipped. Record 4 has an escaped backslash before "udc00", which is
    // plain text and no surrogate at all.
    const std::string body = "{\"jobs\":[" +
                             record(1,
                                    "Nu\xf1"
                                    "ez") +
                             "," + record(2, R"(Caja \udc00 \uD83D\uDE00)") + "," +
                             R"({"id":"\udc00","printer":"x"},)" + record(4, "Caja \\\\udc00") +
                             "]}";
    cloud.set_jobs_body(TOKEN, body);

    poll();
    ASSERT_TRUE(idle());

    EXPECT_EQ(log.count("WARNING Trabajo ignorado (posición 3 de la lista): el campo 'id' no es "
                        "un número entero (llegó un texto)"),
              1u)
        << log.joined();
    EXPECT_TRUE(log.contains("INFO 3 job(s) nuevos recibidos")) << log.joined();
    EXPECT_EQ(printer->calls().size(), 3u);
    EXPECT_EQ(reports(), (std::vector<json>{
                             {1, "done", nullptr}, {2, "done", nullptr}, {4, "done", nullptr}}));
    // EF BF BD is U+FFFD, the replacement character, once for each bad byte or lone surrogate. The
    // last title keeps its backslash and letters as they were.
    const std::vector<Notification> expected{
        {"Impresión completada ✓",
         "'Nu\xEF\xBF\xBD"
         "ez' → " +
             P},
        {"Impresión completada ✓", "'Caja \xEF\xBF\xBD 😀' → " + P},
        {"Impresión completada ✓", "'Caja \\udc00' → " + P},
    };
    EXPECT_EQ(notes->all(), expected);
}

TEST_F(PollLoopTest, AJobEndingWhileTheFetchIsUnderWayIsNotQueuedAgain) {
    const auto P = name("Caja");
    Gate started, go_on;
    printer->set_behaviour([&](const PrintCall&) {
        started.open();
        go_on.wait();
    });
    json job = raw_job(P, "once");
    // The local copy takes the id the cloud gave it, since the handler below builds its answer
    // from this copy.
    job["id"] = add(job);
    poll();
    ASSERT_TRUE(started.wait());

    // The cloud builds its answer, the job ends and is reported, then the answer arrives
    // still listing it.
    std::atomic<int> fetches{0};
    // Replaces the normal answer after the first pass has queued the job, so `fetches` counts only
    // the two later passes.
    cloud.on("GET", "/api/v1/agents/[^/]+/jobs",
             [&](const httplib::Request&, httplib::Response& res) {
                 json jobs = json::array();
                 if (fetches++ == 0) {
                     // The job goes into the answer before the gate opens, so the answer describes
                     // the cloud as it was while the job was still printing.
                     jobs.push_back(job);
                     go_on.open();
                     // The answer is held back until the job has left the in-flight set and its
                     // report has arrived. At that moment the in-flight check alone would no
                     // longer recognise the id as known.
                     wait_until([&] {
                         return job_poller::internal::_in_flight_count() == 0 && !reports().empty();
                     });
                 }
                 res.set_content(json{{"jobs", jobs}}.dump(), "application/json");
             });
    poll();
    ASSERT_TRUE(idle());
    poll();
    ASSERT_TRUE(idle());

    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(printer->calls().size(), 1u);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(PollLoopTest, AWorkerThatCannotStartLeavesNoQueueBehind) {
    const auto P = name("Caja"), Q = name("Otra");
    std::atomic<int> starts{0};
    configure(SCALE, [&](std::function<void()> body) {
        // Fails as std::thread does when the system has no thread to give. P was added first, so
        // the first start is for P; the starts that follow get a real thread.
        if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(body));
    });
    const auto printers_before = job_poller::internal::_printer_count();
    add(raw_job(P, "p"));
    add(raw_job(Q, "q"));

    poll();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(
        log.contains("WARNING Error en poll loop: No se pudo iniciar el worker de la "
                     "impresora '" +
                     P + "': "))
        << log.joined();
    // Only Q counts. An entry left behind for P would take its next job into a queue that no
    // worker empties.
    EXPECT_EQ(job_poller::internal::_printer_count(), printers_before + 1);
    ASSERT_EQ(printer->calls().size(), 1u);
    EXPECT_EQ(printer->calls()[0].printer, Q);

    // The id was released, so the next pass tries the printer again.
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(job_poller::internal::_printer_count(), printers_before + 2);
    ASSERT_EQ(printer->calls().size(), 2u);
    EXPECT_EQ(printer->calls()[1].printer, P);
}

TEST_F(PollLoopTest, TheLoopLogsItsStartAndKeepsPollingThroughFailures) {
    const auto P = name("Caja");
    devcloud::Fault down;
    down.status = 500;
    // Two polls fail, so the job can be fetched at the third at the earliest.
    down.times = 2;
    cloud.set_fault("GET", "/api/v1/agents/[^/]+/jobs", down);
    add(raw_job(P, "x"));

    std::atomic<bool> stop{false};
    std::thread loop([&] { job_poller::internal::_run_until([&] { return !stop.load(); }); });
    const bool printed = wait_until([&] { return !printer->calls().empty(); });
    // The loop is stopped and joined before the first ASSERT. A fatal assertion returns from the
    // test, and destroying a thread that is still joinable would end the whole process.
    stop = true;
    loop.join();

    ASSERT_TRUE(printed);
    EXPECT_TRUE(log.contains("INFO Job poller iniciado — consultando cada 5s")) << log.joined();
    const auto polls = cloud.requests("GET", "/api/v1/agents/[^/]+/jobs");
    ASSERT_GE(polls.size(), 3u);
    // Measured between the requests as they reached the cloud, so the interval has to hold after
    // failed polls as well as after good ones.
    for (size_t i = 1; i < polls.size(); ++i)
        EXPECT_GE(polls[i].at - polls[i - 1].at, nominal(job_poller::POLL_INTERVAL));
}

// Bad input: the loop goes on and nothing stays behind in the unit.

TEST_F(PollLoopTest, ThousandsOfJobsArePrintedAndReportedOnceEach) {
    // Each printer has 249 gaps of at least a second between its 250 jobs, which takes a very
    // small time scale to fit into a test.
    configure(0.001);
    constexpr int PRINTERS = 12, PER_PRINTER = 250;
    // The printers alternate in the list, so the jobs of one are never adjacent. Each printer must
    // still print its own in order, whatever the other eleven do meanwhile.
    for (int i = 0; i < PER_PRINTER; ++i)
        for (int p = 0; p < PRINTERS; ++p)
            add(raw_job(name("P" + std::to_string(p)),
                        std::to_string(p) + ":" + std::to_string(i)));

    poll();
    ASSERT_TRUE(idle());
    poll();  // everything was reported: nothing comes back
    ASSERT_TRUE(idle());

    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), size_t{PRINTERS * PER_PRINTER});
    for (int p = 0; p < PRINTERS; ++p) {
        const auto mine = printer->calls_for(name("P" + std::to_string(p)));
        ASSERT_EQ(mine.size(), size_t{PER_PRINTER});
        for (int i = 0; i < PER_PRINTER; ++i)
            ASSERT_EQ(raw_of(mine[i]), std::to_string(p) + ":" + std::to_string(i));
    }
    std::set<int64_t> done;
    for (const auto& r : reports()) {
        // A report is a list of id, state and message; the set then shows up any id that was
        // reported a second time.
        EXPECT_EQ(r[1], "done");
        EXPECT_TRUE(done.insert(r[0].get<int64_t>()).second) << "reported twice: " << r;
    }
    EXPECT_EQ(done.size(), calls.size());
}

TEST_F(PollLoopTest, TheSameIdThousandsOfTimesIsQueuedOnce) {
    const auto P = name("Caja");
    json job = raw_job(P, "one");
    job["id"] = 5;
    add(job);
    json list = json::array();
    for (int i = 0; i < 2000; ++i) list.push_back(job);
    // The cloud holds a single job, while the list fetched from it repeats that job 2000 times:
    // one is new and 1999 are counted as already queued.
    cloud.set_jobs_body(TOKEN, json{{"jobs", list}}.dump());

    poll();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(log.contains("INFO 1 job(s) nuevos recibidos | 1999 ya en cola")) << log.joined();
    EXPECT_EQ(printer->calls().size(), 1u);
}

TEST_F(PollLoopTest, TensOfMegabytesOfContentAndGarbageDoNotStopTheLoop) {
    const auto P = name("Caja");
    std::string bytes(24 << 20, '\0');
    // The shifted part keeps the pattern from repeating every 256 bytes: byte 512 is 1 where plain
    // counting would give 0. A block that was lost or moved is therefore likely to show in the
    // comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i ^ (i >> 9));
    const auto big = add(raw_job(P, bytes));
    // Padding in the middle and characters outside the alphabet make this content impossible to
    // decode. The job must fail alone: it is not printed or reported as done, and the job after it
    // on the same printer still runs.
    json garbage{{"printer", P}, {"content_type", "raw"}, {"content", "YQ==YQ==~~"}};
    add(garbage);
    const auto after = add(raw_job(P, "after"));

    poll();
    ASSERT_TRUE(idle());

    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), 2u);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 24 MiB strings on failure.
    EXPECT_TRUE(calls[0].raw_bytes == bytes);
    EXPECT_EQ(raw_of(calls[1]), "after");
    EXPECT_EQ(log.count("Error inesperado procesando job #"), 1u) << log.joined();
    EXPECT_EQ(reports(), (std::vector<json>{{big, "done", nullptr}, {after, "done", nullptr}}));
}

// Workers that end when idle, and the bound on printers with a worker.

// Threads of this process whose name begins with `prefix` (Linux keeps 15 bytes of it).
size_t threads_named(const std::string& prefix) {
    // Linux has one folder per thread under /proc/self/task, with the thread's name in `comm`. A
    // thread may end between the listing and the read; its line then cannot be read and it is not
    // counted.
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// Every worker has ended and said so; the log line is written under the printers lock, so it
// is complete once the count reads 0.
bool workers_ended() {
    // Gives false if the count does not reach 0 in the time `wait_until` allows, so callers have
    // to check the result.
    return wait_until([] { return job_poller::internal::_printer_count() == 0; });
}

TEST_F(PollLoopTest, AnIdleWorkerEndsAndThePrintersNextJobStartsANewOne) {
    // The last argument is how long a worker waits without jobs before it ends. At 0.15 this
    // happens within the test, and the log line gives it in whole seconds, as "0s".
    configure(SCALE, {}, 0.15);
    const auto P = name("Caja");
    add(raw_job(P, "1"));
    poll();
    ASSERT_TRUE(idle());

    ASSERT_TRUE(workers_ended()) << log.joined();
    EXPECT_TRUE(log.contains("INFO [" + P + "] Worker detenido tras 0s sin jobs")) << log.joined();
    // The thread itself is gone, not only its entries.
    EXPECT_TRUE(wait_until([] { return threads_named("printer:") == 0; }));

    // Added only after the first worker is known to be gone. Otherwise that worker might take the
    // job, and the second start line expected below would be missing.
    add(raw_job(P, "2"));
    poll();
    ASSERT_TRUE(idle());
    EXPECT_EQ(log.count("INFO Worker iniciado para impresora '" + P + "'"), 2u) << log.joined();
    ASSERT_EQ(printer->calls().size(), 2u);
    EXPECT_EQ(raw_of(printer->calls()[1]), "2");
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_TRUE(workers_ended());
}

TEST_F(PollLoopTest, JobsArrivingWhileTheirWorkerEndsAreNeitherLostNorRunTwiceAtOnce) {
    // Workers end as soon as their queue is empty, so new jobs keep meeting ending workers.
    // Every eighth job waits for the queue to have been printed, so that it comes at some point
    // of the worker's last report and ending however slow the disk under the journal is.
    configure(0.0001, {}, 0.0);
    const auto P = name("Caja");
    constexpr int JOBS = 600;
    for (int i = 0; i < JOBS; ++i) {
        // At i = 8, for instance, jobs 0 to 7 must have been printed. Job i is not added yet, so
        // the number of calls can match i exactly.
        if (i % 8 == 0)
            ASSERT_TRUE(wait_until([&] { return printer->calls().size() == size_t(i); }));
        add(raw_job(P, std::to_string(i)));
        poll();
        // Waits from 0 to 3500 microseconds in steps of 500, so that the next job arrives at a
        // different stage of the worker's ending each time.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 8)));
    }
    ASSERT_TRUE(idle());

    const auto calls = printer->calls();
    ASSERT_EQ(calls.size(), size_t{JOBS});
    for (int i = 0; i < JOBS; ++i) {
        ASSERT_EQ(raw_of(calls[i]), std::to_string(i));
        // Two workers serving the printer at once would show as a call that starts before the one
        // ahead of it has ended.
        if (i > 0) ASSERT_LE(calls[i - 1].end, calls[i].start) << "jobs " << i - 1 << ", " << i;
    }
    EXPECT_EQ(reports().size(), size_t{JOBS});
    EXPECT_GT(log.count("INFO Worker iniciado para impresora '" + P + "'"), 1u)
        << "no worker ended: the race was not exercised";
    EXPECT_TRUE(workers_ended());
}

TEST_F(PollLoopTest, PrintersBeyondTheBoundWaitForALaterPassInOrder) {
    configure(SCALE, {}, 0.05);
    constexpr size_t EXTRA = 6;
    Gate go_on;
    std::atomic<size_t> started{0};
    printer->set_behaviour([&](const PrintCall&) {
        ++started;
        // Every worker is held inside its first print call, so no place becomes free while the
        // limit is being checked.
        go_on.wait();
    });
    std::vector<std::string> printers;
    // 70 printers for 64 places. Their first jobs are added in this order, so the last six
    // printers find no place, among them `printers.back()`, which gets a second job.
    for (size_t p = 0; p < job_poller::MAX_PRINTER_WORKERS + EXTRA; ++p)
        printers.push_back(name("P" + std::to_string(p)));
    for (const auto& p : printers) add(raw_job(p, p + " first"));
    // A second job of a waiting printer waits with it, so it cannot overtake the first.
    add(raw_job(printers.back(), printers.back() + " second"));

    poll();
    ASSERT_TRUE(wait_until([&] { return started == job_poller::MAX_PRINTER_WORKERS; }));
    // Seven jobs wait: the first jobs of the six printers without a worker, and the second job of
    // the last one.
    EXPECT_TRUE(log.contains("INFO " + std::to_string(EXTRA + 1) +
                             " job(s) esperan a una próxima consulta: ya hay 64 impresoras con "
                             "worker"))
        << log.joined();
    EXPECT_EQ(job_poller::internal::_printer_count(), job_poller::MAX_PRINTER_WORKERS);
    // The waiting jobs are not held in flight: the next pass may take them.
    EXPECT_EQ(job_poller::internal::_in_flight_count(), job_poller::MAX_PRINTER_WORKERS);

    go_on.open();
    ASSERT_TRUE(idle());
    // The next pass needs free places. If it ran while the 64 idle workers still existed, the six
    // waiting printers could be turned away again.
    ASSERT_TRUE(workers_ended());
    poll();
    ASSERT_TRUE(idle());

    // 71 jobs in all, 70 first ones and one second. The expectations below show that the two of
    // the last printer ran in the order they were added, although both had been put off.
    EXPECT_EQ(printer->calls().size(), printers.size() + 1);
    for (const auto& p : printers)
        EXPECT_EQ(printer->calls_for(p).size(), p == printers.back() ? 2u : 1u) << p;
    const auto last = printer->calls_for(printers.back());
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(raw_of(last[0]), printers.back() + " first");
    std::set<int64_t> done;
    for (const auto& r : reports()) {
        EXPECT_EQ(r[1], "done") << r;
        EXPECT_TRUE(done.insert(r[0].get<int64_t>()).second) << "reported twice: " << r;
    }
    EXPECT_EQ(done.size(), printers.size() + 1);
    EXPECT_TRUE(workers_ended());
}

}  // namespace
}  // namespace jobs_test

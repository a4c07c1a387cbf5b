// The built agent against the fake cloud and the real CUPS server of
// scripts/cups-test-setup.sh: jobs come out of capture queues and are reported once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cloud_server.h"
#include "platform/process.h"
#include "support/agent_process.h"
#include "support/capture_queue.h"
#include "support/occurrences.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "util/text.h"

namespace {

using testsupport::occurrences;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::CaptureQueue;
using testsupport::wait_until;

constexpr const char* TOKEN = "jobs-whole-process";

std::string base64(const std::string& in) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t g = 0;
        for (size_t k = 0; k < 3; ++k)
            g = (g << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(g >> (18 - 6 * k)) & 63] : '=';
        if (out.size() % 77 == 76) out += '\n';  // line breaks, as mail-style encoders write
    }
    return out;
}

// The settings file of an agent of this cloud, with `more` lines after the usual ones.
std::string settings_for(const devcloud::CloudServer& cloud, const std::string& more = "") {
    return "ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=" + TOKEN +
           "\nHEARTBEAT_INTERVAL=60\n" + more;
}

std::string pdf(const std::string& marker) {
    return "%PDF-1.4\n% " + marker +
           "\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
           "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
           "trailer << /Root 1 0 R >>\n%%EOF\n";
}

TEST(AgentJobs, JobsOfEveryContentTypeComeOutOfTheirQueuesAndAreReportedOnce) {
    CaptureQueue first("orvantis_jobs_"), second("orvantis_jobs_");
    ASSERT_TRUE(first.ready() && second.ready());

    devcloud::CloudServer cloud;
    cloud.start();
    cloud.add_agent(TOKEN, "Caja");

    struct Expected {
        const CaptureQueue* queue;
        std::string bytes;
        int copies;
    };
    std::map<int64_t, Expected> expected;
    const std::string run = std::to_string(::getpid());
    for (const CaptureQueue* q : {&first, &second}) {
        const std::string tag = q->name() + "-" + run;
        std::string raw = "RAW " + tag + " ";
        for (int b = 0; b < 256; ++b) raw += static_cast<char>(b);
        const std::string escpos = "\x1b@ESCPOS " + tag + std::string("\n\x1dV\x00\x1b@", 6);
        const std::string inline_pdf = pdf("inline " + tag);
        const std::string url_pdf = pdf("by-url " + tag);
        cloud.put_file(q->name() + ".pdf", url_pdf, "application/pdf");

        expected[cloud.add_job(TOKEN, {{"printer", q->name()},
                                       {"title", "Bytes"},
                                       {"content_type", "raw"},
                                       {"content", base64(raw)}})] = {q, raw, 1};
        expected[cloud.add_job(TOKEN, {{"printer", q->name()},
                                       {"title", "Ticket"},
                                       {"content_type", "escpos"},
                                       {"copies", 2},
                                       {"content", base64(escpos)}})] = {q, escpos, 2};
        expected[cloud.add_job(TOKEN, {{"printer", q->name()},
                                       {"title", "Factura"},
                                       {"content", base64(inline_pdf)}})] = {q, inline_pdf, 1};
        expected[cloud.add_job(TOKEN, {{"printer", q->name()},
                                       {"title", "Albarán"},
                                       {"content_type", "pdf_url"},
                                       {"content_url", cloud.file_url(q->name() + ".pdf")}})] = {
            q, url_pdf, 1};
    }
    const std::string missing = "orvantis_jobs_missing_" + run;
    const int64_t missing_id = cloud.add_job(
        TOKEN, {{"printer", missing}, {"content_type", "raw"}, {"content", base64("nunca")}});
    // What lp itself says about that printer.
    const auto lp =
        platform::run({"lp", "-d", missing, "-o", "raw", "-"}, "nunca", testsupport::scaled(30s));
    ASSERT_NE(lp.exit_code, 0);
    const std::string lp_text = util::trim(lp.err);
    ASSERT_FALSE(lp_text.empty());

    testsupport::Sandbox box;
    AgentProcess agent(box.dir());
    agent.write_env(settings_for(cloud, "LOG_LEVEL=DEBUG\n"));
    agent.start();

    const size_t all = expected.size() + 1;
    ASSERT_TRUE(wait_until([&] { return cloud.reports().size() >= all; }, 90s,
                           "every job reported to the fake cloud"))
        << cloud.reports().dump(1) << "\n"
        << agent.stderr_text();
    ASSERT_TRUE(
        wait_until([&] { return first.idle() && second.idle(); }, 30s, "both capture queues idle"));
    // One poll more: nothing may come back or be printed again.
    ASSERT_TRUE(agent.wait_for_output("Job poller iniciado — consultando cada 5s"));
    const size_t polls = cloud.count("GET", "/api/v1/agents/[^/]+/jobs");
    ASSERT_TRUE(
        wait_until([&] { return cloud.count("GET", "/api/v1/agents/[^/]+/jobs") >= polls + 2; },
                   20s, "two more job polls at the fake cloud"));
    ASSERT_TRUE(
        wait_until([&] { return first.idle() && second.idle(); }, 30s, "both capture queues idle"));

    std::map<int64_t, int> reported;
    for (const auto& r : cloud.reports()) {
        const int64_t id = r["id"].get<int64_t>();
        ++reported[id];
        if (id == missing_id) {
            EXPECT_EQ(r["outcome"], "error");
            EXPECT_NE(r["error"].get<std::string>().find(lp_text), std::string::npos)
                << r["error"] << " lacks " << lp_text;
        } else {
            EXPECT_EQ(r["outcome"], "done") << r.dump();
        }
    }
    EXPECT_EQ(reported[missing_id], 1);
    const std::string first_bytes = first.bytes(), second_bytes = second.bytes();
    for (const auto& [id, e] : expected) {
        EXPECT_EQ(reported[id], 1) << "job " << id;
        const std::string& got = e.queue == &first ? first_bytes : second_bytes;
        const std::string& other = e.queue == &first ? second_bytes : first_bytes;
        EXPECT_EQ(occurrences(got, e.bytes), static_cast<size_t>(e.copies)) << "job " << id;
        EXPECT_EQ(occurrences(other, e.bytes), 0u) << "job " << id;
    }
    const std::string log = agent.stderr_text();
    EXPECT_NE(log.find("Worker iniciado para impresora '" + first.name() + "'"), std::string::npos);
    EXPECT_NE(log.find("Worker iniciado para impresora '" + second.name() + "'"),
              std::string::npos);

    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentJobs, AJobPrintedInAnOutageIsReportedNotPrintedAgainAfterARestart) {
    CaptureQueue queue("orvantis_jobs_");
    ASSERT_TRUE(queue.ready());

    devcloud::CloudServer cloud;
    cloud.start();
    cloud.add_agent(TOKEN, "Cocina");
    // The done reports fail for longer than the agent keeps trying them.
    devcloud::Fault down;
    down.status = 500;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", down);
    const std::string ticket = "COMANDA " + queue.name() + " mesa 4\n";
    const int64_t id = cloud.add_job(
        TOKEN, {{"printer", queue.name()}, {"content_type", "raw"}, {"content", base64(ticket)}});
    const std::string job = "Job #" + std::to_string(id);

    testsupport::Sandbox box;
    AgentProcess agent(box.dir());
    agent.write_env(settings_for(cloud));
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("] " + job + " impreso", 60s)) << agent.stderr_text();
    ASSERT_TRUE(wait_until([&] { return queue.idle(); }, 30s, "the capture queue idle"));
    // The line comes at the hand-over, before the reports: wait for the last try as well.
    const std::string last_try = job + ": report_done falló, reintentando (5/5)...";
    agent.wait_for_output(last_try, 60s);
    EXPECT_NE(agent.stderr_text().find(last_try), std::string::npos) << agent.stderr_text();
    ASSERT_TRUE(fs::exists(box.path("printed_unreported.json")));

    // The agent dies; the cloud comes back, still listing the job.
    agent.kill();
    cloud.clear_faults();
    agent.start();
    ASSERT_TRUE(
        wait_until([&] { return !cloud.reports().empty(); }, 60s, "a job report at the fake cloud"))
        << agent.stderr_text();
    const size_t polls = cloud.count("GET", "/api/v1/agents/[^/]+/jobs");
    ASSERT_TRUE(
        wait_until([&] { return cloud.count("GET", "/api/v1/agents/[^/]+/jobs") >= polls + 2; },
                   20s, "two more job polls at the fake cloud"));
    ASSERT_TRUE(wait_until([&] { return queue.idle(); }, 30s, "the capture queue idle"));

    EXPECT_EQ(occurrences(queue.bytes(), ticket), 1u);
    ASSERT_EQ(cloud.reports().size(), 1u);
    EXPECT_EQ(cloud.reports()[0]["id"], id);
    EXPECT_EQ(cloud.reports()[0]["outcome"], "done");
    EXPECT_NE(agent.stderr_text().find(
                  job + " ya impreso — reenviando report_done sin imprimir de nuevo"),
              std::string::npos)
        << agent.stderr_text();

    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentJobs, AnAgentKilledWhileItsFirstReportIsOnItsWayPrintsNothingTwice) {
    CaptureQueue queue("orvantis_jobs_");
    ASSERT_TRUE(queue.ready());

    devcloud::CloudServer cloud;
    cloud.start();
    cloud.add_agent(TOKEN, "Caja");
    devcloud::Fault slow;  // the cloud holds the first report long enough to kill the agent
    slow.status = 503;
    slow.delay_ms = 5000;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", slow);
    const std::string ticket = "\x1b@TICKET " + queue.name() + " caja 2\n";
    const int64_t id = cloud.add_job(TOKEN, {{"printer", queue.name()},
                                             {"content_type", "escpos"},
                                             {"copies", 3},
                                             {"content", base64(ticket)}});

    testsupport::Sandbox box;
    AgentProcess agent(box.dir());
    agent.write_env(settings_for(cloud));
    agent.start();
    ASSERT_TRUE(cloud.wait_for("POST", "/api/v1/printjobs/[0-9]+/done", 1, 60s))
        << agent.stderr_text();
    agent.kill();
    cloud.clear_faults();
    agent.start();
    ASSERT_TRUE(wait_until([&] { return !cloud.reports().empty(); }, 60s)) << agent.stderr_text();
    const size_t polls = cloud.count("GET", "/api/v1/agents/[^/]+/jobs");
    ASSERT_TRUE(wait_until(
        [&] { return cloud.count("GET", "/api/v1/agents/[^/]+/jobs") >= polls + 2; }, 20s));
    ASSERT_TRUE(wait_until([&] { return queue.idle(); }, 30s));

    EXPECT_EQ(occurrences(queue.bytes(), ticket), 3u);
    ASSERT_EQ(cloud.reports().size(), 1u);
    EXPECT_EQ(cloud.reports()[0]["id"], id);
    EXPECT_EQ(cloud.reports()[0]["outcome"], "done");
    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);
}

// A kill where the journal cannot have heard of a copy yet, or has heard of it as held in CUPS:
// after the restart every copy has printed once. An `lp` of the test's own passes everything to
// the real one but, the first time, hangs at the chosen step until the agent is killed.
TEST(AgentJobs, AnAgentKilledAsACopyReachesCupsPrintsEachCopyOnce) {
    const char* path = std::getenv("PATH");
    const std::string real_path = path ? path : "/usr/bin:/bin";
    const struct {
        const char* what;
        std::string hang;  // shell text run by the first lp call of the chosen kind
        bool orphan;       // a held job of the first attempt stays in the queue
    } cases[] = {
        {"after the hand-over, before its record",
         "[ \"$1\" != -i ] && [ ! -e \"$d/made\" ] && { lp \"$@\" >\"$d/out\"; : >\"$d/made\"; "
         "exec sleep 600; }\n",
         true},
        {"after its record, during its release",
         "[ \"$1\" = -i ] && [ ! -e \"$d/made\" ] && { : >\"$d/made\"; exec sleep 600; }\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureQueue queue("orvantis_jobs_");
        ASSERT_TRUE(queue.ready());
        testsupport::Sandbox bin;
        {
            std::ofstream lp(bin.path("lp"));
            lp << "#!/bin/sh\nd=$(dirname \"$0\")\nPATH='" << real_path << "'\n"
               << c.hang << "exec lp \"$@\"\n";
        }
        fs::permissions(bin.path("lp"), fs::perms::owner_all);

        devcloud::CloudServer cloud;
        cloud.start();
        cloud.add_agent(TOKEN, "Caja");
        const std::string ticket = "\x1b@TICKET " + queue.name() + " caja 5\n";
        const int64_t id = cloud.add_job(TOKEN, {{"printer", queue.name()},
                                                 {"content_type", "escpos"},
                                                 {"copies", 2},
                                                 {"content", base64(ticket)}});
        testsupport::Sandbox box;
        AgentProcess agent(box.dir());
        agent.write_env(settings_for(cloud));
        const std::map<std::string, std::string> env = {
            {"PATH", bin.dir().string() + ":" + real_path}};
        agent.start({}, env);
        ASSERT_TRUE(wait_until([&] { return fs::exists(bin.path("made")); }, 60s,
                               "the first copy's lp at the chosen step"))
            << agent.stderr_text();
        agent.kill();
        agent.start({}, env);
        ASSERT_TRUE(wait_until([&] { return !cloud.reports().empty(); }, 60s,
                               "a job report at the fake cloud"))
            << agent.stderr_text();
        EXPECT_EQ(queue.wait_for_bytes(2 * ticket.size()), ticket + ticket);
        const size_t polls = cloud.count("GET", "/api/v1/agents/[^/]+/jobs");
        ASSERT_TRUE(
            wait_until([&] { return cloud.count("GET", "/api/v1/agents/[^/]+/jobs") >= polls + 2; },
                       20s, "two more job polls at the fake cloud"));
        EXPECT_EQ(occurrences(queue.bytes(), ticket), 2u);
        // The first attempt's job, held, never prints; nothing else is left in the queue.
        EXPECT_EQ(queue.idle(), !c.orphan);
        ASSERT_EQ(cloud.reports().size(), 1u);
        EXPECT_EQ(cloud.reports()[0]["id"], id);
        EXPECT_EQ(cloud.reports()[0]["outcome"], "done");
        if (!c.orphan) {
            EXPECT_NE(agent.stderr_text().find("Job #" + std::to_string(id) +
                                               ": la copia 1 quedó retenida en CUPS como " +
                                               queue.name() + "-"),
                      std::string::npos)
                << agent.stderr_text();
        }
        agent.interrupt();
        EXPECT_EQ(agent.wait_exit(), 0);
    }
}

}  // namespace

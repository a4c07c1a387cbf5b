// The status page over real HTTP: what it shows (escaped), the guards against other pages,
// the test print through a real CUPS queue, a refusing printer, and a port already taken.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "modules/job_poller/job_history.h"
#include "modules/job_poller/job_history_internal.h"
#include "modules/setup_wizard/local_service.h"
#include "modules/tray_icon/status_page.h"
#include "modules/tray_icon/status_page_internal.h"
#include "modules/tray_icon/test_page.h"
#include "modules/tray_icon/tray_icon.h"
#include "platform/sockets.h"
#include "setup_test_util.h"
#include "support/capture_queue.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using nlohmann::json;
using setuptest::send;

struct Notice {
    std::string title, message;
};

class StatusPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job_history::internal::_reset();
        status_page::internal::_reset();
        status_page::set_identity({"Caja <b>1</b>", "1.4.0", "http://nube.example/api/v1"});
        test_page::Hooks hooks;
        hooks.agent_name = "Caja 1";
        hooks.version = "1.4.0";
        hooks.notify = [this](const std::string& t, const std::string& m) {
            std::lock_guard lock(mu);
            notices.push_back({t, m});
        };
        hooks.print = [this](const std::string& printer, const std::string& type, int,
                             const std::optional<std::string>&,
                             const std::optional<std::string>& bytes) {
            std::lock_guard lock(mu);
            printed.push_back(printer + " " + type + " " + bytes.value_or("").substr(0, 8));
            if (printer == "Rota") throw std::runtime_error("lp error: la cola <Rota> no acepta");
        };
        test_page::configure(std::move(hooks));
        service = std::make_unique<local_service::LocalService>();
        status_page::add_routes(*service);
        if (!service->listen(0)) throw std::runtime_error("cannot listen");
        service->serve();
    }
    void TearDown() override {
        service.reset();
        test_page::configure({});
    }

    int port() const { return service->port(); }
    std::string origin() const { return "http://localhost:" + std::to_string(port()); }
    std::string host() const { return "localhost:" + std::to_string(port()); }

    std::string token() {
        const auto page = send(port(), "GET", "/", {{"Host", host()}});
        std::smatch m;
        static const std::regex meta(R"re(name="agent-token" content="([0-9a-f]+)")re");
        if (!std::regex_search(page.body, m, meta)) return "";
        return m[1];
    }

    setuptest::Reply post_test_print(const std::string& printer, httplib::Headers headers) {
        headers.emplace("Content-Type", "application/json");
        return send(port(), "POST", "/test-print", headers, json{{"printer", printer}}.dump());
    }

    // A test page's history entry ends before its notification is sent, from the page's own
    // thread: both are waited for, so that no thread is still notifying when the test ends.
    std::vector<job_history::Entry> finished_jobs(size_t n) {
        std::vector<job_history::Entry> jobs;
        testsupport::wait_until(
            [&] {
                jobs = job_history::snapshot();
                size_t done = 0;
                for (const auto& e : jobs) done += e.finished.has_value();
                std::lock_guard lock(mu);
                return done >= n && notices.size() >= n;
            },
            std::chrono::seconds(30), "the test pages' ends and notifications");
        return jobs;
    }

    std::unique_ptr<local_service::LocalService> service;
    std::mutex mu;
    std::vector<Notice> notices;
    std::vector<std::string> printed;
};

TEST_F(StatusPageTest, ShowsTheAgentItsPrintersAndJobsNewestFirstWithEveryTextEscaped) {
    status_page::record_heartbeat(true);
    status_page::record_printer_sync(
        false, {{"Caja_1", "Recibos \"Caja\" <1>", "usb", "linux", std::nullopt}});
    job_poller::Job job;
    job.id = 41;
    job.printer = "Caja_1";
    job.title = "<img src=x onerror=alert(1)>";
    job.copies = 2;
    job_history::finished(job_history::started(job), 3, "lp error: <script>x</script>");
    job.id = 42;
    job.title = "Ticket 42";
    job_history::started(job);

    const auto page = send(port(), "GET", "/", {{"Host", host()}});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    for (const char* shown : {"Caja &lt;b&gt;1&lt;/b&gt;", "1.4.0", "http://nube.example/api/v1",
                              "✓ correcto", "✗ falló", "Recibos &quot;Caja&quot; &lt;1&gt;",
                              "data-printer=\"Caja_1\"", "&lt;img src=x onerror=alert(1)&gt;",
                              "lp error: &lt;script&gt;x&lt;/script&gt;", "href=\"/log\""})
        EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
    for (const char* raw : {"<b>1</b>", "<img src=x", "<script>x"})
        EXPECT_EQ(page.body.find(raw), std::string::npos) << raw;
    EXPECT_LT(page.body.find("Ticket 42"), page.body.find("onerror"));  // newest first

    const json status = send(port(), "GET", "/status.json", {{"Host", host()}}).json();
    ASSERT_EQ(status["jobs"].size(), 2u);
    EXPECT_EQ(status["jobs"][0]["id"], 42);
    EXPECT_EQ(status["jobs"][0]["outcome"], "imprimiendo");
    EXPECT_EQ(status["jobs"][1]["outcome"], "falló");
    EXPECT_EQ(status["jobs"][1]["attempts"], 3);
    EXPECT_EQ(status["jobs"][1]["copies"], 2);
    EXPECT_EQ(status["printer_sync"]["ok"], false);
    EXPECT_EQ(status["heartbeat"]["ok"], true);
    EXPECT_EQ(status["printers"][0]["system_name"], "Caja_1");
}

TEST_F(StatusPageTest, RefusesOtherHostsForeignPostsAndRequestsWithoutThePageToken) {
    status_page::record_printer_sync(true, {{"Caja_1", "Caja", "usb", "linux", std::nullopt}});
    const std::string t = token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(send(port(), "GET", "/", {{"Host", "evil.example:" + std::to_string(port())}}).status,
              403);
    EXPECT_EQ(send(port(), "GET", "/log", {{"Host", "evil.example"}}).status, 403);

    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no origin", {{"Host", host()}, {"X-Agent-Token", t}}, 403},
        {"foreign origin",
         {{"Host", host()}, {"Origin", "http://evil.example"}, {"X-Agent-Token", t}},
         403},
        {"cross-site fetch",
         {{"Host", host()},
          {"Origin", origin()},
          {"Sec-Fetch-Site", "cross-site"},
          {"X-Agent-Token", t}},
         403},
        {"no token", {{"Host", host()}, {"Origin", origin()}}, 403},
        {"wrong token",
         {{"Host", host()},
          {"Origin", origin()},
          {"X-Agent-Token", (t[0] == '0' ? "1" : "0") + t.substr(1)}},
         403},
        {"rebound host",
         {{"Host", "evil.example"}, {"Origin", origin()}, {"X-Agent-Token", t}},
         403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post_test_print("Caja_1", c.headers).status, c.status);
    }
    const httplib::Headers good = {{"Host", host()},
                                   {"Origin", origin()},
                                   {"Sec-Fetch-Site", "same-origin"},
                                   {"X-Agent-Token", t}};
    EXPECT_EQ(post_test_print("No_Sincronizada", good).status, 404);
    EXPECT_EQ(send(port(), "GET", "/test-print", {{"Host", host()}}).status, 405);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(printed.empty());
    }
    EXPECT_EQ(post_test_print("Caja_1", good).status, 202);
    finished_jobs(1);
    std::lock_guard lock(mu);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "Caja_1 pdf_base64 %PDF-1.4");
}

// A printer that refuses: its error text reaches the notification and the page, and the test
// page is no cloud job (nothing here can report one; its history entry carries no job id).
TEST_F(StatusPageTest, ARefusingPrinterShowsItsErrorInTheNotificationAndOnThePage) {
    status_page::record_printer_sync(true, {{"Rota", "Rota", "usb", "linux", std::nullopt}});
    const httplib::Headers good = {
        {"Host", host()}, {"Origin", origin()}, {"X-Agent-Token", token()}};
    ASSERT_EQ(post_test_print("Rota", good).status, 202);
    const auto jobs = finished_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].test_page);
    EXPECT_EQ(jobs[0].id, 0);
    EXPECT_EQ(jobs[0].outcome, job_history::Outcome::failed);
    EXPECT_EQ(jobs[0].error, "lp error: la cola <Rota> no acepta");
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, "Error de impresión ✗");
        EXPECT_EQ(notices[0].message,
                  "'Página de prueba' falló en Rota\nlp error: la cola <Rota> no acepta");
    }
    const auto page = send(port(), "GET", "/", {{"Host", host()}});
    EXPECT_NE(page.body.find("lp error: la cola &lt;Rota&gt; no acepta"), std::string::npos);
}

TEST(StatusPageServe, APortAlreadyTakenLeavesTheAgentWithoutThePageAndOneWarning) {
    auto holder = platform::LoopbackListener::open(0);
    ASSERT_TRUE(holder);
    testsupport::LogCapture logs{"status_page"};
    EXPECT_FALSE(status_page::serve(holder->port()));
    EXPECT_EQ(logs.count("WARNING No se pudo abrir el puerto " + std::to_string(holder->port())),
              1u);
    EXPECT_EQ(logs.lines().size(), 1u) << logs.joined();
    EXPECT_FALSE(status_page::served_address());
}

// The real route on Linux: the page the agent writes, through lp, into a capture queue.
TEST(StatusPageCups, TheTestPageButtonPutsAPdfIntoTheQueue) {
    if (!testsupport::require_cups()) return;
    testsupport::CaptureQueue queue;
    ASSERT_TRUE(queue.ready());
    job_history::internal::_reset();
    test_page::configure({"Caja 1", "1.4.0", {}, {}, {}});
    EXPECT_EQ(test_page::print_now(queue.name()), "");
    const std::string bytes = queue.settled_bytes();
    EXPECT_EQ(bytes.rfind("%PDF-1.4", 0), 0u) << bytes.substr(0, 40);
    EXPECT_NE(bytes.find("Impresora: " + queue.name()), std::string::npos);
    EXPECT_EQ(job_history::snapshot().at(0).outcome, job_history::Outcome::printed);
}

}  // namespace

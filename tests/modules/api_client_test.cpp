/*
 * Drives the agent's cloud client over real HTTP against a local fake cloud and checks three
 * things: what the call returns, which requests the server recorded, and which log lines came out.
 * A test usually plants a fault for one method and path, makes the call, then reads those records.
 * A planted fault keeps answering until it is replaced, cleared or used up, and requests and log
 * lines pile up within a test. Cases that count requests or look at the whole log therefore clear
 * them first.
 */
#include "modules/api_client/api_client.h"

#include <gtest/gtest.h>

#include "cloud_server.h"
#include "platform/environment.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "tok-secret-123";

class ApiClientTest : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::connect_to(cloud, TOKEN, "Caja"); }
    void TearDown() override { testsupport::disconnect_from(cloud); }
    // Leaves `times` at its default, so the planted reply also meets the retries: the gateway
    // cases below see it on all four attempts. Planting again on the same method and path replaces
    // the earlier reply.
    void fault(const std::string& method, const std::string& path, int status,
               std::string body = "", std::string type = "application/json") {
        devcloud::Fault f;
        f.status = status;
        f.body = std::move(body);
        f.content_type = std::move(type);
        cloud.set_fault(method, path, f);
    }
    devcloud::CloudServer cloud;
    // Three retries after the first attempt, so a call that keeps failing in a retryable way
    // reaches the server 4 times. The attempt counts expected below depend on this 3.
    api_client::ScopedRetryPolicyForTesting short_waits{{3, 0.01}};
    testsupport::LogCapture log{"api_client"};
};

// Spells the value of TOKEN out, as do the other agent paths below, so all of them must change
// together with it.
const std::string HB = "/api/v1/agents/tok-secret-123/heartbeat";

TEST_F(ApiClientTest, HeartbeatSendsItsBodyInOrderWithTheAgentHeaders) {
    ASSERT_TRUE(api_client::heartbeat(7171, "1.4.0"));
    const auto reqs = cloud.requests("PUT", HB);
    ASSERT_EQ(reqs.size(), 1u);
    // Compared as raw text rather than parsed JSON, which pins the order of the keys too.
    EXPECT_EQ(reqs[0].body, R"({"version":"1.4.0","os":"Linux","port":7171})");
    EXPECT_EQ(reqs[0].headers.at("accept"), "application/json");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    EXPECT_TRUE(log.contains("DEBUG Heartbeat OK"));
}

TEST_F(ApiClientTest, HeartbeatOutcomes) {
    // Heartbeat does not take every 2xx as success: 204 is a refusal here. The body is empty, so
    // the line ends right after the colon and blank.
    fault("PUT", HB, 204);
    EXPECT_FALSE(api_client::heartbeat(1, "v"));
    EXPECT_TRUE(log.contains("WARNING Heartbeat respondió 204: ")) << log.joined();

    log.clear();
    // 250 characters, of which the log keeps the first 200: all 150 'a' and 50 of the 'b'.
    const std::string long_body = std::string(150, 'a') + std::string(100, 'b');
    fault("PUT", HB, 401, long_body);
    EXPECT_FALSE(api_client::heartbeat(1, "v"));
    EXPECT_EQ(log.lines().back(), "WARNING Heartbeat respondió 401: " + long_body.substr(0, 200));

    log.clear();
    // The ñ is character 200 but takes bytes 200 and 201 in UTF-8, so a cut at 200 bytes would
    // leave half of it in the log.
    fault("PUT", HB, 401, std::string(199, 'x') + "ñandú");  // cut by characters, not bytes
    api_client::heartbeat(1, "v");
    EXPECT_EQ(log.lines().back(),
              "WARNING Heartbeat respondió 401: " + std::string(199, 'x') + "ñ");
}

TEST_F(ApiClientTest, RefusalsThatEchoTheTokenAreLoggedMasked) {
    // The token straddles the 200th character: no piece of it may survive the cut either.
    const std::string echo = "Agente " + std::string(TOKEN) + " desconocido";
    fault("PUT", HB, 401, echo);
    api_client::heartbeat(1, "v");
    EXPECT_EQ(log.lines().back(), "WARNING Heartbeat respondió 401: Agente *** desconocido");

    // Masking has to come before the cut. Cutting 195 + 14 characters at 200 first would leave
    // "tok-s", which no longer matches the whole token and would be logged. Masked first, the text
    // is 198 characters long and is not cut at all.
    fault("PUT", HB, 404, std::string(195, 'x') + TOKEN);
    api_client::heartbeat(1, "v");
    EXPECT_EQ(log.lines().back(),
              "WARNING Heartbeat respondió 404: " + std::string(195, 'x') + "***");

    fault("POST", "/api/v1/agents/tok-secret-123/printers", 403, echo);
    api_client::sync_printers({});
    EXPECT_EQ(log.lines().back(), "WARNING sync_printers respondió 403: Agente *** desconocido");
    EXPECT_EQ(log.joined().find(TOKEN), std::string::npos) << log.joined();
    // A search for the whole token would miss a truncated one, so its beginning is looked for as
    // well.
    EXPECT_EQ(log.joined().find("tok-sec"), std::string::npos) << log.joined();
}

TEST_F(ApiClientTest, RetriesOnlyGatewayStatusesAndConnectionFailures) {
    struct Case {
        int status;
        size_t attempts;
    } cases[] = {{502, 4}, {503, 4}, {504, 4}, {500, 1}, {404, 1}};
    for (const auto& c : cases) {
        cloud.clear_requests();
        fault("PUT", HB, c.status, "{}");
        EXPECT_FALSE(api_client::heartbeat(1, "v"));
        EXPECT_EQ(cloud.count("PUT", HB), c.attempts) << c.status;
    }
    // A gateway error that clears up before the retries run out is a success.
    cloud.clear_faults();
    cloud.clear_requests();
    devcloud::Fault twice;
    twice.status = 503;
    // Two 503 replies, then the server answers normally: the third request succeeds and one retry
    // stays unused.
    twice.times = 2;
    cloud.set_fault("PUT", HB, twice);
    EXPECT_TRUE(api_client::heartbeat(1, "v"));
    EXPECT_EQ(cloud.count("PUT", HB), 3u);
}

TEST_F(ApiClientTest, NoReplyIsLoggedWithTheTokenMasked) {
    // Read before the server stops; the number is needed later to check that the logged error
    // names the port.
    const int port = cloud.port();
    cloud.stop();
    EXPECT_FALSE(api_client::heartbeat(1, "v"));
    EXPECT_TRUE(api_client::fetch_pending_jobs().empty());
    EXPECT_FALSE(api_client::report_job_done(5));
    EXPECT_FALSE(api_client::go_offline());
    // Each call has its own level for a missing reply: ERROR for heartbeat and job reports,
    // WARNING for going offline, DEBUG for polling. The URL is part of the message, so its token
    // must appear as ***.
    const std::string all = log.joined();
    EXPECT_NE(all.find("ERROR Heartbeat falló: "), std::string::npos) << all;
    EXPECT_NE(all.find(std::to_string(port)), std::string::npos) << all;
    EXPECT_NE(all.find("/agents/***/heartbeat"), std::string::npos) << all;
    EXPECT_NE(all.find("DEBUG fetch_pending_jobs falló: "), std::string::npos) << all;
    EXPECT_NE(all.find("ERROR report_job_done(5) falló: "), std::string::npos) << all;
    EXPECT_NE(all.find("WARNING go_offline falló (no crítico): "), std::string::npos) << all;
    EXPECT_EQ(all.find(TOKEN), std::string::npos) << all;
}

TEST_F(ApiClientTest, BaseUrlTrailingSlashesAndTokenAreReadPerRequest) {
    // Both extra slashes must be dropped when the URL is built, or the request would not be
    // recorded under HB, where it is counted below.
    platform::set_env("ORVANTIS_API_URL", cloud.api_url() + "//");
    ASSERT_TRUE(api_client::heartbeat(1, "v"));
    cloud.add_agent("second-token");
    // Changed without reconnecting or any reset call. One request under each token's path shows
    // that the second heartbeat used the new value and not a remembered one.
    platform::set_env("ORVANTIS_AGENT_TOKEN", "second-token");
    ASSERT_TRUE(api_client::heartbeat(1, "v"));
    EXPECT_EQ(cloud.count("PUT", HB), 1u);
    EXPECT_EQ(cloud.count("PUT", "/api/v1/agents/second-token/heartbeat"), 1u);
}

TEST_F(ApiClientTest, SyncPrintersOutcomes) {
    const std::string path = "/api/v1/agents/tok-secret-123/printers";
    // The last field is empty, and the expected body has no key for it, not even a null.
    PrinterRecord p{"Caja_1", "Caja 1", "usb", "linux", std::nullopt};
    ASSERT_TRUE(api_client::sync_printers({p}));
    EXPECT_EQ(
        cloud.requests("POST", path).back().body,
        R"({"printers":[{"system_name":"Caja_1","name":"Caja 1","connection_type":"usb","capabilities":{"platform":"linux"}}]})");
    EXPECT_TRUE(log.contains("INFO Impresoras sincronizadas: 1"));

    // A reply without `printers_synced` still counts as success and is logged as 0.
    fault("POST", path, 200, "{}");
    EXPECT_TRUE(api_client::sync_printers({}));
    EXPECT_EQ(cloud.requests("POST", path).back().body, R"({"printers":[]})");
    EXPECT_TRUE(log.contains("INFO Impresoras sincronizadas: 0"));

    // Read leniently like every reply: a Latin-1 byte costs one character, not the sync.
    log.clear();
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // 'e' of "ez" would become part of \xf1. The reply also holds a lone surrogate escape, and the
    // count of 2 must still be read.
    fault("POST", path, 200,
          "{\"printers_synced\":2,\"note\":\"Nu\xf1"
          "ez \\udc00\"}");
    EXPECT_TRUE(api_client::sync_printers({p}));
    EXPECT_TRUE(log.contains("INFO Impresoras sincronizadas: 2")) << log.joined();

    // Status 200 is not enough: text that is not JSON and JSON that is not an object both make the
    // sync fail.
    for (const char* body : {"not json", "[1,2]"}) {
        log.clear();
        fault("POST", path, 200, body);
        EXPECT_FALSE(api_client::sync_printers({p}));
        EXPECT_TRUE(log.contains("ERROR sync_printers falló: ")) << body;
    }
    log.clear();
    fault("POST", path, 500, "<html>boom</html>", "text/html");
    EXPECT_FALSE(api_client::sync_printers({p}));
    EXPECT_TRUE(log.contains("WARNING sync_printers respondió 500: <html>boom</html>"));
}

TEST_F(ApiClientTest, FetchPendingJobsOutcomes) {
    const std::string path = "/api/v1/agents/tok-secret-123/jobs";
    cloud.add_job(TOKEN, {{"printer", "Caja"}, {"content_type", "raw"}, {"content", "aGk="}});
    auto jobs = api_client::fetch_pending_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["printer"], "Caja");

    // Every case must give an empty list, so only the log tells "no jobs" from a failure. In "no
    // es json" the parser takes the 'n' as the start of null and stops at the 'o', hence byte 2. A
    // 404 stays silent while a 500 is warned about.
    struct Case {
        int status;
        const char* body;
        const char* line;  // nullptr: nothing logged
    } cases[] = {
        {200, "{}", nullptr},
        {200, R"({"jobs":null})", nullptr},
        // A reply that is there but unreadable keeps every job back: told at WARNING.
        {200, "no es json",
         "WARNING fetch_pending_jobs falló: la respuesta no es JSON legible "
         "(error en el byte 2)"},
        {200, R"({"jobs":[{"id":1,"t":"\uZZZZ"}]})",
         "WARNING fetch_pending_jobs falló: la respuesta no es JSON legible (error en el byte "},
        {200, R"([{"id":1}])",
         "WARNING fetch_pending_jobs falló: la respuesta no es un objeto JSON"},
        {200, R"({"jobs":{"id":1}})", "WARNING fetch_pending_jobs falló: 'jobs' no es una lista"},
        {404, "{}", nullptr},
        {500, "{}", "WARNING fetch_pending_jobs respondió 500"},
    };
    for (const auto& c : cases) {
        log.clear();
        fault("GET", path, c.status, c.body);
        EXPECT_TRUE(api_client::fetch_pending_jobs().empty()) << c.body;
        if (c.line)
            EXPECT_TRUE(log.contains(c.line)) << c.status << " " << c.body << "\n" << log.joined();
        else
            EXPECT_TRUE(log.lines().empty()) << c.status << " " << c.body << "\n" << log.joined();
    }
}

TEST_F(ApiClientTest, ReportsCarryTheTokenHeaderAndTheWholeText) {
    const int64_t id = cloud.add_job(TOKEN, {{"printer", "Caja"}});
    const std::string text = "lp error: impresora «Caja Ñandú» no existe\nsegunda línea \"x\"";
    ASSERT_TRUE(api_client::report_job_error(id, text));
    const auto req =
        cloud.requests("POST", "/api/v1/printjobs/" + std::to_string(id) + "/error").at(0);
    EXPECT_EQ(req.headers.at("x-agent-token"), TOKEN);
    EXPECT_EQ(req.json()["error"], text);

    // No job 77 was added; the planted reply answers in its place. Reports accept 204 but not 201,
    // and the log check at the end shows that such a refusal is silent: only the return value
    // tells the caller.
    const std::string done = "/api/v1/printjobs/77/done";
    fault("POST", done, 201);
    EXPECT_FALSE(api_client::report_job_done(77));
    fault("POST", done, 204);
    EXPECT_TRUE(api_client::report_job_done(77));
    EXPECT_EQ(cloud.requests("POST", done).back().body, "{}");
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST_F(ApiClientTest, OfflineLogsForEveryReply) {
    const std::string path = "/api/v1/agents/tok-secret-123/offline";
    EXPECT_TRUE(api_client::go_offline());
    fault("PUT", path, 500);
    EXPECT_FALSE(api_client::go_offline());
    // One line per call, although the second was answered 500; only the return value tells them
    // apart.
    EXPECT_EQ(log.count("INFO Agente marcado offline en el servidor."), 2u);
}

TEST_F(ApiClientTest, HugeAndMisshapenRepliesDoNotHurt) {
    // 8 MiB is over the client's limit for a reply, so the call ends as an ERROR about the size
    // instead of the usual WARNING with status 401.
    fault("PUT", HB, 401, std::string(8u << 20, 'z'));
    EXPECT_FALSE(api_client::heartbeat(1, "v"));
    EXPECT_TRUE(log.contains("ERROR Heartbeat falló: Respuesta demasiado grande")) << log.joined();
    log.clear();
    // A count of the wrong type is read as 0 and does not fail the sync.
    fault("POST", "/api/v1/agents/tok-secret-123/printers", 200, R"({"printers_synced":"muchas"})");
    EXPECT_TRUE(api_client::sync_printers({}));
    EXPECT_TRUE(log.contains("INFO Impresoras sincronizadas: 0"));
}

TEST_F(ApiClientTest, PlainRequestsAreSentOnceWithoutAgentHeaders) {
    // An agent call would retry a 503. Login must send exactly one request and hand the status
    // back to its caller.
    fault("POST", "/api/v1/auth/agent-login", 503, R"({"message":"x"})");
    nlohmann::ordered_json body = {{"email", "a@b.c"}, {"password", "p"}};
    const auto res = api_client::agent_login(cloud.api_url() + "/", body);
    EXPECT_EQ(res.status, 503);
    auto reqs = cloud.requests("POST", "/api/v1/auth/agent-login");
    ASSERT_EQ(reqs.size(), 1u);
    // Indexing gives an empty string when the header is absent, where `at` would throw; that is
    // why `reqs` is not const.
    EXPECT_NE(reqs[0].headers["accept"], "application/json");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"p"})");

    const auto v = api_client::fetch_version(cloud.api_url(), "x64");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(cloud.requests("GET", "/api/v1/agent/version").at(0).query, "arch=x64");
}

}  // namespace

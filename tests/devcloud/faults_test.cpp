#include <future>
#include <thread>

#include "cloud_fixture.h"

namespace devcloud_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string HEARTBEAT = "/api/v1/agents/" + TOKEN + "/heartbeat";
const std::string HEARTBEAT_BODY = R"({"version":"1.4.0","os":"Linux","port":7171})";

devcloud::Fault status_fault(int status, std::string body, int times = -1) {
    devcloud::Fault f;
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    return f;
}

TEST_F(CloudTest, StatusFaultAnswersAnyRouteAndIsRecorded) {
    cloud.put_file("doc.pdf", "%PDF-1.4");
    struct Case {
        std::string method, path;
    } cases[] = {
        {"PUT", HEARTBEAT},
        {"GET", "/api/v1/agents/" + TOKEN + "/jobs"},
        {"POST", "/api/v1/auth/agent-login"},
        {"GET", "/files/doc.pdf"},
        {"GET", "/api/v1/ruta/inexistente"},
        {"GET", "/control/state"},
    };
    for (const auto& c : cases) {
        devcloud::Fault f = status_fault(503, "<html>Servicio no disponible</html>");
        f.content_type = "text/html";
        cloud.clear_faults();
        cloud.set_fault(c.method, c.path, f);
        Reply r = call(c.method, c.path, std::string("{}"));
        EXPECT_EQ(r.status, 503) << c.path;
        EXPECT_EQ(r.body, "<html>Servicio no disponible</html>") << c.path;
        EXPECT_EQ(r.headers["content-type"], "text/html") << c.path;
        EXPECT_EQ(cloud.count(c.method, c.path), 1u) << c.path;
    }
    // The heartbeat that the fault answered reached none of the cloud's state.
    EXPECT_FALSE(cloud.state()["agents"][0]["online"]);
}

TEST_F(CloudTest, FaultMatchesMethodAndWholePath) {
    cloud.set_fault("GET", "/api/v1/agents/[^/]+/jobs", status_fault(500, "{}"));
    cloud.set_fault("POST", "/api/v1/printjobs", status_fault(500, "{}"));
    cloud.set_fault("*", "/api/v1/agent/.*", status_fault(502, "{}"));

    EXPECT_EQ(call("GET", "/api/v1/agents/" + TOKEN + "/jobs").status, 500);
    EXPECT_EQ(call("GET", "/api/v1/agents/" + OTHER_TOKEN + "/jobs").status, 500);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 200);
    const int64_t id = cloud.add_job(TOKEN, {{"printer", "POS-80"}});
    EXPECT_EQ(report(id, "done", TOKEN).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/agent/version?arch=x64").status, 502);

    cloud.clear_faults();
    EXPECT_EQ(call("GET", "/api/v1/agents/" + TOKEN + "/jobs").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/agent/version?arch=x64").status, 200);
}

TEST_F(CloudTest, FaultTimesCountsMatchingRequests) {
    cloud.set_fault("PUT", HEARTBEAT, status_fault(503, "", 2));
    // Requests that do not match leave the count alone.
    EXPECT_EQ(call("GET", "/api/v1/agents/" + TOKEN + "/jobs").status, 200);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 503);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 503);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 200);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 200);

    // Setting the same fault again replaces it, with a fresh count; the latest fault wins.
    cloud.set_fault("PUT", HEARTBEAT, status_fault(500, "", 1));
    cloud.set_fault("PUT", ".*/heartbeat", status_fault(401, "", 1));
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 401);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 500);
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 200);
}

TEST_F(CloudTest, DelayHoldsTheReplyAndThenAnswers) {
    devcloud::Fault slow;
    slow.delay_ms = 300;
    cloud.set_fault("PUT", HEARTBEAT, slow);
    devcloud::Fault slow_error = status_fault(500, "lento");
    slow_error.delay_ms = 300;
    cloud.set_fault("GET", ".*/jobs", slow_error);

    auto start = steady_clock::now();
    Reply normal = call("PUT", HEARTBEAT, HEARTBEAT_BODY);
    EXPECT_GE(steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(normal.status, 200);
    EXPECT_TRUE(cloud.state()["agents"][0]["online"]);

    start = steady_clock::now();
    Reply error = call("GET", "/api/v1/agents/" + TOKEN + "/jobs");
    EXPECT_GE(steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, "lento");

    // A client that gives up first sees a time-out, with no reply.
    Reply impatient = http("PUT", cloud.base_url() + HEARTBEAT, HEARTBEAT_BODY, {}, 100);
    EXPECT_EQ(impatient.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(CloudTest, RequestIsRecordedBeforeItsDelayedReply) {
    devcloud::Fault slow;
    slow.delay_ms = 60'000;
    cloud.set_fault("PUT", HEARTBEAT, slow);
    auto pending = std::async(std::launch::async, [&] {
        return http("PUT", cloud.base_url() + HEARTBEAT, HEARTBEAT_BODY);
    });
    ASSERT_TRUE(cloud.wait_for("PUT", HEARTBEAT, 1, std::chrono::seconds(10)));

    // Stopping cuts the wait short: the client sees the connection end without a reply.
    const auto start = steady_clock::now();
    cloud.stop();
    Reply r = pending.get();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 0);
}

TEST_F(CloudTest, DropEndsTheConnectionWithoutAnyReply) {
    devcloud::Fault drop;
    drop.drop = true;
    drop.times = 1;
    cloud.set_fault("POST", "/api/v1/printjobs/[0-9]+/done", drop);
    const int64_t id = cloud.add_job(TOKEN, {{"printer", "POS-80"}});

    Reply dropped = report(id, "done", TOKEN);
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING) << dropped.error;
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(cloud.count("POST", ".*/done"), 1u);
    // A dropped report does not count: the job is still pending.
    EXPECT_TRUE(cloud.reports().empty());

    Reply next = report(id, "done", TOKEN);
    EXPECT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(cloud.reports().size(), 1u);
}

TEST_F(CloudTest, DropAnswersNothingAfterADelay) {
    devcloud::Fault late_drop;
    late_drop.drop = true;
    late_drop.delay_ms = 200;
    cloud.set_fault("GET", "/files/.*", late_drop);
    cloud.put_file("doc.pdf", "%PDF-1.4");
    const auto start = steady_clock::now();
    Reply r = http("GET", cloud.file_url("doc.pdf"));
    EXPECT_GE(steady_clock::now() - start, milliseconds(200));
    EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << r.error;
}

TEST_F(CloudTest, TruncatedReplyAnnouncesTheWholeBody) {
    const std::string body(1000, 'x');
    for (long keep : {0L, 100L}) {
        devcloud::Fault cut = status_fault(200, body);
        cut.content_type = "application/octet-stream";
        cut.truncate_after = keep;
        cloud.set_fault("GET", "/files/update.bin", cut);
        Reply r = http("GET", cloud.base_url() + "/files/update.bin");
        EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << keep << ": " << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-length"], "1000");
        EXPECT_EQ(r.body, body.substr(0, keep));
    }

    // A limit beyond the body sends it whole.
    devcloud::Fault whole = status_fault(404, "{\"error\":\"x\"}");
    whole.truncate_after = 1 << 20;
    cloud.set_fault("GET", "/files/update.bin", whole);
    Reply r = http("GET", cloud.base_url() + "/files/update.bin");
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"x\"}");
}

TEST_F(CloudTest, CustomRouteComesBeforeTheBuiltInOnes) {
    cloud.on("PUT", "/api/v1/agents/[^/]+/heartbeat",
             [](const httplib::Request& req, httplib::Response& res) {
                 res.status = 204;
                 res.set_header("X-Visto", req.get_header_value("Content-Type"));
             });
    Reply r = call("PUT", HEARTBEAT, HEARTBEAT_BODY);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.headers["x-visto"], "application/json");
    EXPECT_EQ(cloud.count("PUT", HEARTBEAT), 1u);
    EXPECT_FALSE(cloud.state()["agents"][0]["online"]);

    // Faults still come first.
    cloud.set_fault("PUT", HEARTBEAT, status_fault(500, ""));
    EXPECT_EQ(call("PUT", HEARTBEAT, HEARTBEAT_BODY).status, 500);
}

}  // namespace
}  // namespace devcloud_test

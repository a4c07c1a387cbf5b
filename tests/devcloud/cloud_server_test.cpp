#include <thread>

#include "cloud_fixture.h"

namespace devcloud_test {
namespace {

const std::string JOBS_PATH = "/api/v1/agents/" + TOKEN + "/jobs";

json job_ids(const Reply& reply) {
    const json body = json::parse(reply.body);
    json ids = json::array();
    for (const auto& job : body["jobs"]) ids.push_back(job["id"]);
    return ids;
}

TEST_F(CloudTest, JobIsListedUntilReportedAndEveryReportIsKept) {
    const json first{{"printer", "POS-80"}, {"content_type", "raw"}, {"content", "SG9sYQ=="}};
    EXPECT_EQ(cloud.add_job(TOKEN, first), 1);
    EXPECT_EQ(cloud.add_job(OTHER_TOKEN, {{"printer", "HP"}}), 2);
    EXPECT_EQ(cloud.add_job(TOKEN, {{"printer", "POS-80"}, {"title", "Ticket"}}), 3);
    EXPECT_EQ(cloud.add_job(TOKEN, {{"id", 40}, {"printer", "POS-80"}}), 40);
    EXPECT_EQ(cloud.add_job(TOKEN, {{"printer", "POS-80"}}), 41);

    Reply listed = call("GET", JOBS_PATH);
    ASSERT_TRUE(listed.ok()) << listed.error;
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(job_ids(listed), json({1, 3, 40, 41}));
    // The record goes out as added, with only the id filled in.
    json expected_first = first;
    expected_first["id"] = 1;
    EXPECT_EQ(json::parse(listed.body)["jobs"][0], expected_first);

    Reply done = report(1, "done", TOKEN);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(body_of(done), json({{"ok", true}}));
    const std::string message = "Impresora sin papel\nsegunda línea «ñ» \"comillas\"";
    EXPECT_EQ(report(3, "error", TOKEN, json{{"error", message}}.dump()).status, 200);
    EXPECT_EQ(job_ids(call("GET", JOBS_PATH)), json({40, 41}));

    // A repeated report of a finished job is still accepted and recorded.
    EXPECT_EQ(report(1, "done", TOKEN).status, 200);

    const json reports = cloud.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0],
              json({{"id", 1}, {"outcome", "done"}, {"error", nullptr}, {"agent_token", TOKEN}}));
    EXPECT_EQ(reports[1],
              json({{"id", 3}, {"outcome", "error"}, {"error", message}, {"agent_token", TOKEN}}));
    EXPECT_EQ(reports[2]["id"], 1);

    const json jobs = cloud.state()["jobs"];
    EXPECT_EQ(jobs[0]["status"], "done");
    EXPECT_EQ(jobs[2]["status"], "error");
    EXPECT_EQ(jobs[2]["error"], message);
    EXPECT_EQ(jobs[3]["status"], "pending");
    // The other agent's job is untouched.
    EXPECT_EQ(job_ids(call("GET", "/api/v1/agents/" + OTHER_TOKEN + "/jobs")), json({2}));
}

TEST_F(CloudTest, ReportsOfForeignOrUnknownJobsAreRefused) {
    const int64_t id = cloud.add_job(TOKEN, {{"printer", "POS-80"}});
    struct Case {
        std::string name;
        int64_t id;
        std::vector<std::string> headers;
        long status;
    } cases[] = {
        {"token of another agent", id, {"X-Agent-Token: " + OTHER_TOKEN}, 401},
        {"no token", id, {}, 401},
        {"unknown token", id, {"X-Agent-Token: nadie"}, 401},
        {"unknown job", 999, {"X-Agent-Token: " + TOKEN}, 404},
        {"unknown job and token", 999, {"X-Agent-Token: nadie"}, 401},
    };
    for (const auto& c : cases) {
        for (const std::string outcome : {"done", "error"}) {
            auto headers = c.headers;
            headers.push_back(JSON_HEADER);
            Reply r = call("POST", "/api/v1/printjobs/" + std::to_string(c.id) + "/" + outcome,
                           R"({"error":"x"})", headers);
            EXPECT_EQ(r.status, c.status) << c.name << ", " << outcome;
        }
    }
    EXPECT_TRUE(cloud.reports().empty());
    EXPECT_EQ(job_ids(call("GET", JOBS_PATH)), json({id}));
}

TEST_F(CloudTest, UnknownTokenIsRefusedOnEveryAgentRoute) {
    struct Case {
        std::string method, action;
        std::optional<std::string> body;
    } cases[] = {
        {"PUT", "heartbeat", R"({"version":"1.4.0","os":"Linux","port":7171})"},
        {"POST", "printers", R"({"printers":[]})"},
        {"GET", "jobs", std::nullopt},
        {"PUT", "offline", std::nullopt},
    };
    for (const auto& c : cases) {
        Reply r = call(c.method, "/api/v1/agents/desconocido/" + c.action, c.body);
        EXPECT_EQ(r.status, 401) << c.action;
        EXPECT_EQ(body_of(r), json({{"error", "Token de agente inválido"}})) << c.action;
    }
    const json state = cloud.state();
    for (const auto& agent : state["agents"]) EXPECT_FALSE(agent["online"]);
}

TEST_F(CloudTest, HeartbeatAndOfflineNoticeShowInState) {
    const json heartbeat{{"version", "1.4.0"}, {"os", "Linux"}, {"port", 7171}};
    Reply r = call("PUT", "/api/v1/agents/" + TOKEN + "/heartbeat", heartbeat.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), json({{"ok", true}}));

    json agent = cloud.state()["agents"][0];
    EXPECT_EQ(agent["token"], TOKEN);
    EXPECT_EQ(agent["name"], "Caja");
    EXPECT_TRUE(agent["online"]);
    EXPECT_EQ(agent["heartbeat"], heartbeat);
    EXPECT_GE(agent["last_heartbeat_s_ago"].get<double>(), 0.0);
    EXPECT_TRUE(cloud.state()["agents"][1]["last_heartbeat_s_ago"].is_null());

    // curl sends a PUT without body with no Content-Length at all; it must not wait for one.
    Reply offline = call("PUT", "/api/v1/agents/" + TOKEN + "/offline", std::nullopt, {});
    ASSERT_TRUE(offline.ok()) << offline.error;
    EXPECT_EQ(offline.status, 200);
    EXPECT_EQ(cloud.requests("PUT", ".*/offline").at(0).headers.count("content-length"), 0u);
    EXPECT_FALSE(cloud.state()["agents"][0]["online"]);
}

TEST_F(CloudTest, PrinterSyncKeepsOneIdPerPrinter) {
    auto sync = [&](const json& printers) {
        return call("POST", "/api/v1/agents/" + TOKEN + "/printers",
                    json{{"printers", printers}}.dump());
    };
    const json hp{{"system_name", "HP_LaserJet"},
                  {"name", "HP LaserJet"},
                  {"connection_type", "network"},
                  {"capabilities", {{"platform", "linux"}}}};
    const json pos{{"system_name", "POS-80"}, {"name", "Ticketera"}};
    const json label{{"system_name", "Zebra"}, {"name", "Etiquetas"}};

    Reply first = sync({hp, pos});
    ASSERT_EQ(first.status, 200);
    const json reply = body_of(first);
    EXPECT_EQ(reply["printers_synced"], 2);
    ASSERT_EQ(reply["printers"].size(), 2u);
    EXPECT_EQ(reply["printers"][0]["name"], "HP LaserJet");
    EXPECT_EQ(reply["printers"][0]["system_name"], "HP_LaserJet");
    const json pos_id = reply["printers"][1]["id"];
    EXPECT_NE(reply["printers"][0]["id"], pos_id);

    const json again = body_of(sync({pos, label}));
    EXPECT_EQ(again["printers"][0]["id"], pos_id);
    EXPECT_NE(again["printers"][1]["id"], pos_id);

    // The stored list is the last one sent, with the cloud's ids.
    const json stored = cloud.state()["agents"][0]["printers"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["system_name"], "POS-80");
    EXPECT_EQ(stored[0]["id"], pos_id);

    EXPECT_EQ(body_of(sync(json::array()))["printers_synced"], 0);
    EXPECT_EQ(sync(json::array()).status, 200);
    EXPECT_EQ(call("POST", "/api/v1/agents/" + TOKEN + "/printers", "[]").status, 400);
}

TEST_F(CloudTest, LoginIssuesAWorkingTokenForTheAccount) {
    const json account{{"name", "Panadería Sol"}, {"api_key", "key-123"}};
    const json plan{{"name", "Básico"}, {"max_jobs_month", 500}, {"max_printers", 3}};
    cloud.add_account("ana@sol.test", "secreto", account, plan);
    const json login{{"email", "ana@sol.test"},
                     {"password", "secreto"},
                     {"hostname", "pc-caja"},
                     {"os", "Linux 6.1"},
                     {"name", "Mostrador"}};

    Reply r = call("POST", "/api/v1/auth/agent-login", login.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = body_of(r);
    EXPECT_EQ(reply["account"], account);
    EXPECT_EQ(reply["plan"], plan);
    EXPECT_EQ(reply["agent"]["name"], "Mostrador");
    EXPECT_TRUE(reply["agent"]["id"].is_number_integer());
    const std::string token = reply["agent"]["token"];
    EXPECT_GE(token.size(), 16u);

    EXPECT_EQ(call("PUT", "/api/v1/agents/" + token + "/heartbeat", "{}").status, 200);
    const std::string second =
        body_of(call("POST", "/api/v1/auth/agent-login", login.dump()))["agent"]["token"];
    EXPECT_NE(second, token);
}

TEST_F(CloudTest, LoginIsRefusedWithoutMatchingAccount) {
    cloud.add_account("ana@sol.test", "secreto", {{"name", "Sol"}}, {{"name", "Básico"}});
    const std::string bodies[] = {
        R"({"email":"ana@sol.test","password":"otro","hostname":"pc","os":"Linux","name":"x"})",
        R"({"email":"luis@sol.test","password":"secreto","hostname":"pc","os":"Linux","name":"x"})",
        R"({"email":"ANA@sol.test","password":"secreto"})",
        R"({"password":"secreto"})",
        "no es JSON",
    };
    const size_t agents_before = cloud.state()["agents"].size();
    for (const auto& body : bodies) {
        Reply r = call("POST", "/api/v1/auth/agent-login", body);
        EXPECT_EQ(r.status, 401) << body;
        EXPECT_EQ(body_of(r), json({{"message", "Credenciales inválidas"}})) << body;
    }
    EXPECT_EQ(cloud.state()["agents"].size(), agents_before);
}

TEST_F(CloudTest, VersionReplyIsTheConfiguredOne) {
    Reply r = call("GET", "/api/v1/agent/version?arch=x64", std::nullopt, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), json({{"version", "1.4.0"}, {"download_url", ""}, {"checksum", ""}}));
    EXPECT_EQ(cloud.requests("GET", "/api/v1/agent/version").at(0).query, "arch=x64");

    const json newer{{"version", "1.5.0"},
                     {"download_url", cloud.file_url("agent")},
                     {"checksum", std::string(64, 'a')}};
    cloud.set_version_reply(newer);
    EXPECT_EQ(body_of(call("GET", "/api/v1/agent/version?arch=x86")), newer);
    cloud.set_version_reply({{"error", "mantenimiento"}}, 503);
    EXPECT_EQ(call("GET", "/api/v1/agent/version?arch=x86").status, 503);
}

TEST_F(CloudTest, FilesAreServedByteForByte) {
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    cloud.put_file("agente nuevo.bin", bytes);
    cloud.put_file("doc.pdf", "%PDF-1.4\n", "application/pdf");

    Reply big = http("GET", cloud.file_url("agente nuevo.bin"));
    ASSERT_TRUE(big.ok()) << big.error;
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.headers["content-length"], std::to_string(bytes.size()));
    EXPECT_TRUE(big.body == bytes);

    Reply pdf = http("GET", cloud.file_url("doc.pdf"));
    EXPECT_EQ(pdf.body, "%PDF-1.4\n");
    EXPECT_EQ(pdf.headers["content-type"], "application/pdf");
    EXPECT_EQ(http("GET", cloud.file_url("ninguno.pdf")).status, 404);
}

TEST_F(CloudTest, AnythingElseIsNotFound) {
    struct Case {
        std::string method, path;
    } cases[] = {
        {"GET", "/api/v1/nada"},
        {"GET", "/api/v1/agents/" + TOKEN + "/heartbeat"},
        {"POST", "/api/v1/agents/" + TOKEN + "/jobs"},
        {"GET", "/api/v1/printjobs/1/done"},
        {"POST", "/api/v1/printjobs/abc/done"},
        {"GET", "/api/v1/agents/version"},
        {"DELETE", "/api/v1/agents/" + TOKEN + "/offline"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.method, c.path, std::string("{}"));
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
        EXPECT_EQ(body_of(r), json({{"error", "not found"}})) << c.method << " " << c.path;
    }
}

TEST_F(CloudTest, JobsBodyCanBeReplacedWithAnyText) {
    cloud.add_job(TOKEN, {{"printer", "POS-80"}});
    for (const std::string raw : {"no es JSON", R"({"jobs":null})", "[]"}) {
        cloud.set_jobs_body(TOKEN, raw);
        Reply r = call("GET", JOBS_PATH);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, raw);
    }
    cloud.set_jobs_body(TOKEN, "");
    EXPECT_EQ(job_ids(call("GET", JOBS_PATH)), json({1}));
}

TEST_F(CloudTest, RequestsAreRecordedAsReceived) {
    call("POST", "/api/v1/printjobs/7/error?intento=2", R"({"error":"atasco"})",
         {JSON_HEADER, "X-Agent-Token: " + TOKEN, "X-Extra: uno"});
    call("PUT", "/api/v1/agents/" + TOKEN + "/heartbeat", "no es JSON");

    const auto all = cloud.requests();
    ASSERT_EQ(all.size(), 2u);
    const auto& report = all[0];
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.path, "/api/v1/printjobs/7/error");
    EXPECT_EQ(report.query, "intento=2");
    EXPECT_EQ(report.headers.at("x-agent-token"), TOKEN);
    EXPECT_EQ(report.headers.at("content-type"), "application/json");
    EXPECT_EQ(report.headers.at("x-extra"), "uno");
    EXPECT_EQ(report.headers.count("remote_addr"), 0u);
    EXPECT_EQ(report.body, R"({"error":"atasco"})");
    EXPECT_EQ(report.json(), json({{"error", "atasco"}}));
    EXPECT_TRUE(all[1].json().is_null());
    EXPECT_LE(all[0].at, all[1].at);

    EXPECT_EQ(cloud.count("PUT", ".*/heartbeat"), 1u);
    EXPECT_EQ(cloud.count("*", "/api/v1/.*"), 2u);
    EXPECT_EQ(cloud.count("GET", ".*/heartbeat"), 0u);
    // The pattern must match the whole path.
    EXPECT_EQ(cloud.count("POST", "/api/v1/printjobs"), 0u);
    EXPECT_EQ(cloud.requests("POST", "/api/v1/printjobs/[0-9]+/error").size(), 1u);
}

TEST_F(CloudTest, WaitForSeesRequestsFromOtherThreads) {
    const std::string path = "/api/v1/agents/" + TOKEN + "/heartbeat";
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            call("PUT", path, "{}");
        }
    });
    EXPECT_TRUE(cloud.wait_for("PUT", path, 3, std::chrono::seconds(10)));
    sender.join();
    EXPECT_FALSE(cloud.wait_for("PUT", path, 4, std::chrono::milliseconds(100)));
    EXPECT_TRUE(cloud.wait_for("PUT", path, 0, std::chrono::milliseconds(0)));
}

TEST_F(CloudTest, RestartKeepsPortAndState) {
    cloud.add_job(TOKEN, {{"printer", "POS-80"}});
    const int port = cloud.port();
    cloud.stop();
    EXPECT_FALSE(cloud.running());
    EXPECT_FALSE(call("GET", JOBS_PATH).ok());
    cloud.start();
    EXPECT_EQ(cloud.port(), port);
    EXPECT_EQ(job_ids(call("GET", JOBS_PATH)), json({1}));
}

}  // namespace
}  // namespace devcloud_test

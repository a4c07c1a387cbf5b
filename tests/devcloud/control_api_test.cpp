#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "cloud_fixture.h"

namespace devcloud {
extern const std::string_view PAGE_HTML;
}

namespace devcloud_test {
namespace {

using namespace std::string_literals;

TEST_F(CloudTest, ControlJobFromTextReachesTheAgentAsBase64) {
    const json request{
        {"printer", "POS-80"}, {"text", "Hola ñ\n"}, {"copies", 2}, {"title", "Ticket 1"}};
    Reply r = call("POST", "/control/jobs", request.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t id = body_of(r)["id"];

    // Without a token the job goes to the first agent.
    const json jobs = jobs_of(TOKEN);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], json({{"id", id},
                             {"printer", "POS-80"},
                             {"title", "Ticket 1"},
                             {"copies", 2},
                             {"content_type", "raw"},
                             {"content", "SG9sYSDDsQo="}}));

    const json listed = cloud.state()["jobs"][0];
    EXPECT_EQ(listed["status"], "pending");
    EXPECT_EQ(listed["printer"], "POS-80");
    EXPECT_EQ(listed["title"], "Ticket 1");
}

TEST_F(CloudTest, ControlJobTextIsEncodedWhole) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"\x1b@\x1dV\x00"s, "G0AdVgA="},
        {"€", "4oKs"},
    };
    for (const auto& [text, base64] : cases) {
        // Control bytes, NUL included, travel as JSON escapes.
        std::string escaped;
        for (unsigned char c : text) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            escaped += c < 0x20 ? std::string(buffer) : std::string(1, static_cast<char>(c));
        }
        const std::string body = R"({"token":")" + OTHER_TOKEN +
                                 R"(","printer":"P","content_type":"escpos","text":")" + escaped +
                                 "\"}";
        Reply r = call("POST", "/control/jobs", body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(jobs_of(OTHER_TOKEN).back()["content"], base64) << base64;
        EXPECT_EQ(jobs_of(OTHER_TOKEN).back()["content_type"], "escpos");
    }
}

TEST_F(CloudTest, ControlJobContentTypeFollowsTheSource) {
    call("POST", "/control/jobs", R"({"printer":"HP","content":"JVBERi0="})");
    call("POST", "/control/jobs", R"({"printer":"HP","content_url":"http://x.test/a.pdf"})");
    const json jobs = jobs_of(TOKEN);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["content_type"], "pdf_base64");
    EXPECT_EQ(jobs[0]["content"], "JVBERi0=");
    EXPECT_EQ(jobs[1]["content_type"], "pdf_url");
    EXPECT_EQ(jobs[1]["content_url"], "http://x.test/a.pdf");
    EXPECT_FALSE(jobs[1].contains("content"));
}

TEST_F(CloudTest, ControlJobRefusesBadInput) {
    const std::string bodies[] = {
        "no es JSON",
        "[]",
        R"({"text":"hola"})",
        R"({"printer":"","text":"hola"})",
        R"({"printer":"P"})",
        R"({"printer":"P","text":"a","content_url":"http://x"})",
        R"({"printer":"P","text":"a","copies":0})",
        R"({"printer":"P","text":"a","copies":"2"})",
        R"({"printer":"P","text":"a","token":"desconocido"})",
        R"({"printer":"P","text":5})",
        R"({"printer":"P","content_url":""})",
    };
    for (const auto& body : bodies) {
        Reply r = call("POST", "/control/jobs", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_TRUE(body_of(r)["error"].is_string()) << body;
    }
    EXPECT_TRUE(cloud.state()["jobs"].empty());
}

// A new version is published to a running cloud: the version query names it and the cloud
// serves the named file itself, byte for byte.
TEST_F(CloudTest, ControlUpdatePublishesAFileTheCloudServes) {
    const std::string bytes(
        "\x7f"
        "ELF\0programa nuevo",
        20);
    const std::string file = ::testing::TempDir() + "devcloud-update.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    const json request{{"version", "1.5.0"}, {"file", file}, {"checksum", "abc123"}};

    Reply r = call("POST", "/control/update", request.dump());

    ASSERT_EQ(r.status, 200) << r.body;
    Reply version = call("GET", "/api/v1/agent/version?arch=x64");
    const json reply = body_of(version);
    EXPECT_EQ(reply, body_of(r));
    EXPECT_EQ(reply["version"], "1.5.0");
    EXPECT_EQ(reply["checksum"], "abc123");
    Reply download = http("GET", reply["download_url"].get<std::string>());
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    std::remove(file.c_str());
}

TEST_F(CloudTest, ControlUpdateRefusesAnIncompleteRequest) {
    const std::string bodies[] = {
        "no es json",
        "[]",
        R"({"file":"/nonexistent","checksum":"a"})",
        R"({"version":"1.5.0","checksum":"a"})",
        R"({"version":"1.5.0","file":"/nonexistent"})",
        R"({"version":1,"file":"/etc/hostname","checksum":"a"})",
        R"({"version":"","file":"/etc/hostname","checksum":"a"})",
        R"({"version":"1.5.0","file":"/nonexistent/agent","checksum":"a"})",
    };
    const json before = body_of(call("GET", "/api/v1/agent/version?arch=x64"));
    for (const auto& body : bodies) {
        Reply r = call("POST", "/control/update", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_TRUE(body_of(r)["error"].is_string()) << body;
    }
    EXPECT_EQ(body_of(call("GET", "/api/v1/agent/version?arch=x64")), before);
}

TEST(ControlApiWithoutAgents, RefusesJobs) {
    devcloud::CloudServer cloud;
    cloud.start();
    Reply r = http("POST", cloud.base_url() + "/control/jobs", R"({"printer":"P","text":"a"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "No hay ningún agente registrado");
}

TEST_F(CloudTest, PageIsTheEmbeddedFile) {
    std::ifstream file(DEVCLOUD_PAGE_FILE, std::ios::binary);
    std::stringstream source;
    source << file.rdbuf();
    ASSERT_FALSE(source.str().empty());
    EXPECT_EQ(devcloud::PAGE_HTML, source.str());

    // "/printers" is the portal address that the agent's tray and setup page open.
    for (const char* path : {"/", "/printers"}) {
        SCOPED_TRACE(path);
        Reply r = call("GET", path, std::nullopt, {});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_EQ(r.body, source.str());
    }
}

// A second cloud on a port in use fails with a clear text instead of sharing the port.
TEST_F(CloudTest, APortInUseIsRefused) {
    devcloud::Options options;
    options.port = cloud.port();
    devcloud::CloudServer second(options);
    try {
        second.start();
        FAIL() << "a second cloud listens on " << cloud.port();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(
            std::string(e.what()).find(std::to_string(cloud.port()) + ": el puerto ya está en uso"),
            std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(second.running());
    EXPECT_EQ(call("GET", "/control/state", std::nullopt, {}).status, 200);
}

TEST_F(CloudTest, StateDocumentOverHttp) {
    cloud.add_job(OTHER_TOKEN, {{"printer", "HP"}, {"copies", 3}, {"content_type", "pdf_url"}});
    Reply r = call("GET", "/control/state", std::nullopt, {});
    ASSERT_EQ(r.status, 200);
    const json state = body_of(r);
    EXPECT_EQ(state, cloud.state());
    ASSERT_EQ(state["agents"].size(), 2u);
    EXPECT_EQ(state["agents"][1]["name"], "Almacén");
    EXPECT_EQ(state["jobs"][0]["token"], OTHER_TOKEN);
    EXPECT_EQ(state["jobs"][0]["copies"], 3);
    EXPECT_TRUE(state["jobs"][0]["title"].is_null());
}

}  // namespace
}  // namespace devcloud_test

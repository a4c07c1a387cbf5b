// The built agent under a file-size limit (a quota) that its log file is already past: it
// lives, tells the console once, and prints and reports every job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud_server.h"
#include "support/agent_process.h"
#include "support/capture_queue.h"
#include "support/occurrences.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using testsupport::occurrences;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "size-limit";

TEST(AgentSizeLimit, ALogPastTheLimitIsToldOnceAndJobsGoOn) {
    testsupport::CaptureQueue queue("orvantis_fsize_");
    ASSERT_TRUE(queue.ready());
    devcloud::CloudServer cloud;
    cloud.start();
    cloud.add_agent(TOKEN, "Caja");
    // "raw" content in base64: "TICKET n\n".
    const char* tickets[] = {"VElDS0VUIDEK", "VElDS0VUIDIK", "VElDS0VUIDMK"};
    for (const char* t : tickets)
        cloud.add_job(TOKEN, {{"printer", queue.name()}, {"content_type", "raw"}, {"content", t}});

    testsupport::Sandbox box;
    fs::create_directories(box.path("logs"));
    constexpr size_t LIMIT = 48 * 1024;
    {
        std::ofstream old(box.path("logs/agent.log"), std::ios::binary);
        for (size_t n = 0; n < LIMIT + 1024; n += 64) old << std::string(63, '.') << '\n';
    }
    const auto log_size = fs::file_size(box.path("logs/agent.log"));
    testsupport::AgentProcess agent(box.dir());
    agent.write_env("ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=" + TOKEN +
                    "\nHEARTBEAT_INTERVAL=60\n");
    agent.limit_file_size(LIMIT);
    agent.start();

    ASSERT_TRUE(testsupport::wait_until([&] { return cloud.reports().size() >= 3; }, 60s))
        << agent.stderr_text();
    for (const auto& r : cloud.reports()) EXPECT_EQ(r["outcome"], "done") << r.dump();
    EXPECT_EQ(queue.wait_for_bytes(27), "TICKET 1\nTICKET 2\nTICKET 3\n");
    EXPECT_TRUE(agent.running());
    const std::string err = agent.stderr_text();
    EXPECT_EQ(occurrences(err, "[logger] No se pudo escribir en "), 1u) << err;
    EXPECT_EQ(occurrences(err, ": File too large. Los mensajes siguen solo en la consola."), 1u)
        << err;
    EXPECT_NE(err.find("Agente listo."), std::string::npos) << err;
    EXPECT_EQ(fs::file_size(box.path("logs/agent.log")), log_size) << "no line, whole or cut";
    agent.kill();
}

}  // namespace

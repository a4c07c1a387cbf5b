// The agent as a whole process with the real CUPS queues: the first printer sync at start and
// the first periodic one 30 seconds later.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud_server.h"
#include "printing_fixture.h"
#include "support/agent_process.h"
#include "support/cloud_fixture.h"
#include "support/occurrences.h"
#include "support/sandbox.h"

namespace {

using testsupport::occurrences;

using namespace std::chrono_literals;
using testsupport::AgentProcess;

constexpr const char* TOKEN = "presence-process-token";
const std::string HEARTBEAT = "/api/v1/agents/presence-process-token/heartbeat";
const std::string PRINTERS = "/api/v1/agents/presence-process-token/printers";

TEST(PresenceProcess, FirstSyncAtStartThenEveryThirtySeconds) {
    if (!printing_test::require_cups()) return;
    devcloud::CloudServer cloud;
    cloud.start();
    cloud.add_agent(TOKEN, "Caja");
    testsupport::Sandbox box;
    AgentProcess agent(box.dir());
    agent.write_env("ORVANTIS_API_URL=" + cloud.api_url() + "\nORVANTIS_AGENT_TOKEN=" + TOKEN +
                    "\nHEARTBEAT_INTERVAL=10\n");
    agent.start();

    ASSERT_TRUE(testsupport::wait_for_requests(cloud, "POST", PRINTERS, 1, 20s))
        << agent.stderr_text();
    const auto first = cloud.requests("POST", PRINTERS)[0].json()["printers"];
    std::vector<std::string> listed;
    for (const auto& p : first) listed.push_back(p["system_name"]);
    for (const auto& q : printing_test::SETUP_QUEUES)
        EXPECT_NE(std::find(listed.begin(), listed.end(), q), listed.end()) << q;
    EXPECT_NE(
        cloud.requests("POST", PRINTERS)[0].body.find(
            R"({"system_name":"Caja_1","name":"Caja 1","connection_type":"usb","capabilities":{"platform":"linux"}})"),
        std::string::npos);

    // The periodic sync falls due 30 s after the presence thread started; give it its look.
    ASSERT_TRUE(testsupport::wait_for_requests(cloud, "POST", PRINTERS, 2, 50s))
        << agent.stderr_text();
    ASSERT_TRUE(testsupport::wait_for_requests(cloud, "PUT", HEARTBEAT, 4, 20s))
        << agent.stderr_text();
    // The request is recorded before the agent logs its reply.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return occurrences(agent.stderr_text(), "Impresoras sincronizadas: ") >= 2; }, 20s));
    agent.interrupt();
    EXPECT_EQ(agent.wait_exit(), 0);

    // The start-up heartbeat, then the first sync, then the schedule.
    const auto reqs = cloud.requests();
    std::vector<std::string> order;
    for (const auto& r : reqs)
        if (r.path == HEARTBEAT || r.path == PRINTERS) order.push_back(r.method);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], "PUT");
    EXPECT_EQ(order[1], "POST");
    const auto syncs = cloud.requests("POST", PRINTERS);
    const auto gap = syncs[1].at - syncs[0].at;
    EXPECT_GE(gap, 29s);  // the first periodic sync is not early

    const std::string err = agent.stderr_text();
    EXPECT_EQ(occurrences(err, "Detectando impresoras locales..."), 1u) << err;
    EXPECT_EQ(occurrences(err, "impresora(s): ['"), 1u) << err;
    EXPECT_NE(err.find("'Caja 1'"), std::string::npos) << err;
    EXPECT_GE(occurrences(err, "Linux: "), 2u) << err;
    EXPECT_GE(occurrences(err, "Impresoras sincronizadas: "), 2u) << err;
}

}  // namespace

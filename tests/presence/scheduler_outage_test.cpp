// While CUPS does not answer, the periodic printer sync is skipped (an empty list would take
// every printer of the account offline); the first pass after it answers again syncs.
#include <gtest/gtest.h>

#include "agent/presence.h"
#include "cloud_server.h"
#include "modules/api_client/api_client.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "printing_fixture.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using namespace printing_test;
using agent_main::PresenceSchedule;

constexpr const char* TOKEN = "outage-token";

TEST(SchedulerOutage, PrinterSyncWaitsForCupsToAnswer) {
    devcloud::CloudServer cloud;
    testsupport::connect_to(cloud, TOKEN);
    const api_client::ScopedRetryPolicyForTesting no_retries({0, 0.0});
    const platform::ScopedSystemNameForTesting linux_routes("Linux");
    testsupport::LogCapture main_log{"main"};

    // A stand-in lpstat whose scheduler is down while the file "down" exists.
    testsupport::Sandbox box;
    write_script(box.dir(), "lpstat",
                 "d=$(dirname \"$0\")\n"
                 "if [ -e \"$d/down\" ]; then\n"
                 "  [ \"$1\" = -r ] && { echo 'scheduler is not running'; exit 0; }\n"
                 "  echo 'lpstat: Scheduler is not running.' >&2; exit 1\n"
                 "fi\n"
                 "echo 'Caja_1 accepting requests since now'\n");
    box.write("down", "");
    ScopedPath path(box.dir(), true);

    // 30-second printer passes on a simulated clock; CUPS comes back after 100 s.
    auto now = PresenceSchedule::Clock::time_point{} + 24h;
    const auto start = now;
    PresenceSchedule schedule;
    schedule.heartbeat_interval = 1h;
    schedule.now = [&] { return now; };
    std::vector<int> syncs_at;  // simulated seconds of each printer sync the cloud received
    size_t seen = 0;
    auto seconds = [&] { return static_cast<int>((now - start) / 1s); };
    schedule.sleep = [&](std::chrono::milliseconds d) {
        const auto all = cloud.requests();
        for (; seen < all.size(); ++seen)
            if (all[seen].method == "POST") syncs_at.push_back(seconds());
        now += d;
    };
    agent_main::run_presence(schedule, [&] {
        if (seconds() == 100) std::filesystem::remove(box.path("down"));
        return seconds() <= 150;
    });

    EXPECT_EQ(syncs_at, (std::vector<int>{120, 150}));
    EXPECT_EQ(main_log.count("Sincronización de impresoras omitida: el sistema de impresión no "
                             "responde."),
              3u);

    testsupport::disconnect_from(cloud);
}

}  // namespace

// The presence schedule on a simulated clock against the fake cloud: minutes of schedule run
// in an instant, and every run looks the same.
#include "agent/presence.h"

#include <gtest/gtest.h>

#include "cloud_server.h"
#include "modules/api_client/api_client.h"
#include "modules/printer_discovery/printer_discovery.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "support/cloud_fixture.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using agent_main::PresenceSchedule;
using testsupport::FakeSpooler;

constexpr const char* TOKEN = "presence-token";
const std::string HEARTBEAT = "/api/v1/agents/presence-token/heartbeat";
const std::string PRINTERS = "/api/v1/agents/presence-token/printers";

class Presence : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::connect_to(cloud, TOKEN); }
    void TearDown() override { testsupport::disconnect_from(cloud); }

    struct Request {
        int at_s;          // simulated seconds since the loop started
        std::string what;  // "hb" or "sync"
    };

    // Runs the loop for `seconds` of simulated time with the agent's 5-second look; the
    // simulated second of each request is that of the look during which the cloud had it.
    // `at_look` runs between looks and may move the clock (`now_`) on.
    std::vector<Request> run_for(int seconds, std::chrono::seconds heartbeat_interval,
                                 const std::function<void(int)>& at_look = {},
                                 std::chrono::seconds printer_interval = 30s) {
        now_ = PresenceSchedule::Clock::time_point{} + 24h;
        const auto start = now_;
        auto seconds_since_start = [&] {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(now_ - start).count());
        };
        PresenceSchedule schedule;
        schedule.heartbeat_interval = heartbeat_interval;
        schedule.printer_interval = printer_interval;
        schedule.version = "1.4.0";
        schedule.port = 7171;
        schedule.now = [&] { return now_; };
        std::vector<Request> seen;
        size_t known = cloud.requests().size();
        schedule.sleep = [&](std::chrono::milliseconds d) {
            const auto all = cloud.requests();
            for (size_t i = known; i < all.size(); ++i)
                seen.push_back({seconds_since_start(), all[i].method == "PUT" ? "hb" : "sync"});
            known = all.size();
            now_ += d;
        };
        agent_main::run_presence(schedule, [&] {
            if (at_look) at_look(seconds_since_start());
            return seconds_since_start() <= seconds;
        });
        return seen;
    }

    static std::vector<int> times_of(const std::vector<Request>& reqs, const std::string& what) {
        std::vector<int> out;
        for (const auto& r : reqs)
            if (r.what == what) out.push_back(r.at_s);
        return out;
    }

    devcloud::CloudServer cloud;
    api_client::ScopedRetryPolicyForTesting no_retries{{0, 0.0}};
    // Printers come from a fake spooler, so the schedule does not depend on the machine.
    platform::ScopedSystemNameForTesting windows{"Windows"};
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>();
    printer_discovery::ScopedSpoolerForTesting seam{spooler};
    PresenceSchedule::Clock::time_point now_;
};

TEST_F(Presence, HeartbeatAndPrinterSyncFollowTheirIntervals) {
    spooler->add_printer("Caja");
    const auto reqs = run_for(125, 60s);
    std::vector<std::string> order;
    for (const auto& r : reqs) order.push_back(r.what + "@" + std::to_string(r.at_s));
    // Nothing at the start; a heartbeat goes first when both fall due at one look.
    EXPECT_EQ(order, (std::vector<std::string>{"sync@30", "hb@60", "sync@60", "sync@90", "hb@120",
                                               "sync@120"}));
    const auto beats = cloud.requests("PUT", HEARTBEAT);
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0].body, R"({"version":"1.4.0","os":"Windows","port":7171})");
    EXPECT_EQ(cloud.requests("POST", PRINTERS)[0].json()["printers"][0]["system_name"], "Caja");
}

TEST_F(Presence, EachTaskRunsAtTheFirstLookAtOrAfterItsDueTime) {
    // Intervals that are no multiple of the look: never early, never a look late, and the
    // rhythm does not drift.
    for (int interval : {7, 13, 61}) {
        const auto beats = times_of(run_for(400, std::chrono::seconds(interval)), "hb");
        ASSERT_EQ(beats.size(), static_cast<size_t>(400 / interval)) << interval;
        for (size_t k = 0; k < beats.size(); ++k) {
            const int due = static_cast<int>(k + 1) * interval;
            EXPECT_GE(beats[k], due) << interval << " #" << k;
            EXPECT_LT(beats[k], due + 5) << interval << " #" << k;
        }
    }
}

TEST_F(Presence, PeriodicSyncSendsWhatIsThereNowEvenNothing) {
    const auto reqs = run_for(95, 600s, [&](int at) {
        if (at == 40) spooler->add_printer("Nueva");  // installed while the agent runs
    });
    const auto syncs = cloud.requests("POST", PRINTERS);
    ASSERT_EQ(syncs.size(), 3u);
    EXPECT_EQ(syncs[0].body, R"({"printers":[]})");
    EXPECT_EQ(syncs[1].json()["printers"].size(), 1u);
    EXPECT_EQ(syncs[1].json()["printers"][0]["system_name"], "Nueva");
    EXPECT_EQ(times_of(reqs, "sync"), (std::vector<int>{30, 60, 90}));
}

TEST_F(Presence, FailuresChangeNothingAndAreNotRepeatedEarly) {
    spooler->add_printer("Caja");
    devcloud::Fault down;
    down.status = 503;
    cloud.set_fault("*", ".*", down);
    const auto reqs = run_for(125, 20s, [&](int at) {
        if (at == 70) cloud.clear_faults();  // the cloud comes back
    });
    EXPECT_EQ(times_of(reqs, "hb"), (std::vector<int>{20, 40, 60, 80, 100, 120}));
    EXPECT_EQ(times_of(reqs, "sync"), (std::vector<int>{30, 60, 90, 120}));
}

TEST_F(Presence, AfterAStallEachTaskRunsOnceThenKeepsItsInterval) {
    const auto reqs = run_for(
        340, 10s,
        [&](int at) {
            if (at == 15) now_ += 300s;  // the computer slept
        },
        1000s);
    // Not one beat per missed interval: one at the first look after the stall, then every 10 s.
    EXPECT_EQ(times_of(reqs, "hb"), (std::vector<int>{10, 315, 325, 335}));
}

TEST_F(Presence, FirstSyncLogsThePrintersAndSendsThemOnce) {
    testsupport::LogCapture main_log("main");
    agent_main::_sync_printers();
    EXPECT_EQ(main_log.lines(),
              (std::vector<std::string>{
                  "INFO Detectando impresoras locales...",
                  "WARNING No se encontraron impresoras. ¿Están instalados los drivers?"}));
    EXPECT_EQ(cloud.count("POST", PRINTERS), 0u);

    main_log.clear();
    spooler->add_printer("Caja");
    spooler->add_printer("\\\\SRV\\Oficina");
    agent_main::_sync_printers();
    EXPECT_EQ(main_log.lines(),
              (std::vector<std::string>{"INFO Detectando impresoras locales...",
                                        "INFO Detectadas 2 impresora(s): ['Caja', 'Oficina']"}));
    const auto syncs = cloud.requests("POST", PRINTERS);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].json()["printers"].size(), 2u);
    EXPECT_EQ(cloud.count("PUT", HEARTBEAT), 0u);
}

}  // namespace

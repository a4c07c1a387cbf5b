// Every cloud reply the agent reads (jobs, heartbeat, printer sync, version, log-in and the
// setup's printer sync), served by a loopback server with a status and body from the input:
// each is read or turned down without a crash, an exception out of a call that must not throw,
// or a job that the record reading could not take.
#include <httplib.h>
#include <stdlib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "modules/api_client/api_client.h"
#include "modules/auto_updater/auto_updater.h"
#include "modules/auto_updater/auto_updater_internal.h"
#include "modules/job_poller/job_record.h"
#include "modules/setup_wizard/setup_wizard_cloud.h"

namespace {

constexpr int STATUSES[] = {200, 200, 200, 200, 201, 204, 400, 401, 403, 404, 409, 429, 500};
const char* const TOKEN = "tok-fuzz-5f1c";

struct Cloud {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    int status = 200;
    std::string body;

    Cloud() {
        server.set_keep_alive_max_count(1000);
        auto answer = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu);
            res.status = status;
            res.set_content(body, "application/json");
        };
        server.Get(".*", answer);
        server.Put(".*", answer);
        server.Post(".*", answer);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1"; }
};

Cloud& cloud() {
    static Cloud* c = [] {
        auto* made = new Cloud;  // never destroyed: the fuzzer ends with _exit
        ::setenv("ORVANTIS_API_URL", made->url().c_str(), 1);
        ::setenv("ORVANTIS_AGENT_TOKEN", TOKEN, 1);
        static const api_client::ScopedRetryPolicyForTesting no_retries({0, 0.0});
        fuzz::quiet_logs({"api_client", "auto_updater", "setup_wizard", "job_poller"});
        return made;
    }();
    return *c;
}

const std::vector<PrinterRecord> PRINTERS = {
    {"POS-80", "Recibos", "usb", "linux", std::nullopt},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Cloud& c = cloud();
    fuzz::Input in(data, size);
    const uint8_t op = in.byte();
    const int status = STATUSES[in.byte() % std::size(STATUSES)];
    {
        std::lock_guard lock(c.mu);
        c.status = status;
        c.body = std::string(in.rest());
    }
    switch (op % 6) {
        case 0:
            FUZZ_CHECK(api_client::heartbeat(7171, "1.4.0") == (status == 200));
            break;
        case 1:
            (void)api_client::sync_printers(PRINTERS);
            break;
        case 2:
            for (auto& record : api_client::fetch_pending_jobs()) {
                const job_poller::Job job = job_poller::read_job(std::move(record));
                FUZZ_CHECK(job.unusable ||
                           (job.copies >= 1 && job.copies <= job_poller::MAX_COPIES));
            }
            break;
        case 3:
            try {
                const auto info = auto_updater::internal::_fetch_version_info(c.url());
                if (info.is_object() && info.contains("version"))
                    (void)auto_updater::internal::_is_newer(info["version"], "1.4.0");
            } catch (const std::runtime_error&) {
                // Refused replies are reported by the update check and skipped.
            }
            break;
        case 4:
            try {
                const auto login = setup_wizard::internal::read_login_reply(status, c.body);
                if (login.json && !login.refusal) {
                    FUZZ_CHECK(!login.token.empty());
                    (void)setup_wizard::internal::required_object(login.reply, "plan");
                }
                (void)setup_wizard::internal::json_text(login.reply);
            } catch (const setup_wizard::internal::IncompleteReply&) {
            }
            break;
        case 5: {
            const auto printers = setup_wizard::_sync_printers_setup(c.url(), TOKEN, PRINTERS);
            (void)setup_wizard::internal::json_text(printers);
            break;
        }
    }
    return 0;
}

#pragma once
// The agent's side of the cloud protocol. The six agent operations never throw: they log and
// return false or an empty list. The plain requests of the setup and the self-update return
// the reply as it came and throw net::HttpError when there is none.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/api_client/records.h"
#include "net/http.h"
#include "util/test_seam.h"
#include "util/text.h"

namespace api_client {

constexpr const char* DEV_API_URL = "http://localhost:9000/api/v1";

bool heartbeat(int port, const std::string& version);
bool sync_printers(const std::vector<PrinterRecord>& printers);
std::vector<nlohmann::json> fetch_pending_jobs();
bool report_job_done(int64_t job_id);
bool report_job_error(int64_t job_id, const std::string& message);
bool go_offline();

// Plain requests: one attempt, no retry.
net::Response agent_login(const std::string& api_url, const nlohmann::ordered_json& body);
net::Response setup_sync_printers(const std::string& api_url, const std::string& token,
                                  const std::vector<PrinterRecord>& printers);
net::Response fetch_version(const std::string& api_url, const std::string& arch);
// Streams the body of `url` to `on_data`; 120 s for connecting and for each wait for data.
net::Response download(const std::string& url,
                       std::function<bool(const net::Response&, std::string_view)> on_data);

// A cloud reply's body as JSON, read leniently (util::lenient_json_text): a byte that is not
// UTF-8 or a lone surrogate escape costs only the character it stands for, not the whole
// reply. A reply that stays unreadable comes back discarded, and `why` (when given) says why.
template <class Json = nlohmann::json>
Json parse_reply(std::string body, std::string* why = nullptr);

// Retries of the agent requests: at most `max_retries` after the first attempt, on connection
// failures and on 502, 503, 504, waiting backoff_factor × 2^(n−1) seconds before retry n.
struct RetryPolicy {
    int max_retries = 3;
    double backoff_factor = 1.0;
};
// The unit's test seam: while one lives, the agent requests retry as `policy` says (tests
// shorten the waits). The agent never makes one.
class ScopedRetryPolicyForTesting : util::ScopedSeam<RetryPolicy> {
  public:
    explicit ScopedRetryPolicyForTesting(RetryPolicy policy);
};

namespace internal {
std::string unreadable_reason(const std::exception& e);  // for parse_reply
}  // namespace internal

template <class Json>
Json parse_reply(std::string body, std::string* why) {
    try {
        return Json::parse(util::lenient_json_text(std::move(body)));
    } catch (const std::exception& e) {
        if (why) *why = internal::unreadable_reason(e);
        return Json(Json::value_t::discarded);
    }
}

}  // namespace api_client

#pragma once
// The setup service's side of the cloud: what the page asks for, what the log-in reply must
// hold, and the printer list the page is answered with.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/api_client/records.h"

namespace setup_wizard {

using ojson = nlohmann::ordered_json;

namespace internal {

// A failure the user caused with the request itself; answered 400 with its text.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A log-in reply of status 200 that lacks what the setup needs.
class IncompleteReply : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ConnectRequest {
    std::string email, password, agent_name;
};

// A body that is absent, not declared as JSON or unreadable counts as an empty object, so the
// cloud's refusal reaches the page; JSON of the wrong shape throws BadRequest.
ConnectRequest read_connect_request(const std::string& content_type, const std::string& body);

// Texts from the cloud may carry broken UTF-8; the page must still get valid JSON.
std::string json_text(const ojson& j);

// A text member of an object member of the reply, or IncompleteReply naming what is missing.
std::string required_text(const ojson& reply, const char* object, const char* member,
                          bool allow_empty = true);
const ojson& required_object(const ojson& reply, const char* name);

// The cloud's own words for a refusal: `message`, else `error`, else a generic text.
std::string refusal_text(const ojson& reply, long status);

// The log-in reply as the page is answered about it.
struct LoginReply {
    bool json = false;  // false: the body is no JSON at all (whatever the status)
    ojson reply;
    std::optional<std::string> refusal;  // a JSON reply of a status other than 200: its words
    // Status 200: the four settings, every one present.
    std::string token, agent_name, api_key, account_name;
};
// Throws IncompleteReply when a reply of status 200 lacks one of the four settings.
LoginReply read_login_reply(long status, const std::string& body);

// One entry per printer record, `id` "?": what the page gets when the sync did not answer.
ojson fallback_printers(const std::vector<PrinterRecord>& printers);

}  // namespace internal

// The printers as the cloud registered them; the setup never fails on this step.
ojson _sync_printers_setup(const std::string& api_url, const std::string& token,
                           const std::vector<PrinterRecord>& printers);

}  // namespace setup_wizard

// A libcurl request as the agent sends it, for checking what a real client sees of a reply.
#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devcloud_test {

struct Reply {
    CURLcode code = CURLE_OK;  // CURLE_OK: a whole reply arrived
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string error;                           // curl's description when code != CURLE_OK

    bool ok() const { return code == CURLE_OK; }
};

// A body is sent with its Content-Length; without one, no Content-Length is sent at all,
// which is how curl sends a PUT that has no body.
Reply http(const std::string& method, const std::string& url,
           std::optional<std::string> body = std::nullopt,
           const std::vector<std::string>& headers = {}, long timeout_ms = 10000);

}  // namespace devcloud_test

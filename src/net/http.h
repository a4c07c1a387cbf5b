#pragma once
// One HTTP request over libcurl: TLS always verified, time-outs on connecting, on each wait for
// data and on the request as a whole, optional redirects, bodies either gathered (up to a
// limit) or streamed.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct Response {
    long status = 0;
    std::string reason;                          // reason phrase of the final status line
    std::map<std::string, std::string> headers;  // final reply's headers, names lower-case
    std::string body;                            // empty when the body was streamed
};

// A failure before a usable reply. `unreachable` covers what happens before or instead of a
// conversation with the server (name resolution, refused or broken connection, connect
// time-out, TLS); `timeout` a server that went silent after the connection was made.
class HttpError : public std::runtime_error {
  public:
    enum class Kind { unreachable, timeout, other };
    HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    long timeout_seconds = 10;  // bounds the connecting and each wait for data
    // Bounds the whole request, however the server spaces its bytes; 0: four times
    // `timeout_seconds`.
    long total_seconds = 0;
    bool follow_redirects = false;
    size_t max_body_bytes = 16u << 20;  // a longer gathered body is a failure
    // When set, the body is handed over piece by piece instead of gathered; `head` holds the
    // status and headers of the final reply. Returning false breaks the transfer off.
    std::function<bool(const Response& head, std::string_view piece)> on_data;
};

// Sends the request once. Throws HttpError; the message names the request's method and URL.
Response perform(const Request& request);

// The standard reason phrase of a status, for replies that carry none (HTTP/2).
std::string reason_phrase(long status);

}  // namespace net

#pragma once
// One HTTP request over libcurl: TLS always verified, time-outs on connecting, on each wait for
// data and on the request as a whole, optional redirects, bodies either gathered (up to a
// limit) or streamed.
#include <chrono>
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
    // The request ends by then at the latest, whatever its time-outs would still allow: a
    // caller with a bound of its own passes what is left of it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool follow_redirects = false;
    size_t max_body_bytes = 16u << 20;  // a longer gathered body is a failure
    // When set, the body is handed over piece by piece instead of gathered; `head` holds the
    // status and headers of the final reply. Returning false breaks the transfer off.
    std::function<bool(const Response& head, std::string_view piece)> on_data;
    // No connection to this computer or its link (is_local_address), the addresses the name
    // resolves to and those of every redirect included: a URL from outside must not reach the
    // services of the computer or its network neighbours. The failure text carries
    // REFUSED_ADDRESS_KEYWORD.
    bool refuse_local_addresses = false;
};

// In the failure text of a refused address: the job executor counts that error as permanent.
inline constexpr const char* REFUSED_ADDRESS_KEYWORD = "permission denied";

// Whether an IP address given as its 4 or 16 bytes belongs to this computer or to its link
// only: loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), unspecified
// (0.0.0.0, ::), and the IPv4-mapped IPv6 forms of the IPv4 ones.
bool is_local_address(std::string_view ip_bytes);

// Whether the host of `url` is this computer: "localhost" or a loopback address.
bool is_loopback_url(const std::string& url);

// Sends the request once. Throws HttpError; the message names the request's method and URL.
Response perform(const Request& request);

// The standard reason phrase of a status, for replies that carry none (HTTP/2).
std::string reason_phrase(long status);

}  // namespace net

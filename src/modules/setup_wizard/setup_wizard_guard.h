#pragma once
// The front of the setup service: each request is read whole, within fixed limits of time
// and size, before the HTTP library parses it. The library on its own waits for a client
// that sends a byte now and then, takes any number of headers and any chunked body, and
// does not answer a length it cannot read.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace setup_wizard {

// How long and how large one request to the setup service may be.
struct RequestLimits {
    std::chrono::milliseconds read_time{10'000};  // the whole request, head and body
    size_t max_head_bytes = 16 * 1024;            // request line, headers, chunked trailers
    size_t max_headers = 64;
    size_t max_body_bytes = 64 * 1024;  // the page sends a few short texts
};

}  // namespace setup_wizard

namespace setup_wizard::internal {

// What a client's bytes came to.
struct GuardedRequest {
    // 0: a whole request within the limits, in `request`. Else the status to refuse it
    // with (400, 408, 413, 431, 501), or -1 when the client left before it was whole.
    int status = 0;
    std::string error;  // the refusal's text for the user
    // The request as the library gets it: the head without the client's framing headers
    // (Content-Length, Transfer-Encoding, Expect), a Content-Length of the body as read,
    // then the body itself. A POST without any length has an empty body.
    std::string request;
};

// Reads one request from `receive` (as Connection::receive: bytes, 0 at the end, -1 when
// the time is up or reading failed). `send_continue` is called once when the client waits
// for "100 Continue" before it sends its body; `head_read` once the whole head has come.
GuardedRequest read_request(const std::function<long(char*, size_t)>& receive,
                            const RequestLimits& limits, const std::function<void()>& send_continue,
                            const std::function<void()>& head_read = {});

// A refusal as the guard sends it: the status line, a JSON body {"error": text}, and a
// closed connection.
std::string refusal_response(int status, const std::string& text);

}  // namespace setup_wizard::internal

// The setup service's requests: the guard reads any bytes, however they arrive in pieces,
// into a whole request within its limits or a refusal; the connection body it hands on is
// read into texts or refused with BadRequest.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "modules/setup_wizard/setup_wizard_cloud.h"
#include "modules/setup_wizard/setup_wizard_guard.h"

using setup_wizard::RequestLimits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const size_t piece = 1 + in.byte() % 64;  // bytes per receive
    const std::string_view bytes = in.rest();

    RequestLimits limits;
    limits.max_head_bytes = 2048;
    limits.max_headers = 16;
    limits.max_body_bytes = 4096;
    size_t pos = 0;
    const auto receive = [&](char* buffer, size_t n) -> long {
        const size_t len = std::min({n, piece, bytes.size() - pos});
        bytes.copy(buffer, len, pos);
        pos += len;
        return static_cast<long>(len);
    };
    int continues = 0;
    const auto request =
        setup_wizard::internal::read_request(receive, limits, [&] { ++continues; });
    FUZZ_CHECK(continues <= 1);
    if (request.status != 0) {
        FUZZ_CHECK(request.request.empty());
        FUZZ_CHECK(request.status == -1 || !request.error.empty());
        (void)setup_wizard::internal::refusal_response(request.status, request.error);
        return 0;
    }
    // What the library gets: one head with one length, then exactly that many bytes.
    const std::string& r = request.request;
    const size_t head_end = r.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string::npos);
    FUZZ_CHECK(head_end <= limits.max_head_bytes + 64);
    const std::string body = r.substr(head_end + 4);
    FUZZ_CHECK(body.size() <= limits.max_body_bytes);
    const std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    FUZZ_CHECK(r.compare(head_end - length.size() + 4, length.size(), length) == 0);

    try {
        const auto fields = setup_wizard::internal::read_connect_request("application/json", body);
        FUZZ_CHECK(fields.email.size() <= body.size());
    } catch (const setup_wizard::internal::BadRequest&) {
    }
    return 0;
}

// The HTTP client is libcurl, which this cross build does not have: the parts of the agent
// linked here reach it only for documents given by URL, and those fail with a clear text.
#include "net/http.h"

namespace net {

Response perform(const Request& request) {
    throw HttpError(HttpError::Kind::other,
                    request.method + " " + request.url +
                        ": cliente HTTP no disponible en la compilación mingw-w64");
}

std::string reason_phrase(long status) {
    return std::to_string(status);
}

}  // namespace net

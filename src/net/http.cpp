/*
 * Performs one HTTP request per call with libcurl and reports failures as HttpError. perform
 * prepares an easy handle and a Transfer, which the callbacks get as their user pointer and fill
 * with headers, body, times of activity and the reason for any abort. run_transfer drives the
 * handle through a multi handle, so that time limits of its own can be checked between steps.
 * throw_failure then looks at those records before libcurl's code, because an abort by a callback
 * arrives there as a mere write error. Handles and Transfer belong to a single call; what calls
 * share is libcurl's global set-up.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sockets.h"

namespace net {
namespace {

// libcurl's global set-up must be done before any handle is made. call_once makes other threads
// wait until the first one has finished it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters free the handles also when an HttpError is thrown halfway.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

using Clock = std::chrono::steady_clock;

// The state of one perform call. libcurl holds a raw pointer to it, so it must neither move nor go
// away before the transfer ends; `request` points to the caller's object.
struct Transfer {
    const Request* request = nullptr;
    Response response;
    // This flag and the next two fields are set just before on_body returns 0. They are the only
    // record of why the transfer was stopped.
    bool too_large = false;
    bool cancelled = false;
    std::string callback_error;
    // The wait for data runs from the moment a connection stands and starts again with every
    // byte that goes either way; before that, libcurl's connection time-out applies.
    bool connected = false;
    Clock::time_point last_activity;
    // The totals at the last progress call, against which on_progress detects movement.
    curl_off_t sent = 0;
    curl_off_t received = 0;
    std::string refused_address;  // the last address refused by refuse_local_addresses
};

void active(Transfer* t) {
    t->last_activity = Clock::now();
}

// libcurl calls this when the connection stands, TLS included, and before it sends the request;
// the idle clock starts here.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    active(t);
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has moved. Counting such calls as activity would keep
    // the idle time-out from ever coming.
    if (down != t->received || up != t->sent) {
        t->received = down;
        t->sent = up;
        active(t);
    }
    // Any other value would abort the transfer.
    return 0;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // from 0x80 up can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    active(t);
    // libcurl passes one whole header line per call, without a terminating zero, hence the
    // explicit length.
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new reply (after a redirect or a 100 Continue): forget the previous one's headers.
        t->response.headers.clear();
        t->response.reason.clear();
        // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". HTTP/2 has no phrase,
        // so the reason stays empty and is filled in later from reason_phrase.
        const size_t sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            // The status is known here, before any of the body reaches a streaming consumer.
            t->response.status = std::atol(std::string(line.substr(sp1 + 1, 3)).c_str());
            const size_t sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos)
                t->response.reason = std::string(line.substr(sp2 + 1));
        }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // Keys are stored in lower case, since header names ignore case; lookups must use lower
        // case too. Of a repeated header the last value stays.
        t->response.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
    // Any other count would make libcurl abort the transfer.
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    active(t);
    const size_t len = size * n;
    // Streaming: the bytes go to the consumer and are not kept, so max_body_bytes does not apply
    // and the body returned by perform stays empty.
    if (t->request->on_data) {
        if (t->response.reason.empty()) t->response.reason = reason_phrase(t->response.status);
        try {
            if (!t->request->on_data(t->response, std::string_view(data, len))) {
                t->cancelled = true;
                // A count other than `len` makes libcurl stop with a write error.
                return 0;
            }
        } catch (const std::exception& e) {
            // The exception must not travel through libcurl's C code, so its text is kept and
            // throw_failure throws it again as an HttpError.
            t->callback_error = e.what();
            return 0;
        }
        return len;
    }
    // Checked before appending, so the stored body does not pass the limit; exactly max_body_bytes
    // is still accepted.
    if (t->response.body.size() + len > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(data, len);
    return len;
}

// Replaces libcurl's creation of sockets. The test is made on the very address about to be
// connected, not on the host's name, so it does not depend on a separate name lookup.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    const std::string ip = platform::ip_address_bytes(&address->addr, address->addrlen);
    if (is_local_address(ip)) {
        t->refused_address = platform::ip_address_text(ip);
        return CURL_SOCKET_BAD;  // libcurl tries the next address, else fails the connection
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Sorts libcurl's codes for callers: `unreachable` gathers failures of name, connection,
// certificate and broken exchange, as well as unusable URLs.
HttpError::Kind classify(CURLcode code, CURL* curl) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::Kind::unreachable;
        case CURLE_OPERATION_TIMEDOUT: {
            // Silence before the connection stands is "unreachable"; after it, a slow server.
            curl_off_t connect_us = 0;
            // Stays 0 until the TCP connection stands. Time-outs of run_transfer are reported
            // before classify is asked, so this one is libcurl's connection time-out; a TLS
            // handshake that hangs has a connect time already and counts as `timeout`.
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
            return connect_us == 0 ? HttpError::Kind::unreachable : HttpError::Kind::timeout;
        }
        default:
            return HttpError::Kind::other;
    }
}

// Which limit of run_transfer ended the transfer; `none` means that libcurl ended it itself.
enum class Expiry { none, idle, total, deadline };

// Runs the transfer to its end or to a time-out of ours: libcurl's own low-speed limit
// averages both directions over a window, so a request with a body waited longer than its
// time-out, and a server sending a byte now and then was never stopped at all.
CURLcode run_transfer(CURL* c, Transfer& t, std::chrono::seconds idle, std::chrono::seconds total,
                      Expiry& expiry) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) throw HttpError(HttpError::Kind::other, "No se pudo iniciar el cliente HTTP");
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, c) != CURLM_OK)
        throw HttpError(HttpError::Kind::other, "No se pudo iniciar el cliente HTTP");
    // Declared after `multi` and so destroyed before it: the easy handle leaves the multi handle
    // before that is cleaned up, on the throwing paths too.
    struct Detach {
        CURLM* m;
        CURL* c;
        ~Detach() { curl_multi_remove_handle(m, c); }
    } detach{m, c};

    const auto start = Clock::now();
    t.last_activity = start;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) throw HttpError(HttpError::Kind::other, curl_multi_strerror(mc));
        if (running == 0) {
            int left = 0;
            // With a multi handle the result of the transfer comes as a message, not as the return
            // value of curl_multi_perform.
            while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
            return CURLE_OK;
        }
        const auto now = Clock::now();
        // The earliest limit wins. With idle 10 s and total 40 s, a last byte at second 12 ends
        // the wait at 22, one at second 35 ends it at 40.
        auto deadline = std::min(start + total, t.request->deadline);
        if (t.connected) deadline = std::min(deadline, t.last_activity + idle);
        if (now >= deadline) {
            // When several limits have passed, the request's own deadline is named first, then the
            // total, so that the message tells the outermost one.
            expiry = now >= t.request->deadline ? Expiry::deadline
                     : now >= start + total     ? Expiry::total
                                                : Expiry::idle;
            return CURLE_OPERATION_TIMEDOUT;
        }
        // libcurl's own timers (connection time-out, retries of name resolution) wake it
        // sooner; a second at most keeps the progress callback regular.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast cuts fractions off, so 0.4 ms would become 0 and the loop would spin; the + 1
        // rounds up. 2.7 ms waits 3, 2500 ms waits 1000.
        const int wait_ms = static_cast<int>(std::clamp<long long>(wait.count() + 1, 1, 1000));
        const CURLMcode pc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
        if (pc != CURLM_OK) throw HttpError(HttpError::Kind::other, curl_multi_strerror(pc));
    }
}

}  // namespace

// Stands in for the phrase when the reply brought none. A status not listed gives an empty text.
std::string reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

HeaderList header_list(const Request& request) {
    HeaderList headers;
    auto add = [&](const char* h) {
        // Returns the head of the list, or null on failure; the old list is then untouched and
        // still freed by `headers`.
        curl_slist* next = curl_slist_append(headers.get(), h);
        if (!next) throw HttpError(HttpError::Kind::other, "Sin memoria para las cabeceras");
        // Without the release, reset would free the old list, which is the one `next` now heads.
        headers.release();
        headers.reset(next);
    };
    for (const auto& h : request.headers) add(h.c_str());
    // Without this libcurl waits for "100 Continue" on large bodies.
    if (request.body && !request.headers.empty()) add("Expect:");
    return headers;
}

void set_callbacks(CURL* c, Transfer& t) {
    // The waits for data and the whole request are timed by run_transfer.
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // libcurl leaves the progress callback off by default, and without it bytes sent would not
    // count as activity.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (t.request->refuse_local_addresses) {
        // Every socket of the transfer passes here before it connects: each address a name
        // resolves to, each one tried side by side, each redirect's.
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    }
}

void set_method_and_body(CURL* c, const Request& request) {
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // NOBODY instead of a custom "HEAD", with which libcurl would wait for a body that does
        // not come.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // Changes only the word sent; whether a body goes with it is decided below.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // The explicit size lets the body contain zero bytes, which libcurl would otherwise take
        // as its end.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        // libcurl does not copy this data: the request must stay alive and unchanged until the
        // transfer is over, as it does within perform.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST" || request.method == "PUT") {
        // An explicit empty body makes libcurl send "Content-Length: 0", which some servers insist
        // on for these methods.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
}

// libcurl keeps the pointers to errbuf, the header list and `t`, so all three must outlive the
// transfer; perform holds them.
void configure(CURL* c, const Request& request, Transfer& t, char* errbuf, curl_slist* headers) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which does not go with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // PEER checks the certificate's chain, HOST with 2 that it was issued for this host; both are
    // needed.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Restricts redirects as well, so that a reply cannot lead on to another scheme such as file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // One redirect more fails the transfer, which classify turns into `other`.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    set_callbacks(c, t);
    set_method_and_body(c, request);
}

// The failure of a finished transfer as the error callers see; the message names the request.
[[noreturn]] void throw_failure(CURL* c, CURLcode code, const Transfer& t, const char* errbuf,
                                Expiry expiry, long idle_seconds, long total_seconds) {
    const Request& request = *t.request;
    const std::string where = " (" + request.method + " " + request.url + ")";
    // The time-outs come first, because libcurl knows nothing of them and errbuf would say nothing
    // about them.
    if (expiry == Expiry::idle)
        throw HttpError(HttpError::Kind::timeout, "Tiempo de espera agotado: ningún dato en " +
                                                      std::to_string(idle_seconds) + " s" + where);
    if (expiry == Expiry::total)
        throw HttpError(HttpError::Kind::timeout,
                        "Tiempo de espera agotado: la petición no terminó en " +
                            std::to_string(total_seconds) + " s" + where);
    if (expiry == Expiry::deadline)
        throw HttpError(
            HttpError::Kind::timeout,
            "Tiempo de espera agotado: la petición no terminó en el plazo que tenía" + where);
    // Both conditions are needed: a name may have had another address that did connect, and a
    // later failure then has nothing to do with the refused one.
    if (!t.refused_address.empty() && code == CURLE_COULDNT_CONNECT)
        throw HttpError(HttpError::Kind::other, "Dirección no permitida: " + t.refused_address +
                                                    " es de este equipo o de su red local (" +
                                                    REFUSED_ADDRESS_KEYWORD + ")" + where);
    if (t.too_large)
        throw HttpError(HttpError::Kind::other, "Respuesta demasiado grande (más de " +
                                                    std::to_string(request.max_body_bytes) +
                                                    " bytes)" + where);
    // Passed on without the request's name, as the text is the consumer's own.
    if (!t.callback_error.empty()) throw HttpError(HttpError::Kind::other, t.callback_error);
    if (t.cancelled) throw HttpError(HttpError::Kind::other, "Transferencia interrumpida" + where);
    // errbuf holds the more precise text when libcurl wrote one; otherwise the general text of the
    // code is used.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    throw HttpError(classify(code, c), text + where);
}

}  // namespace

// An HTTP error status such as 404 is a normal return here; callers must look at status
// themselves. HttpError means that no complete reply was obtained.
Response perform(const Request& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpError(HttpError::Kind::other, "No se pudo iniciar el cliente HTTP");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.request = &request;
    const HeaderList headers = header_list(request);
    configure(c, request, t, errbuf, headers.get());

    // At least one second, so that a 0 does not expire at once. Without a total of its own the
    // request gets four times that: 30 s idle allows 120 s in all.
    const long idle_seconds = std::max(request.timeout_seconds, 1L);
    const long total_seconds = request.total_seconds > 0 ? request.total_seconds : 4 * idle_seconds;
    Expiry expiry = Expiry::none;
    const CURLcode code = run_transfer(c, t, std::chrono::seconds(idle_seconds),
                                       std::chrono::seconds(total_seconds), expiry);
    // libcurl's value is the status of the last reply, after any redirects, and 0 if none came.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (t.response.reason.empty()) t.response.reason = reason_phrase(t.response.status);
    if (code != CURLE_OK || expiry != Expiry::none)
        throw_failure(c, code, t, errbuf, expiry, idle_seconds, total_seconds);
    return t.response;
}

// Expects the raw bytes in network order, 4 or 16 of them; any other length is not local.
// Loopback, link-local and unspecified addresses count, private ranges do not.
bool is_local_address(std::string_view ip) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(ip[i]); };
    if (ip.size() == 4) {
        const bool unspecified = at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == 0;
        return at(0) == 127 || (at(0) == 169 && at(1) == 254) || unspecified;
    }
    if (ip.size() != 16) return false;
    const std::string_view first_ten = ip.substr(0, 10);
    // The explicit length is needed because a literal of zeros would otherwise end at its first
    // byte.
    if (first_ten == std::string_view("\0\0\0\0\0\0\0\0\0\0", 10)) {
        // An IPv4 address in IPv6 form is judged by its last four bytes, so it gets the same
        // answer as the plain one.
        if (at(10) == 0xff && at(11) == 0xff) return is_local_address(ip.substr(12));  // mapped
        const bool zeros = ip.substr(10, 5) == std::string_view("\0\0\0\0\0", 5);
        if (zeros && (at(15) == 0 || at(15) == 1)) return true;  // :: and ::1
    }
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    return at(0) == 0xfe && (at(1) & 0xc0) == 0x80;  // fe80::/10
}

// Takes the host out with libcurl's own parser, so that it is the host perform would contact. A
// URL that cannot be parsed is not loopback.
bool is_loopback_url(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return false;
    // Copied first, since the host belongs to libcurl and must be given back with curl_free.
    std::string name = lower(host);
    curl_free(host);
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    // libcurl leaves the brackets around an IPv6 host; they go before the text is read as an
    // address.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    std::string ip = platform::ip_address_from_text(name);
    // An IPv4 address in IPv6 form is cut to its last four bytes for the IPv4 test below.
    if (ip.size() == 16 && ip.starts_with(std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)))
        ip = ip.substr(12);
    // The whole 127 block is loopback in IPv4, while IPv6 has the single address ::1, compared in
    // the last line.
    if (ip.size() == 4) return static_cast<unsigned char>(ip[0]) == 127;
    return ip == std::string(15, '\0') + '\1';
}

}  // namespace net

// The front of the setup service: reads one request whole within its limits, so that the
// HTTP library behind it only ever parses a complete, bounded request.
#include "modules/setup_wizard/setup_wizard_guard.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <vector>

namespace setup_wizard::internal {
namespace {

const char* const BAD_REQUEST = "Solicitud inválida.";
const char* const BAD_LENGTH = "La longitud de la solicitud (Content-Length) no es válida.";
const char* const TOO_SLOW = "La solicitud tardó demasiado en llegar.";
const char* const TOO_LARGE = "La solicitud es demasiado grande.";
const char* const HEADERS_TOO_LARGE = "Los encabezados de la solicitud son demasiado grandes.";
const char* const UNKNOWN_CODING = "La codificación de la solicitud no está admitida.";

// The longest chunk-size line (size, extensions) taken in a chunked body.
constexpr size_t MAX_CHUNK_LINE = 1024;

GuardedRequest refused(int status, const char* text) {
    return {status, text, {}};
}

// Changes ASCII letters alone, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Buffers what the client sends and hands it out as lines or counted bytes. Bytes before `pos_`
// are used up; those after it wait for the next call, so a body that arrived together with the
// head is not lost.
class Input {
  public:
    // Keeps a reference to `receive`, which must therefore outlive this object.
    explicit Input(const std::function<long(char*, size_t)>& receive) : receive_(receive) {}

    // 1: a line (its end removed) in `line`; 0: longer than `max_length`; -1: the client
    // stopped (ended() tells whether it closed or the time ran out).
    int line(std::string& line, size_t max_length) {
        for (;;) {
            const size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                // The length compared includes a "\r" before the line end, so a limit of 1 still
                // admits an empty line sent as "\r\n".
                if (nl - pos_ > max_length) return 0;
                size_t end = nl;
                // A line may end in "\r\n" or in "\n" alone.
                if (end > pos_ && buf_[end - 1] == '\r') --end;
                line.assign(buf_, pos_, end - pos_);
                consumed_ += nl + 1 - pos_;
                pos_ = nl + 1;
                return 1;
            }
            // Checked before receiving more, so a line without an end cannot grow the buffer far:
            // at most one further chunk of 4096 bytes goes beyond the limit.
            if (buf_.size() - pos_ > max_length) return 0;
            if (!more()) return -1;
        }
    }

    // Appends exactly `n` bytes to `out`; false when the client stopped first.
    bool bytes(size_t n, std::string& out) {
        // Waits until all `n` bytes are buffered before appending, so `out` is unchanged on
        // failure. Callers check `n` against the body limit first, which bounds the buffer.
        while (buf_.size() - pos_ < n)
            if (!more()) return false;
        out.append(buf_, pos_, n);
        pos_ += n;
        consumed_ += n;
        return true;
    }

    // True when bytes past the last one taken have already arrived.
    bool buffered() const { return pos_ < buf_.size(); }
    // Counts bytes taken, line ends included, which lets the head be limited as a whole and not
    // just line by line.
    size_t consumed() const { return consumed_; }
    bool ended() const { return ended_; }

  private:
    bool more() {
        // The buffer is emptied once all of it is used; otherwise new bytes are added behind the
        // unread ones and `pos_` stays valid.
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        char chunk[4096];
        const long n = receive_(chunk, sizeof chunk);
        if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        // Zero means the client closed the connection; a negative result means time ran out or
        // reading failed.
        ended_ = n == 0;
        return false;
    }

    const std::function<long(char*, size_t)>& receive_;
    std::string buf_;
    size_t pos_ = 0;
    size_t consumed_ = 0;
    bool ended_ = false;
};

// A client that has closed gets status -1 with no text, as nobody is left to read an answer;
// otherwise the refusal is 408.
GuardedRequest stopped(const Input& in) {
    if (in.ended()) return {-1, {}, {}};
    return refused(408, TOO_SLOW);
}

// Demands exactly two single spaces with text between them. For "POST /x HTTP/1.1" they are at 4
// and 7, and the length of 16 equals 7 + 9: the second space plus the eight characters of the
// version.
bool valid_request_line(std::string_view line) {
    const size_t a = line.find(' ');
    if (a == std::string_view::npos || a == 0) return false;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos || b == a + 1 ||
        line.find(' ', b + 1) != std::string_view::npos)
        return false;
    for (char c : line.substr(0, a))
        if (c < 'A' || c > 'Z') return false;
    return line.substr(b + 1).substr(0, 7) == "HTTP/1." && line.size() == b + 9;
}

// A header's name is a token: no blanks, no separators the library would read otherwise.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    return true;
}

// Digits only, at most 19 (so it fits in 64 bits); -1 for anything else.
long long parse_length(std::string_view s) {
    if (s.empty() || s.size() > 19) return -1;
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A chunk size in hex, extensions after ";" ignored; -1 when unreadable, -2 when beyond 32 bits.
long long parse_chunk_size(std::string_view line) {
    // For "1A; x=1" the part before ";" is "1A", which gives 1 * 16 + 10 = 26.
    line = trim_blanks(line.substr(0, line.find(';')));
    if (line.empty()) return -1;
    // Eight hex digits reach at most 4294967295. Longer text is not computed, leading zeros
    // included: all hex digits means too large, anything else means malformed, and the two lead to
    // different refusals.
    if (line.size() > 8) {
        for (char c : line)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
        return -2;
    }
    long long n = 0;
    for (char c : line) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        n = n * 16 + d;
    }
    return n;
}

const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Error";
    }
}

// The framing headers, kept apart from the head the library gets.
struct Framing {
    // One entry for each comma-separated part of each Content-Length header, still as text.
    std::vector<std::string> lengths;
    // Several Transfer-Encoding headers are joined in order: "gzip" then "chunked" becomes
    // "gzip,chunked", which is not plain "chunked" and so is refused.
    std::string coding;
    bool has_coding = false;
    bool expects_continue = false;
};

using Failure = std::optional<GuardedRequest>;

// "5, 5" is one length said twice; each part must read the same.
void add_lengths(std::string_view value, std::vector<std::string>& lengths) {
    // Empty parts are kept on purpose of the later comparison: "5," yields "5" and "", which
    // differ, and an empty value yields one empty part that is no valid length.
    for (;;) {
        const size_t comma = value.find(',');
        lengths.emplace_back(trim_blanks(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// The request line and the headers up to the empty line that ends them.
Failure read_head(Input& in, const RequestLimits& limits, std::string& head, Framing& framing) {
    std::string line;
    // The request line; empty lines before it are skipped, as HTTP allows.
    do {
        const int got = in.line(line, limits.max_head_bytes);
        if (got < 0) return stopped(in);
        // The total covers skipped empty lines too, so a client cannot send them without end.
        if (got == 0 || in.consumed() > limits.max_head_bytes)
            return refused(431, HEADERS_TOO_LARGE);
    } while (line.empty());
    if (!valid_request_line(line)) return refused(400, BAD_REQUEST);
    // Lines are stored with "\r\n" whatever ending the client used.
    head = line + "\r\n";

    for (size_t count = 0;; ++count) {
        const int got = in.line(line, limits.max_head_bytes);
        if (got < 0) return stopped(in);
        if (got == 0 || in.consumed() > limits.max_head_bytes)
            return refused(431, HEADERS_TOO_LARGE);
        if (line.empty()) return std::nullopt;
        // Tested after the empty line, so exactly `max_headers` headers pass and the next one is
        // refused. Framing headers count as well.
        if (count == limits.max_headers) return refused(431, HEADERS_TOO_LARGE);
        const size_t colon = line.find(':');
        // A folded line (leading blank) is refused: readers disagree on what it continues.
        if (colon == std::string::npos || !valid_name(std::string_view(line).substr(0, colon)))
            return refused(400, BAD_REQUEST);
        const std::string name = lower(std::string_view(line).substr(0, colon));
        const std::string_view value = trim_blanks(std::string_view(line).substr(colon + 1));
        if (name == "content-length") {
            // Content-Length, Transfer-Encoding and Expect go to `framing` and stay out of `head`;
            // the library would otherwise see them beside the length written by read_request().
            add_lengths(value, framing.lengths);
        } else if (name == "transfer-encoding") {
            if (framing.has_coding) framing.coding += ",";
            framing.coding += lower(value);
            framing.has_coding = true;
        } else if (name == "expect") {
            framing.expects_continue = lower(value) == "100-continue";
        } else {
            head += line + "\r\n";
        }
    }
}

Failure read_chunked(Input& in, const RequestLimits& limits, const Framing& framing,
                     const std::function<void()>& send_continue, std::string& body) {
    // Both framings at once is how requests are smuggled past a reader: refused.
    if (!framing.lengths.empty()) return refused(400, BAD_REQUEST);
    if (framing.coding != "chunked") return refused(501, UNKNOWN_CODING);
    // If bytes are already buffered, the client has begun its body without waiting and needs no
    // go-ahead.
    if (framing.expects_continue && !in.buffered() && send_continue) send_continue();
    std::string line;
    for (;;) {
        const int got = in.line(line, MAX_CHUNK_LINE);
        if (got < 0) return stopped(in);
        if (got == 0) return refused(400, BAD_REQUEST);
        const long long size = parse_chunk_size(line);
        if (size == -1) return refused(400, BAD_REQUEST);
        // The -2 test stands first so that no negative size reaches the cast. The sum is checked
        // before the chunk is read: with 65000 bytes held and a limit of 65536, a chunk of 600 is
        // refused unread.
        if (size == -2 || body.size() + static_cast<size_t>(size) > limits.max_body_bytes)
            return refused(413, TOO_LARGE);
        // A chunk of size zero ends the body; the trailers follow.
        if (size == 0) break;
        if (!in.bytes(static_cast<size_t>(size), body)) return stopped(in);
        // The data must be followed directly by a line end. A limit of 1 leaves room for "\r" and
        // shows up a chunk longer than its stated size.
        const int end = in.line(line, 1);
        if (end < 0) return stopped(in);
        if (end == 0 || !line.empty()) return refused(400, BAD_REQUEST);
    }
    // Trailers are read and dropped, held to the head's limits.
    size_t trailer_bytes = 0;
    for (size_t count = 0;; ++count) {
        const int got = in.line(line, limits.max_head_bytes);
        if (got < 0) return stopped(in);
        // The added 2 stands for the line end that line() removed.
        trailer_bytes += line.size() + 2;
        if (got == 0 || trailer_bytes > limits.max_head_bytes || count > limits.max_headers)
            return refused(431, HEADERS_TOO_LARGE);
        if (line.empty()) return std::nullopt;
    }
}

Failure read_sized(Input& in, const RequestLimits& limits, const Framing& framing,
                   const std::function<void()>& send_continue, std::string& body) {
    const auto& lengths = framing.lengths;
    // The caller comes here with at least one length, so front() is valid.
    const long long length = parse_length(lengths.front());
    // Compared as text, so "5" and "05" are refused although they are the same number.
    for (const auto& l : lengths)
        if (l != lengths.front()) return refused(400, BAD_LENGTH);
    if (length < 0) return refused(400, BAD_LENGTH);
    if (static_cast<unsigned long long>(length) > limits.max_body_bytes)
        return refused(413, TOO_LARGE);
    // A length of zero has no body to wait for, so no go-ahead is sent.
    if (length > 0 && framing.expects_continue && !in.buffered() && send_continue) send_continue();
    if (!in.bytes(static_cast<size_t>(length), body)) return stopped(in);
    return std::nullopt;
}

}  // namespace

GuardedRequest read_request(const std::function<long(char*, size_t)>& receive,
                            const RequestLimits& limits, const std::function<void()>& send_continue,
                            const std::function<void()>& head_read) {
    Input in(receive);
    std::string head, body;
    Framing framing;
    // On a failed head neither `head_read` nor `send_continue` is called.
    if (Failure failed = read_head(in, limits, head, framing)) return *failed;
    if (head_read) head_read();
    Failure failed;
    // The coding is tested before the lengths, so a request with both reaches read_chunked(),
    // which refuses it.
    if (framing.has_coding)
        failed = read_chunked(in, limits, framing, send_continue, body);
    else if (!framing.lengths.empty())
        failed = read_sized(in, limits, framing, send_continue, body);
    // No framing at all: an empty body, whatever the method.
    if (failed) return *failed;

    GuardedRequest out;
    out.request = std::move(head);
    // The length is that of the decoded body: chunks of 3 and 4 bytes become "Content-Length: 7".
    // The blank line after it closes the head, which read_head() left open.
    out.request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.request += body;
    return out;
}

std::string refusal_response(int status, const std::string& text) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = text;
    // Broken UTF-8 in the text is replaced instead of making dump throw, and the length below
    // counts the bytes of this finished JSON.
    const std::string json = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json;
}

}  // namespace setup_wizard::internal

// The page and the control API a person (or a test) uses to look at the cloud and feed it
// jobs.
#include <fstream>
#include <iterator>
#include <string_view>

#include "cloud_impl.h"

namespace devcloud {

// Without extern, a const at namespace scope would be local to this file and could not be defined
// in another one.
extern const std::string_view PAGE_HTML;

namespace {

// Turns each three bytes into four characters of six bits and pads the rest with "=": "Man" gives
// "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // The sum stays on the left because size() - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep a byte above 127, as in UTF-8 text, from being sign-extended where char
        // is signed, which would set the higher bits of n.
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // The loop leaves zero, one or two bytes; with zero, neither branch runs and no padding is
    // added.
    if (i + 1 == bytes.size()) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1])
                                                                      << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Carries the text of a 400 answer from the helpers up to the handlers. It does not derive from
// std::exception, so it has to be caught by its own type.
struct BadInput {
    std::string message;
};

// A missing field passes, but an explicit null is refused. Checking here first matters because
// value() and get<std::string>() throw a library exception, not BadInput, on a field of another
// type.
void require_string(const json& body, const char* name) {
    if (body.contains(name) && !body[name].is_string())
        throw BadInput{std::string("\"") + name + "\" debe ser un texto"};
}

// The job record for POST /control/jobs, or BadInput.
json job_from_request(const json& body) {
    if (!body.is_object()) throw BadInput{"Se esperaba un objeto JSON"};
    for (const char* name :
         {"token", "printer", "content_type", "content", "text", "content_url", "title"})
        require_string(body, name);
    const std::string printer = body.value("printer", "");
    if (printer.empty()) throw BadInput{"Falta la impresora (\"printer\")"};

    // Each contains() counts as 0 or 1, so a body with both "text" and "content_url" gives 2 and
    // is refused, as is one with none. The branches below can then rely on exactly one source.
    const int sources =
        body.contains("content") + body.contains("text") + body.contains("content_url");
    if (sources != 1)
        throw BadInput{"Indica exactamente uno de \"content\", \"text\" o \"content_url\""};

    json job{{"printer", printer}};
    if (body.contains("title")) job["title"] = body["title"];
    if (body.contains("copies")) {
        const json& copies = body["copies"];
        // The type test comes first so that get() never runs on a string or null. A number written
        // as 2.0 is a float and is refused too.
        if (!copies.is_number_integer() || copies.get<int64_t>() < 1)
            throw BadInput{"\"copies\" debe ser un número entero mayor que 0"};
        job["copies"] = copies;
    }
    // A content type given by the caller wins; otherwise the branch of the source that was used
    // fills in its default.
    std::string content_type = body.value("content_type", "");
    if (body.contains("content_url")) {
        if (body["content_url"].get<std::string>().empty()) throw BadInput{"La URL está vacía"};
        job["content_url"] = body["content_url"];
        if (content_type.empty()) content_type = "pdf_url";
    } else if (body.contains("text")) {
        // Plain text is encoded here, while "content" below is passed on as it came, without a
        // check that it is base64.
        job["content"] = base64(body["text"].get<std::string>());
        if (content_type.empty()) content_type = "raw";
    } else {
        job["content"] = body["content"];
        if (content_type.empty()) content_type = "pdf_base64";
    }
    job["content_type"] = content_type;
    return job;
}

// The bytes of the file a control request names, or BadInput.
std::string read_named_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadInput{"No se puede leer el archivo '" + path + "'"};
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw BadInput{"Error al leer el archivo '" + path + "'"};
    return bytes;
}

}  // namespace

// POST /control/update {"version", "file", "checksum"}: publishes a new agent version without a
// restart. The cloud reads the file once and serves it itself under /files/; the checksum is
// announced as given, so a test can also publish a wrong one.
bool CloudServer::Impl::update_control(const httplib::Request& req, httplib::Response& res) {
    try {
        const json body = parse_body(req.body);
        if (!body.is_object()) throw BadInput{"Se esperaba un objeto JSON"};
        for (const char* name : {"version", "file", "checksum"}) {
            if (!body.contains(name)) throw BadInput{std::string("Falta \"") + name + "\""};
            require_string(body, name);
        }
        const std::string version = body["version"].get<std::string>();
        const std::string file = body["file"].get<std::string>();
        if (version.empty() || file.empty())
            throw BadInput{"\"version\" y \"file\" no pueden estar vacíos"};
        // The file is read before the lock is taken, so a slow disk does not hold up other threads
        // that need mu.
        std::string bytes = read_named_file(file);
        // The plain name is the key in files and only the URL carries the encoded form. Publishing
        // the same version again replaces its file.
        const std::string name = "agent-" + version;
        json reply{{"version", version},
                   {"download_url", base_url() + "/files/" + percent_encoded(name)},
                   {"checksum", body["checksum"]}};
        // The file and the reply that points to it change under one lock, so a thread holding mu
        // never sees the new version without its download.
        std::lock_guard lock(mu);
        files[name] =
            File{std::make_shared<const std::string>(std::move(bytes)), "application/octet-stream"};
        version_reply = reply;
        // Also ends an error status set earlier for the version reply.
        version_status = 200;
        reply_json(res, 200, reply);
    } catch (const BadInput& bad) {
        reply_json(res, 400, json{{"error", bad.message}});
    }
    return true;
}

// True means that res holds the answer, error answers included; false means that no route matched
// and res was left untouched.
bool CloudServer::Impl::control_route(const httplib::Request& req, httplib::Response& res) {
    // "/printers" is the portal address the agent's tray and setup page link to.
    if (req.method == "GET" && (req.path == "/" || req.path == "/printers")) {
        res.status = 200;
        res.set_content(PAGE_HTML.data(), PAGE_HTML.size(), "text/html; charset=utf-8");
        return true;
    }
    if (req.method == "GET" && req.path == "/control/state") {
        std::lock_guard lock(mu);
        reply_json(res, 200, state_locked());
        return true;
    }
    if (req.method == "POST" && req.path == "/control/update") return update_control(req, res);
    if (req.method == "POST" && req.path == "/control/jobs") {
        try {
            const json body = parse_body(req.body);
            json job = job_from_request(body);
            // Held from the agent lookup to the insertion, so the agent cannot change in between.
            // When BadInput is thrown, the lock is released before the catch block writes its
            // answer.
            std::lock_guard lock(mu);
            std::string token = body.value("token", "");
            // A missing or empty token selects the agent registered first, so a person can send a
            // job without knowing any token.
            if (token.empty()) {
                if (agents.empty()) throw BadInput{"No hay ningún agente registrado"};
                token = agents.front().token;
            } else if (!find_agent(token)) {
                throw BadInput{"Agente desconocido"};
            }
            const int64_t id = add_job_locked(token, std::move(job));
            reply_json(res, 200, json{{"id", id}});
        } catch (const BadInput& bad) {
            reply_json(res, 400, json{{"error", bad.message}});
        }
        return true;
    }
    return false;
}

}  // namespace devcloud

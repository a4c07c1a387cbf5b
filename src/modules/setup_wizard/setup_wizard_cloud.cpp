// The setup service's side of the cloud: reading the page's request, checking the log-in
// reply, and the printer sync with its fallback list.
#include "modules/setup_wizard/setup_wizard_cloud.h"

#include <utility>

#include "modules/api_client/api_client.h"
#include "modules/logger/logger.h"
#include "net/http.h"
#include "util/text.h"

namespace setup_wizard {
namespace {

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("setup_wizard");
    return l;
}

// Parameters and letter case do not matter: "Application/JSON; charset=utf-8" is cut at ";",
// trimmed and lowered to "application/json". Without a ";" the whole text is compared.
bool declared_json(const std::string& content_type) {
    const std::string media =
        util::utf8_to_lower(util::trim(content_type.substr(0, content_type.find(';'))));
    return media == "application/json";
}

ojson records_json(const std::vector<PrinterRecord>& printers) {
    ojson list = ojson::array();
    for (const auto& p : printers) list.push_back(p.to_json());
    return list;
}

}  // namespace

namespace internal {

// Starts from an empty object and replaces it when a declared JSON body parses. The shape is
// checked afterwards, so a body of [1] throws while a broken one yields three empty fields.
ConnectRequest read_connect_request(const std::string& content_type, const std::string& body) {
    nlohmann::json request = nlohmann::json::object();
    if (declared_json(content_type)) {
        // The last argument turns parse exceptions off; a failure comes back as a discarded value
        // instead.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded()) request = std::move(parsed);
    }
    if (!request.is_object())
        throw BadRequest("La solicitud debe ser un objeto JSON con email, password y agent_name.");
    // A member that is absent or null reads as an empty text; a number, list or other type is
    // refused with the member's name.
    auto text = [&](const char* name) -> std::string {
        const auto it = request.find(name);
        if (it == request.end() || it->is_null()) return {};
        if (!it->is_string())
            throw BadRequest(std::string("El campo ") + name + " debe ser texto.");
        return it->get<std::string>();
    };
    ConnectRequest r;
    r.email = util::trim(text("email"));
    // Not trimmed like the other two, since blanks at either end can belong to a password.
    r.password = text("password");
    r.agent_name = util::trim(text("agent_name"));
    return r;
}

std::string json_text(const ojson& j) {
    // With the default error handler, dump would throw on invalid UTF-8; this one puts a
    // replacement character in its place.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string required_text(const ojson& reply, const char* object, const char* member,
                          bool allow_empty) {
    const std::string what = std::string(object) + "." + member;
    // The tests run in this order because indexing a const JSON object with a key it lacks is
    // undefined behaviour.
    if (!reply.is_object() || !reply.contains(object) || !reply[object].is_object())
        throw IncompleteReply("la respuesta del servidor no incluye " + what);
    const ojson& o = reply[object];
    const auto it = o.find(member);
    if (it == o.end() || !it->is_string() ||
        (!allow_empty && it->get_ref<const std::string&>().empty()))
        throw IncompleteReply("la respuesta del servidor no incluye " + what);
    return it->get<std::string>();
}

// The result refers into `reply`, so it must not be used after `reply` is gone or changed.
const ojson& required_object(const ojson& reply, const char* name) {
    if (!reply.is_object() || !reply.contains(name) || !reply[name].is_object())
        throw IncompleteReply(std::string("la respuesta del servidor no incluye ") + name);
    return reply[name];
}

// An empty or non-text member is passed over: {"message": "", "error": "x"} gives "x". A reply
// with neither, at status 502, gives "Error 502 del servidor".
std::string refusal_text(const ojson& reply, long status) {
    if (reply.is_object()) {
        for (const char* name : {"message", "error"}) {
            const auto it = reply.find(name);
            if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return it->get<std::string>();
        }
    }
    return "Error " + std::to_string(status) + " del servidor";
}

// Has three normal outcomes: `json` false for an unreadable body, `refusal` set for another status
// than 200, or the four settings filled in.
LoginReply read_login_reply(long status, const std::string& body) {
    LoginReply out;
    out.reply = api_client::parse_reply<ojson>(body);
    if (out.reply.is_discarded()) {
        // A discarded value is not JSON and cannot be written out as such; null can.
        out.reply = nullptr;
        return out;
    }
    out.json = true;
    if (status != 200) {
        out.refusal = refusal_text(out.reply, status);
        return out;
    }
    // All four are read before anything is written: a reply lacking one writes nothing.
    out.token = required_text(out.reply, "agent", "token", /*allow_empty=*/false);
    // From here an empty text is accepted, but the member must still exist and be a string. The
    // token alone must have content.
    out.agent_name = required_text(out.reply, "agent", "name");
    out.api_key = required_text(out.reply, "account", "api_key");
    out.account_name = required_text(out.reply, "account", "name");
    return out;
}

ojson fallback_printers(const std::vector<PrinterRecord>& printers) {
    ojson list = ojson::array();
    for (const auto& p : printers) {
        ojson entry = ojson::object();
        entry["id"] = "?";
        entry["name"] = p.name;
        entry["system_name"] = p.system_name;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace internal

ojson _sync_printers_setup(const std::string& api_url, const std::string& token,
                           const std::vector<PrinterRecord>& printers) {
    // With no printers there is nothing to register, so the cloud is not called.
    if (printers.empty()) return ojson::array();
    try {
        const net::Response res = api_client::setup_sync_printers(api_url, token, printers);
        if (res.status != 200) return internal::fallback_printers(printers);
        const ojson body = api_client::parse_reply<ojson>(res.body);
        // Thrown to reach the handler below, so an unusable 200 reply is logged and answered with
        // the fallback list.
        if (body.is_discarded() || !body.is_object())
            throw std::runtime_error("la respuesta (HTTP 200) no es un objeto JSON");
        // The cloud's list is passed on as it came, without a check of its type. When it is
        // missing, the sync still counts as done and the local records are returned in full.
        if (const auto it = body.find("printers"); it != body.end()) return *it;
        return records_json(printers);
    } catch (const std::exception& e) {
        // The token is masked because the exception's text goes to the log and might contain it.
        log()->warn("No se pudo sincronizar impresoras durante setup: {}",
                    util::mask_secret(e.what(), token));
        return internal::fallback_printers(printers);
    }
}

}  // namespace setup_wizard

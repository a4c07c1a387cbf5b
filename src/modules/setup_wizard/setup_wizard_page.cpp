// The setup page's text: markers, escaping, the done page and the page policy.
#include "modules/setup_wizard/setup_wizard_page.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/system.h"
#include "util/html.h"
#include "util/text.h"

namespace setup_wizard {
namespace {

// Each marker has its own escaping in _page_text(), so it must stand in the template where that
// fits: the first two in HTML, the last one in a script.
constexpr const char* MARKER_HOSTNAME = "__HOSTNAME__";
constexpr const char* MARKER_OS = "__OS__";
constexpr const char* MARKER_API_URL = "__API_URL__";

// A JSON string is a JavaScript string literal; with "<" escaped it cannot end the script
// element ("</script>") or open a comment ("<!--") either.
std::string js_string_literal(std::string_view s) {
    // The dump brings its own double quotes, so the template must not put the marker between
    // quotes.
    const std::string json = nlohmann::json(util::sanitize_utf8(s))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

}  // namespace

const char* const DONE_PAGE =
    "<script>window.close();</script><p>Listo. Puedes cerrar esta ventana.</p>";

const std::string_view CONFIGURED_PAGE =
    "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Orvantis Print Agent — Configuración</title>\n</head>\n<body>\n"
    "<h1>El agente ya está configurado</h1>\n"
    "<p>Puedes cerrar esta ventana. Para configurarlo de nuevo, reinicia el agente.</p>\n"
    "</body>\n</html>\n";

const char* const PAGE_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

ComputerIdentity _computer_identity() {
    return {platform::host_name(), platform::system_name() + " " + platform::os_release()};
}

std::string _page_text(std::string_view page_template, const ComputerIdentity& identity,
                       const std::string& api_url) {
    // The values are escaped here, before insertion, and go into the page unchanged.
    const std::pair<std::string_view, std::string> markers[] = {
        {MARKER_HOSTNAME, util::html_escape(identity.host_name)},
        {MARKER_OS, util::html_escape(identity.os)},
        {MARKER_API_URL, js_string_literal(api_url)},
    };
    std::string out;
    out.reserve(page_template.size() + 256);
    size_t pos = 0;
    // One pass from left to right, taking the nearest marker each time. Inserted text is not
    // searched again, so a computer whose name is "__OS__" shows that name and not the system's.
    while (pos < page_template.size()) {
        size_t next = std::string_view::npos;
        const std::pair<std::string_view, std::string>* hit = nullptr;
        for (const auto& m : markers) {
            const size_t at = page_template.find(m.first, pos);
            // A marker that is not found gives npos, the largest value, which is not below `next`;
            // `hit` stays null when none is left.
            if (at < next) {
                next = at;
                hit = &m;
            }
        }
        if (!hit) break;
        out.append(page_template.substr(pos, next - pos));
        out += hit->second;
        pos = next + hit->first.size();
    }
    // Copies what follows the last marker, or the whole template when it has none.
    if (pos < page_template.size()) out.append(page_template.substr(pos));
    return out;
}

}  // namespace setup_wizard

// What the status page shows: its HTML, rendered on the agent with every outside text escaped,
// and the same facts as JSON.
#include <nlohmann/json.hpp>

#include <ctime>
#include <string>

#include "modules/tray_icon/status_page.h"
#include "modules/tray_icon/status_page_internal.h"
#include "platform/system.h"
#include "util/html.h"
#include "util/text.h"

namespace status_page {
namespace {

using util::html_escape;

// Inline style and script only; requests only to this service; never inside a frame.
const char* const STYLE = R"(
body{font-family:system-ui,sans-serif;margin:0;background:#f3f4f6;color:#111827}
header{background:#1a56db;color:#fff;padding:14px 20px}
header h1{margin:0;font-size:20px}
main{padding:16px 20px;max-width:1100px}
section{background:#fff;border-radius:8px;padding:12px 16px;margin-bottom:14px;
box-shadow:0 1px 2px rgba(0,0,0,.08)}
h2{font-size:16px;margin:4px 0 10px}
table{border-collapse:collapse;width:100%;font-size:14px}
th,td{text-align:left;padding:5px 8px;border-bottom:1px solid #e5e7eb;vertical-align:top}
.ok{color:#047857}.bad{color:#b91c1c}.wait{color:#92400e}
.err{white-space:pre-wrap;word-break:break-word}
button{background:#1a56db;color:#fff;border:0;border-radius:6px;padding:5px 10px;cursor:pointer}
#aviso{min-height:1.2em}
)";

// Every few seconds the page asks for itself again and swaps in the new content, so that a
// test-page button in use is not reset by a full reload.
const char* const SCRIPT = R"(
(function () {
  var token = document.querySelector('meta[name="agent-token"]').content;
  var notice = function (text, ok) {
    var n = document.getElementById("aviso");
    n.textContent = text;
    n.className = ok ? "ok" : "bad";
  };
  document.addEventListener("click", function (ev) {
    var b = ev.target.closest("button[data-printer]");
    if (!b) return;
    var printer = b.getAttribute("data-printer");
    fetch("/test-print", {method: "POST", headers: {"Content-Type": "application/json",
      "X-Agent-Token": token}, body: JSON.stringify({printer: printer})})
      .then(function (r) { return r.json().then(function (j) { return [r.ok, j]; }); })
      .then(function (p) {
        notice(p[0] ? "Página de prueba enviada a " + printer : "✗ " + (p[1].error || ""), p[0]);
        refresh();
      })
      .catch(function () { notice("✗ El agente no responde.", false); });
  });
  var refresh = function () {
    fetch("/", {cache: "no-store"}).then(function (r) { return r.text(); }).then(function (t) {
      var next = new DOMParser().parseFromString(t, "text/html").getElementById("contenido");
      if (next) document.getElementById("contenido").replaceWith(next);
    }).catch(function () {});
  };
  setInterval(refresh, 5000);
})();
)";

// Three states: no attempt yet, success and failure; the last two are followed by the local time
// of the attempt.
std::string outcome_cell(const std::optional<Outcome>& o) {
    if (!o) return "<span class=\"wait\">aún no</span>";
    return std::string(o->ok ? "<span class=\"ok\">✓ correcto</span>"
                             : "<span class=\"bad\">✗ falló</span>") +
           " · " + html_escape(internal::_time_text(o->at));
}

// The label is escaped here but the value goes in as it is, because some cells hold markup.
// Callers must escape any outside text in it first.
std::string row(const std::string& label, const std::string& value_html) {
    return "<tr><th>" + html_escape(label) + "</th><td>" + value_html + "</td></tr>\n";
}

// Plain values are escaped on the way into row(); outcome_cell() and the log link already are
// finished HTML and would show as tags if escaped again.
std::string agent_section(const Snapshot& s) {
    std::string h = "<section><h2>Agente</h2><table>\n";
    h += row("Nombre", html_escape(s.identity.agent_name));
    h += row("Versión", html_escape(s.identity.version));
    h += row("Estado", html_escape(s.status));
    h += row("API", html_escape(s.identity.api_url));
    h += row("Último heartbeat", outcome_cell(s.heartbeat));
    h += row("Última sincronización de impresoras", outcome_cell(s.printer_sync));
    h += row("Registro", "<a href=\"/log\" target=\"_blank\" rel=\"noopener\">agent.log</a>");
    return h + "</table></section>\n";
}

std::string printers_section(const Snapshot& s) {
    std::string h = "<section><h2>Impresoras</h2>\n";
    // With no printers the section is closed here, without a table, so the page never shows
    // headings over nothing.
    if (s.printers.empty()) return h + "<p>No hay impresoras sincronizadas.</p></section>\n";
    h += "<table><tr><th>Nombre</th><th>Nombre en el sistema</th><th>Conexión</th><th></th></tr>\n";
    // The button carries system_name, not the display name, because that is what /test-print looks
    // up. The browser undoes the escaping when the script reads the attribute, so the name comes
    // back unchanged, quotes and ampersands included.
    for (const auto& p : s.printers) {
        h += "<tr><td>" + html_escape(p.name) + "</td><td>" + html_escape(p.system_name) +
             "</td><td>" + html_escape(p.connection_type) + "</td><td><button data-printer=\"" +
             html_escape(p.system_name) + "\">Imprimir página de prueba</button></td></tr>\n";
    }
    return h + "</table></section>\n";
}

std::string job_row(const job_history::Entry& e) {
    // Any outcome other than printed or failed takes the "wait" colour, so a job still under way
    // is not shown as an error.
    const char* css = e.outcome == job_history::Outcome::printed  ? "ok"
                      : e.outcome == job_history::Outcome::failed ? "bad"
                                                                  : "wait";
    // A test page shows "prueba" in place of its number, which keeps it from being taken for a job
    // of the API.
    std::string h = "<tr><td>" + (e.test_page ? std::string("prueba") : std::to_string(e.id));
    h += "</td><td>" + html_escape(e.printer) + "</td><td>" + html_escape(e.title) + "</td><td>";
    h += html_escape(e.content_type) + "</td><td>" + std::to_string(e.copies) + "</td><td>";
    h += std::to_string(e.attempts) + "</td><td class=\"" + css + "\">" +
         job_history::outcome_text(e.outcome) + "</td><td class=\"err\">" + html_escape(e.error);
    // The end time stays blank until the job has finished; the optional is read only when it holds
    // a value.
    h += "</td><td>" + html_escape(internal::_time_text(e.started)) + "</td><td>" +
         (e.finished ? html_escape(internal::_time_text(*e.finished)) : "") + "</td></tr>\n";
    return h;
}

std::string jobs_section(const Snapshot& s) {
    std::string h = "<section><h2>Últimos trabajos de esta sesión</h2>\n";
    if (s.jobs.empty()) return h + "<p>Todavía no hay trabajos.</p></section>\n";
    h += "<table><tr><th>Job</th><th>Impresora</th><th>Título</th><th>Tipo</th><th>Copias</th>"
         "<th>Intentos</th><th>Resultado</th><th>Error</th><th>Inicio</th><th>Fin</th></tr>\n";
    for (const auto& e : s.jobs) h += job_row(e);
    return h + "</table></section>\n";
}

// Gives an empty string when nothing was recorded, so "at" is a string in both cases.
std::string time_json(const std::optional<Outcome>& o) {
    return o ? internal::_time_text(o->at) : "";
}

}  // namespace

namespace internal {

std::string _time_text(std::chrono::system_clock::time_point t) {
    const std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(t));
    // The text is two-digit day and month, four-digit year and the time, 19 characters plus the
    // terminator, so 32 bytes leave room. The hour is the computer's local time, with no zone
    // given.
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    return buf;
}

std::string _render(const Snapshot& s, const std::string& token) {
    // The script reads the token from the meta tag and sends it back as X-Agent-Token. The notice
    // "aviso" stands outside "contenido", so the five-second refresh, which replaces just the
    // latter, does not wipe a message about a test print.
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"agent-token\" content=\"" +
        html_escape(token) + "\">\n<title>Orvantis Print Agent — Estado</title>\n<style>" + STYLE +
        "</style>\n</head>\n<body>\n<header><h1>Orvantis Print Agent — Estado</h1></header>\n"
        "<main><p id=\"aviso\" role=\"status\"></p>\n<div id=\"contenido\">\n";
    // These three sections are what each refresh swaps in. Keep them inside "contenido": anything
    // placed outside stays as it was when the page was first loaded.
    h += agent_section(s) + printers_section(s) + jobs_section(s);
    // STYLE and SCRIPT go in unescaped because they are constants of this program; escaping would
    // break them.
    return h + "</div></main>\n<script>" + SCRIPT + "</script>\n</body>\n</html>\n";
}

std::string _json(const Snapshot& s) {
    using nlohmann::ordered_json;
    // The ordered variant keeps the keys in the order they are added here; the plain json type
    // would sort them by name.
    ordered_json j = ordered_json::object();
    j["agent_name"] = s.identity.agent_name;
    j["version"] = s.identity.version;
    j["status"] = s.status;
    j["api_url"] = s.identity.api_url;
    // "ok" is false both before the first attempt and after a failure; "at" tells them apart,
    // being empty in the first case and a time in the second.
    j["heartbeat"] = {{"ok", s.heartbeat && s.heartbeat->ok}, {"at", time_json(s.heartbeat)}};
    j["printer_sync"] = {{"ok", s.printer_sync && s.printer_sync->ok},
                         {"at", time_json(s.printer_sync)}};
    // Made an array before the loop, so that an empty list comes out as [] and not as null. The
    // same goes for "jobs".
    j["printers"] = ordered_json::array();
    for (const auto& p : s.printers) j["printers"].push_back(p.to_json());
    j["jobs"] = ordered_json::array();
    for (const auto& e : s.jobs) {
        // The braces of key and value pairs build one object per job. Here a test page keeps its
        // numeric id and is marked by "test_page", and an unfinished job has "finished" as an
        // empty string.
        j["jobs"].push_back({{"id", e.id},
                             {"test_page", e.test_page},
                             {"printer", e.printer},
                             {"title", e.title},
                             {"content_type", e.content_type},
                             {"copies", e.copies},
                             {"attempts", e.attempts},
                             {"outcome", job_history::outcome_text(e.outcome)},
                             {"error", e.error},
                             {"started", _time_text(e.started)},
                             {"finished", e.finished ? _time_text(*e.finished) : ""}});
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace internal

}  // namespace status_page

// Dispatch of one job by content type, the download of URL documents, the temporary PDF file,
// the copy loops, and the raw and file routes through the spooler or lp.
#include "modules/print_engine/print_engine.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "modules/logger/logger.h"
#include "modules/print_engine/print_engine_windows.h"
#include "net/http.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/spooler.h"
#include "platform/system.h"
#include "util/text.h"

namespace print_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Documents are held whole in memory; a download past this size fails rather than exhaust
// the memory of a till computer. Receipts are kilobytes, office documents a few megabytes.
constexpr size_t MAX_DOCUMENT_BYTES = size_t{256} << 20;
constexpr long DOWNLOAD_TIMEOUT_SECONDS = 30;
// However the server spaces its bytes, a document download holds its printer no longer; a
// caller's `release_by` (the job's bound on its printer) ends it sooner.
constexpr long DOWNLOAD_TOTAL_SECONDS = 300;
constexpr auto RAW_COPY_TIMEOUT = 30s;
constexpr auto FILE_COPY_TIMEOUT = 60s;
constexpr auto RELEASE_TIMEOUT = 30s;
constexpr const char* USER_AGENT = "OrvantisAgent/1.0";

bool is_windows() {
    return platform::system_name() == "Windows";
}

// A document URL may carry the agent token; no text of ours shows it.
std::string masked(std::string_view text) {
    return util::mask_secret(text, platform::get_env("ORVANTIS_AGENT_TOKEN").value_or(""));
}

fs::path path_from_utf8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

// Where the temporary PDF folder is: a folder that must already be safe, and the levels below
// it that are this user's alone. Under LOCALAPPDATA (Windows) or the user's own folder of the
// temporary directory: never a folder that other users share, since whoever can change it can
// swap the document printed.
struct TempPdfPlace {
    fs::path base;
    std::vector<std::string> levels;
    bool shared_base = false;  // the system's temporary directory, which every user writes into
    fs::path dir() const {
        fs::path d = base;
        for (const auto& level : levels) d /= path_from_utf8(level);
        return d;
    }
};

const std::vector<std::string> TEMP_PDF_LEVELS = {"Orvantis", "PrintAgent", "tmp"};

// A private folder of this run's own, once the user's usual one proved taken by someone else.
std::mutex _fallback_lock;
std::optional<fs::path> _fallback_base;

TempPdfPlace temp_pdf_place() {
    const auto local = platform::get_env("LOCALAPPDATA");
    if (local && !local->empty()) return {path_from_utf8(*local), TEMP_PDF_LEVELS};
    {
        std::lock_guard lock(_fallback_lock);
        if (_fallback_base) return {*_fallback_base, TEMP_PDF_LEVELS};
    }
    const fs::path own = platform::user_temp_directory();
    std::vector<std::string> levels = {util::path_utf8(own.filename())};
    levels.insert(levels.end(), TEMP_PDF_LEVELS.begin(), TEMP_PDF_LEVELS.end());
    return {own.parent_path(), levels, true};
}

fs::path temp_pdf_dir() {
    return temp_pdf_place().dir();
}

// Another user took the name of our folder (a shared /tmp): rather than fail every PDF job,
// a fresh folder made for this run alone, told once.
TempPdfPlace fall_back_to_fresh_folder(const TempPdfPlace& taken, const std::exception& why) {
    std::lock_guard lock(_fallback_lock);
    if (!_fallback_base) {
        _fallback_base = platform::make_fresh_private_directory(platform::temp_directory(),
                                                                taken.levels.front() + "-");
        log()->warn("{}; los PDF temporales van a una carpeta nueva y propia: {}", why.what(),
                    util::path_utf8(*_fallback_base));
    }
    return {*_fallback_base, TEMP_PDF_LEVELS};
}

// "job-{pid}-": a file left by an agent that was killed is told from one that another agent of
// the same user is printing right now.
std::string temp_pdf_prefix() {
    return "job-" + std::to_string(platform::current_process_id()) + "-";
}

bool is_random_part(std::string_view s) {
    return s.size() == 12 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// Earlier versions named their files "job-{random}.pdf"; one that old is no job in progress.
constexpr auto UNNAMED_LEFTOVER_AGE = std::chrono::hours(1);

// Whether `name` is a temporary PDF this agent, or an earlier run of it, made and no running
// agent still uses.
bool is_leftover(std::string_view name, const fs::path& path) {
    if (!name.starts_with("job-") || name.size() < 4 + 12 + 4 ||
        name.substr(name.size() - 4) != ".pdf")
        return false;
    std::string_view middle = name.substr(4, name.size() - 8);
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos) {
        if (!is_random_part(middle)) return false;
        std::error_code ec;
        const auto written = fs::last_write_time(path, ec);
        return !ec && fs::file_time_type::clock::now() - written > UNNAMED_LEFTOVER_AGE;
    }
    const std::string_view digits = middle.substr(0, dash);
    long pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        digits.front() == '-' || !is_random_part(middle.substr(dash + 1)))
        return false;
    return pid == platform::current_process_id() || !platform::process_running(pid);
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// A job's URL is the cloud's text: it must not turn the agent into a probe of the computer's
// own services and its network neighbours.
std::atomic<bool> _refuse_local_documents{false};

std::string _download_url(const std::string& url, Deadline release_by) {
    log()->debug("Descargando: {}", masked(url));
    net::Request request;
    request.url = url;
    request.headers = {std::string("User-Agent: ") + USER_AGENT};
    request.timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
    request.total_seconds = DOWNLOAD_TOTAL_SECONDS;
    request.deadline = release_by;
    request.follow_redirects = true;
    request.max_body_bytes = MAX_DOCUMENT_BYTES;
    request.refuse_local_addresses = _refuse_local_documents.load();
    net::Response response;
    try {
        response = net::perform(request);
    } catch (const net::HttpError& e) {
        throw net::HttpError(e.kind(), masked(e.what()));
    }
    if (response.status < 200 || response.status > 299)
        throw PrintError(util::trim("Descarga fallida: HTTP " + std::to_string(response.status) +
                                    " " + util::sanitize_utf8(response.reason)));
    log()->debug("Descargado: {} bytes", response.body.size());
    return std::move(response.body);
}

// The temporary PDF file, written whole, held open in its held folder: lp and the Windows
// route get this very file, and no name of it is looked up again by anyone who could swap it.
platform::HeldFile _create_temp_pdf(const std::string& data) {
    TempPdfPlace place = temp_pdf_place();
    std::optional<platform::HeldFile> file;
    try {
        file.emplace(
            platform::HeldFile::create(place.base, place.levels, temp_pdf_prefix(), ".pdf"));
    } catch (const platform::FolderTaken& e) {
        if (!place.shared_base) throw;  // nobody else can have made it: a fault to fix
        place = fall_back_to_fresh_folder(place, e);
        file.emplace(
            platform::HeldFile::create(place.base, place.levels, temp_pdf_prefix(), ".pdf"));
    }
    file->write(data);
    return std::move(*file);
}

// Each copy goes to CUPS held (`-H hold`) and is released once the caller has recorded its
// job: a kill between the hand-over and that record leaves a held job that never prints,
// instead of a copy that prints again after the restart.
std::vector<std::string> lp_command(const std::string& printer_name,
                                    std::initializer_list<std::string> options, bool hold) {
    std::vector<std::string> cmd = {"lp", "-d", printer_name};
    cmd.insert(cmd.end(), options);
    if (hold) cmd.insert(cmd.end(), {"-H", "hold"});
    cmd.push_back("-");
    return cmd;
}

// Printers whose CUPS policy refuses us the release of our own held jobs: their copies go
// unheld for the rest of the run, since a copy printed twice after a kill at the wrong moment
// is better than none printed at all.
std::mutex _unheld_lock;
std::set<std::string>& _unheld = *new std::set<std::string>;  // never destroyed

// A queue's policy covers its instances ("Caja/dos"), and held jobs are named after the queue.
std::string queue_of(const std::string& printer_name) {
    return printer_name.substr(0, printer_name.find('/'));
}

bool holds_on(const std::string& printer_name) {
    std::lock_guard lock(_unheld_lock);
    return !_unheld.contains(queue_of(printer_name));
}

bool is_refusal(std::string_view err) {
    const std::string lower = util::utf8_to_lower(err);
    for (const char* word : {"forbidden", "unauthorized", "not authorized", "not allowed"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The printer's name in a held job's name ("Caja_1-123").
std::string printer_of(const std::string& held_job) {
    return held_job.substr(0, held_job.rfind('-'));
}

std::string lp_error_text(const platform::RunResult& result) {
    return util::trim(util::sanitize_utf8(result.err));
}

std::optional<std::string> job_named_after(const std::string& queue, const std::string& out) {
    const std::string prefix = queue + "-";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        const size_t digits = at + prefix.size();
        size_t end = digits;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
        if (end > digits) return out.substr(at, end - at);
    }
    return std::nullopt;
}

// The job lp made, as it names it in "request id is Caja_1-123 (1 file(s))" in whatever
// language: the printer's name as given (without an instance's "/name"), a dash and a number.
std::string held_job_of(const std::string& printer_name, const std::string& out) {
    if (auto job = job_named_after(printer_name, out)) return *job;
    if (printer_name.find('/') != std::string::npos)
        if (auto job = job_named_after(queue_of(printer_name), out)) return *job;
    throw PrintError("lp no dijo qué trabajo creó: " +
                     util::utf8_prefix(util::trim(util::sanitize_utf8(out)), 200));
}

// Returns the job when the copy went in held (lp's line then must name it), else nothing.
std::string _run(const std::vector<std::string>& cmd, platform::HeldFile& document, bool hold) {
    log()->debug("$ {}", joined(cmd));
    const auto result = platform::run(cmd, document, FILE_COPY_TIMEOUT);
    if (result.exit_code != 0)
        throw PrintError("Comando falló (" + std::to_string(result.exit_code) +
                         "): " + lp_error_text(result));
    return hold ? held_job_of(cmd.at(2), result.out) : std::string();
}

// The document on lp's standard input, titled with the file's name as lp titles a file.
// Returns its job when it went in held.
std::string _linux_print_file(const std::string& printer_name, platform::HeldFile& document,
                              bool hold) {
    return _run(lp_command(printer_name, {"-t", document.name()}, hold), document, hold);
}

// macOS prints through the same CUPS lp.
std::string _macos_print_file(const std::string& printer_name, platform::HeldFile& document,
                              bool hold) {
    return _linux_print_file(printer_name, document, hold);
}

// One copy through lp (`submit` hands it over, held or not, and names its job): held until the
// caller has recorded it, then released; unheld where CUPS refuses us the release.
void hand_over(const std::string& printer_name, const std::function<std::string(bool hold)>& submit,
               const CopyEvents& events) {
    if (holds_on(printer_name)) {
        const std::string job = submit(true);
        if (events.held) events.held(job);
        if (release_held_copy(job)) {
            if (events.handed) events.handed();
            return;
        }
        if (events.held) events.held("");  // cancelled: no copy is held any more
    }
    submit(false);
    if (events.handed) events.handed();
}

void _print_pdf_bytes(const std::string& printer_name, const std::string& data, int copies,
                      const CopyEvents& events) {
    platform::HeldFile file = _create_temp_pdf(data);  // removed when it goes, on every path

    if (data.compare(0, 4, "%PDF") != 0)
        throw PrintError("El contenido no es un PDF válido (primeros bytes: " +
                         util::hex_lower(std::string_view(data).substr(0, 8)) + ")");

    const std::string system = platform::system_name();
    // On Windows the pages are rendered once for all copies, from the file held open.
    if (system == "Windows")
        return _windows_print_pdf(printer_name, file.path(), copies, events.handed);
    const auto submit = [&](bool hold) {
        return system == "Darwin" ? _macos_print_file(printer_name, file, hold)
                                  : _linux_print_file(printer_name, file, hold);
    };
    for (int copy = 0; copy < copies; ++copy) hand_over(printer_name, submit, events);
}

void _windows_raw(const std::string& printer_name, const std::string& data) {
    auto printer = spooler()->open(printer_name);  // closed when it goes, on every path
    platform::write_raw_document(*printer, SPOOL_DOCUMENT_NAME, "RAW", data);
}

// One raw copy; returns its job when it went in held.
std::string _unix_raw(const std::string& printer_name, const std::string& data, bool hold) {
    const auto result =
        platform::run(lp_command(printer_name, {"-o", "raw"}, hold), data, RAW_COPY_TIMEOUT);
    if (result.exit_code != 0) throw PrintError("lp error: " + util::sanitize_utf8(result.err));
    return hold ? held_job_of(printer_name, result.out) : std::string();
}

void _print_raw(const std::string& printer_name, const std::string& data, int copies,
                const CopyEvents& events) {
    const bool windows = is_windows();
    for (int copy = 0; copy < copies; ++copy) {
        if (!windows) {
            hand_over(
                printer_name, [&](bool hold) { return _unix_raw(printer_name, data, hold); },
                events);
            continue;
        }
        _windows_raw(printer_name, data);
        if (events.handed) events.handed();
    }
}

// A NUL would cut the name short on its way to lp or the spooler, and the job would print on
// whatever queue the rest names; bytes that are not UTF-8 cannot become a Windows name. No
// printer has such a name, so the text says so: another attempt would fail the same way.
void check_printer_name(const std::string& name) {
    if (const size_t nul = name.find('\0'); nul != std::string::npos)
        throw PrintError("Nombre de impresora no válido: contiene un carácter nulo tras '" +
                         util::sanitize_utf8(util::utf8_prefix(name.substr(0, nul), 100)) +
                         "' (impresora no encontrada)");
    if (!util::is_valid_utf8(name))
        throw PrintError("Nombre de impresora no válido: no es texto UTF-8 (" +
                         util::sanitize_utf8(util::utf8_prefix(name, 100)) +
                         ") (impresora no encontrada)");
}

bool absent(const std::optional<std::string>& s) {
    return !s || s->empty();
}

}  // namespace

void refuse_local_documents(bool refuse) {
    _refuse_local_documents = refuse;
}

// lp's own words in English, whatever the user's language, so that the answers that mean "past
// holding" and "not allowed" can be told from a scheduler that cannot be reached.
bool release_held_copy(const std::string& held_job) {
    const platform::EnvironmentChanges english = {{"LC_ALL", "C"}};
    const std::vector<std::string> cmd = {"lp", "-i", held_job, "-H", "resume"};
    log()->debug("$ {}", joined(cmd));
    const auto result = platform::run(cmd, "", RELEASE_TIMEOUT, english);
    if (result.exit_code == 0) return true;
    const std::string err = lp_error_text(result);
    if (err.find("is finished") != std::string::npos ||
        err.find("does not exist") != std::string::npos) {
        log()->info("El trabajo {} ya no estaba retenido en CUPS: {}", held_job, err);
        return true;
    }
    if (!is_refusal(err))
        throw PrintError("No se pudo liberar el trabajo retenido " + held_job + ": " + err);
    const std::string printer = printer_of(held_job);
    {
        std::lock_guard lock(_unheld_lock);
        _unheld.insert(printer);
    }
    const auto cancelled = platform::run({"cancel", held_job}, "", RELEASE_TIMEOUT, english);
    log()->warn(
        "CUPS no deja liberar el trabajo retenido {} ({}); {}, y las copias de '{}' se envían "
        "sin retener: un corte justo tras entregar una copia puede imprimirla dos veces",
        held_job, err,
        cancelled.exit_code == 0 ? "se cancela"
                                 : "no se pudo cancelar (" + lp_error_text(cancelled) + ")",
        printer);
    return false;
}

size_t remove_leftover_temp_files() {
    const fs::path dir = temp_pdf_dir();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return 0;
    platform::check_private_directory(dir);  // a folder that is not ours is left alone
    size_t removed = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!fs::is_regular_file(it->symlink_status(entry_ec))) continue;
        if (!is_leftover(util::path_utf8(it->path().filename()), it->path())) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

void print_job(const std::string& printer_name, const std::string& content_type, int copies,
               const std::optional<std::string>& content_url,
               const std::optional<std::string>& raw_bytes, const CopyEvents& events,
               Deadline release_by) {
    check_printer_name(printer_name);
    log()->info("Imprimiendo en '{}' — tipo={}, copias={}", printer_name, content_type, copies);
    if (content_type == "pdf_url") {
        if (absent(content_url)) throw PrintError("content_url requerido para tipo pdf_url");
        _print_pdf_bytes(printer_name, _download_url(*content_url, release_by), copies, events);
    } else if (content_type == "pdf_base64") {
        if (absent(raw_bytes)) throw PrintError("raw_bytes requerido para tipo pdf_base64");
        _print_pdf_bytes(printer_name, *raw_bytes, copies, events);
    } else if (content_type == "raw" || content_type == "escpos") {
        if (absent(raw_bytes)) throw PrintError("raw_bytes requerido para tipo raw/escpos");
        _print_raw(printer_name, *raw_bytes, copies, events);
    } else {
        throw PrintError("Tipo de contenido no soportado: " + content_type);
    }
}

}  // namespace print_engine

#include "modules/auto_updater/auto_updater.h"
#include "modules/auto_updater/auto_updater_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "modules/api_client/api_client.h"
#include "modules/auto_updater/auto_updater_program.h"
#include "modules/logger/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "util/exit.h"
#include "util/text.h"

namespace auto_updater {
namespace {

using nlohmann::json;

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("auto_updater");
    return l;
}

util::SeamSlot<std::optional<Installation>> g_installation;

Installation installation() {
    const auto set = g_installation.get();
    return set ? *set : build_installation();
}

// A member of the version reply as text: missing or null is empty, a string is itself, any
// other value its JSON text (which never passes for a version, URL or digest).
std::string text_of(const json& reply, const char* name) {
    const auto it = reply.find(name);
    if (it == reply.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool is_empty(const json& reply, const char* name) {
    const auto it = reply.find(name);
    return it == reply.end() || it->is_null() ||
           (it->is_string() && it->get_ref<const std::string&>().empty());
}

// One version part as its digits without leading zeros, so that parts of any length compare
// exactly; nullopt when the part is not a decimal whole number.
std::optional<std::string> number_part(std::string_view part) {
    if (part.empty()) return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    const size_t first = std::min(part.find_first_not_of('0'), part.size() - 1);
    return std::string(part.substr(first));
}

std::vector<std::string> version_sequence(const json& version) {
    static const std::vector<std::string> zero{"0", "0", "0"};
    if (!version.is_string()) return zero;
    const std::string& text = version.get_ref<const std::string&>();
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const auto part = number_part(std::string_view(text).substr(start, dot - start));
        if (!part) return zero;
        parts.push_back(*part);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool number_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Digits only; a value beyond 64 bits saturates (it only scales the progress lines).
std::optional<uint64_t> whole_number(std::string_view text) {
    const std::string t = util::trim(text);
    if (t.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            value = std::numeric_limits<uint64_t>::max();
        else
            value = value * 10 + digit;
    }
    return value;
}

// count × 100 ÷ total in integer division, without overflowing for any count.
uint64_t percent(uint64_t count, uint64_t total) {
    if (count <= std::numeric_limits<uint64_t>::max() / 100) return count * 100 / total;
    return static_cast<uint64_t>(static_cast<long double>(count) * 100 / total);
}

// The body as it arrives, gathered into pieces of exactly PIECE_BYTES (libcurl hands over
// smaller ones) so that the progress lines fall on the byte counts they are computed for.
class Receiver {
  public:
    explicit Receiver(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // A download that is not handed on is never left behind.
    ~Receiver() { discard(); }

    // The file is made only once a usable reply has come, so a refused download leaves nothing.
    void begin(const net::Response& head) {
        if (file_) return;
        if (head.status >= 400) throw refused(head);
        if (const auto it = head.headers.find("content-length"); it != head.headers.end()) {
            const auto n = whole_number(it->second);
            if (!n) throw std::runtime_error("Content-Length no válido: '" + it->second + "'");
            total_ = *n;
        }
        platform::check_safe_directory(dir_);  // nobody else may swap the file before it is run
        // The platform's default permissions, as any new file gets: it becomes the executable.
        file_.emplace(platform::ExclusiveFile::create(dir_, internal::DOWNLOAD_PREFIX,
                                                      SYSTEM() == "Windows" ? ".exe" : "",
                                                      platform::FileAccess::default_permissions));
        buffer_.reserve(internal::PIECE_BYTES);
    }

    void take(std::string_view data) {
        while (!data.empty()) {
            const size_t n = std::min(data.size(), internal::PIECE_BYTES - buffer_.size());
            buffer_.append(data.data(), n);
            data.remove_prefix(n);
            if (buffer_.size() == internal::PIECE_BYTES) piece();
        }
    }

    // The last, shorter piece; then the file is closed.
    void finish() {
        if (!buffer_.empty()) piece();
        file_->close();
    }

    // The verified file, which the caller owns from now on.
    std::filesystem::path release() {
        auto p = file_->path();
        file_.reset();
        return p;
    }

    // For a reply found refused only once its body had come, or a download that failed.
    void discard() {
        if (!file_) return;
        const auto p = file_->path();
        file_.reset();
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }

    static std::runtime_error refused(const net::Response& res) {
        return std::runtime_error("La descarga respondió " + std::to_string(res.status) +
                                  (res.reason.empty() ? "" : " " + res.reason));
    }

    const std::filesystem::path& path() const { return file_->path(); }
    uint64_t count() const { return count_; }
    std::string digest() { return util::hex_lower(sha_.finish()); }

  private:
    void piece() {
        file_->write(buffer_);
        sha_.update(buffer_);
        count_ += buffer_.size();
        buffer_.clear();
        if (total_ != 0 && count_ % internal::PROGRESS_EVERY < internal::PIECE_BYTES)
            log()->info("Descarga: {}% ({}KB)", percent(count_, total_), count_ / 1024);
    }

    std::filesystem::path dir_;
    std::optional<platform::ExclusiveFile> file_;
    std::string buffer_;
    platform::Sha256 sha_;
    uint64_t total_ = 0;
    uint64_t count_ = 0;
};

std::filesystem::path current_executable(const Installation& inst) {
    return inst.executable.empty() ? platform::executable_path() : inst.executable;
}

// The first bytes of a file, as many as the program check reads; empty when it cannot be read.
std::string read_head(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(internal::PROGRAM_HEAD_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

// A second name for the running program (a copy where the file system has no hard links).
void keep_copy(const std::filesystem::path& exe, const std::filesystem::path& kept) {
    std::error_code ec;
    std::filesystem::remove(kept, ec);
    std::filesystem::create_hard_link(exe, kept, ec);
    if (!ec) return;
    std::filesystem::copy_file(exe, kept, ec);
    if (ec)
        throw std::runtime_error("No se pudo guardar la versión actual en '" +
                                 util::path_utf8(kept) + "': " + ec.message());
}

// Puts the kept program back in place after the new one failed to start; says what happened.
std::string restore(const std::filesystem::path& kept, const std::filesystem::path& exe) {
    try {
        platform::rename_over(kept, exe);
        return "se restauró la versión anterior";
    } catch (const std::exception& e) {
        return std::string("no se pudo restaurar la versión anterior: ") + e.what();
    }
}

// Removes this user's downloads in `dir` that never became the program.
size_t remove_downloads_in(const std::filesystem::path& dir) {
    size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = util::path_utf8(it->path().filename());
        if (name.rfind(internal::DOWNLOAD_PREFIX, 0) != 0) continue;
        std::error_code rm;
        if (it->is_regular_file(rm) && std::filesystem::remove(it->path(), rm)) ++removed;
    }
    return removed;
}

}  // namespace

Installation build_installation() {
    return Installation{ORVANTIS_PACKAGED != 0, {}};
}

void set_installation(Installation value) {
    g_installation.exchange(std::move(value));
}

ScopedInstallationForTesting::ScopedInstallationForTesting(Installation installation)
    : ScopedSeam(g_installation, std::move(installation)) {}

namespace internal {

json _fetch_version_info(const std::string& api_url) {
    const net::Response res = api_client::fetch_version(api_url, ARCH);
    if (res.status >= 400)
        throw std::runtime_error("respondió " + std::to_string(res.status) +
                                 (res.reason.empty() ? "" : " " + res.reason));
    json reply = api_client::parse_reply(res.body);
    if (reply.is_discarded()) throw std::runtime_error("la respuesta no es JSON");
    return reply;
}

bool _is_newer(const json& latest, const json& current) {
    const auto a = version_sequence(latest);
    const auto b = version_sequence(current);
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), number_less);
}

std::filesystem::path _download(const std::string& url, const std::string& expected_checksum) {
    log()->info("Descargando desde: {}", util::sanitize_utf8(url));
    // libcurl would guess a scheme for a bare name; only an explicit HTTP(S) URL is fetched.
    const std::string scheme = util::utf8_to_lower(url.substr(0, url.find(':') + 1));
    if (scheme != "http:" && scheme != "https:")
        throw std::runtime_error("URL de descarga no válida (se espera http o https): " +
                                 util::sanitize_utf8(url));
    Receiver rx(_download_directory());
    const net::Response res =
        api_client::download(url, [&rx](const net::Response& head, std::string_view data) {
            rx.begin(head);
            rx.take(data);
            return true;
        });
    if (res.status >= 400) throw Receiver::refused(res);
    rx.begin(res);  // an empty body hands nothing over
    rx.finish();

    const std::string digest = rx.digest();
    const std::string digest16 = digest.substr(0, 16);
    log()->info("Descargado: {}KB  SHA256={}...", rx.count() / 1024, digest16);
    if (digest != expected_checksum)
        throw std::runtime_error(
            "Checksum inválido: esperado=" + util::utf8_prefix(expected_checksum, 16) +
            "... obtenido=" + digest16 + "...");
    return rx.release();
}

std::filesystem::path _download_directory() {
    const Installation inst = installation();
    if (!inst.packaged || SYSTEM() == "Windows") return platform::temp_directory();
    return current_executable(inst).parent_path();
}

std::filesystem::path _kept_executable(const std::filesystem::path& current_exe) {
    auto kept = current_exe;
    kept += KEPT_SUFFIX;
    return kept;
}

void _apply_update(const std::filesystem::path& new_exe, const std::string& version) {
    const Installation inst = installation();
    if (!inst.packaged) {
        log()->info(
            "Auto-update (dev): nuevo ejecutable en {}. En producción se reemplazaría "
            "automáticamente.",
            util::path_utf8(new_exe));
        return;
    }
    const auto current_exe = current_executable(inst);
    if (SYSTEM() == "Windows") {
        _apply_windows(new_exe, current_exe);
    } else {
        try {
            _check_program(new_exe, version);
            _apply_unix(new_exe, current_exe);
        } catch (...) {
            // A download that did not become the program is never left behind.
            std::error_code ec;
            std::filesystem::remove(new_exe, ec);
            throw;
        }
    }
    util::exit_process(0);
}

void _check_program(const std::filesystem::path& new_exe, const std::string& version) {
    const auto self = platform::executable_path();
    const std::string own = read_head(self);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(new_exe, ec);
    if (ec) throw std::runtime_error("No se pudo leer la descarga: " + ec.message());
    if (const auto what = _program_mismatch(own, read_head(new_exe), size))
        throw std::runtime_error("La descarga no es un programa para este sistema (" +
                                 _program_kind(own, own.size()) + "): es " + *what);
    platform::add_owner_execute(new_exe);
    _probe_program(new_exe, version);
}

void _probe_program(const std::filesystem::path& new_exe, const std::string& version) {
    const std::string seconds = std::to_string(PROBE_TIMEOUT.count() / 1000);
    platform::RunResult r;
    try {
        r = platform::run({util::path_utf8(new_exe), PROBE_ARGUMENT}, "", PROBE_TIMEOUT);
    } catch (const platform::ProgramTimedOut&) {
        throw std::runtime_error("La nueva versión no arranca: no respondió a " +
                                 std::string(PROBE_ARGUMENT) + " en " + seconds + " s");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("La nueva versión no arranca: ") + e.what());
    }
    if (r.exit_code != 0) {
        const std::string err = util::trim(r.err.substr(0, r.err.find('\n')));
        throw std::runtime_error("La nueva versión no arranca (código " +
                                 std::to_string(r.exit_code) + ")" +
                                 (err.empty() ? "" : ": " + util::sanitize_utf8(err)));
    }
    const std::string said = util::trim(r.out);
    if (said != version)
        throw std::runtime_error("La nueva versión dice ser '" +
                                 util::sanitize_utf8(util::utf8_prefix(said, 40)) + "', no '" +
                                 util::sanitize_utf8(version) + "'");
}

void _apply_windows(const std::filesystem::path& new_exe, const std::filesystem::path&) {
    log()->info("Lanzando instalador silencioso — el agente se reiniciará solo...");
    platform::spawn_detached(
        {util::path_utf8(new_exe), "/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    util::exit_process(0);
}

void _apply_unix(const std::filesystem::path& new_exe, const std::filesystem::path& current_exe) {
    platform::add_owner_execute(new_exe);
    // The running program stays beside the new one until the new one has started, so at every
    // moment some program that starts lies at current_exe.
    const auto kept = _kept_executable(current_exe);
    keep_copy(current_exe, kept);
    try {
        platform::rename_over(new_exe, current_exe);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(kept, ec);
        throw;
    }
    log()->info("Actualizado {}. Reiniciando...", util::path_utf8(current_exe));
    // The image is replaced without running anything else: what the sinks hold goes out now.
    logger::flush_all();
    try {
        platform::replace_process_image(current_exe, platform::process_arguments());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "; " + restore(kept, current_exe));
    }
}

}  // namespace internal

void remove_update_leftovers() {
    const Installation inst = installation();
    if (!inst.packaged || SYSTEM() == "Windows") return;
    const auto exe = current_executable(inst);
    std::error_code ec;
    if (std::filesystem::remove(internal::_kept_executable(exe), ec))
        log()->info("Actualización completada: eliminada la versión anterior ({}{})",
                    util::path_utf8(exe.filename()), internal::KEPT_SUFFIX);
    size_t removed = 0;
    for (const auto& dir : {exe.parent_path(), platform::temp_directory()})
        removed += remove_downloads_in(dir);
    if (removed > 0)
        log()->info("Eliminadas {} descargas de actualización de una ejecución anterior", removed);
}

using namespace internal;

void check_and_update(const std::string& api_url, const std::string& current_version) {
    json info;
    try {
        info = _fetch_version_info(api_url);
    } catch (const std::exception& e) {
        log()->warn("Auto-update: no se pudo consultar versión → {}",
                    util::sanitize_utf8(e.what()));
        return;
    }
    if (!info.is_object()) throw std::runtime_error("la respuesta de versión no es un objeto JSON");

    if (is_empty(info, "version") || is_empty(info, "download_url")) {
        log()->debug("Auto-update: sin URL de descarga configurada en el servidor.");
        return;
    }
    if (!_is_newer(info["version"], current_version)) {
        log()->info("Auto-update: versión actual {} está al día.", current_version);
        return;
    }
    log()->info("Auto-update: nueva versión {} disponible. Descargando...",
                text_of(info, "version"));
    try {
        const auto path = _download(text_of(info, "download_url"), text_of(info, "checksum"));
        _apply_update(path, text_of(info, "version"));
    } catch (const std::exception& e) {
        log()->error("Auto-update falló: {}", util::sanitize_utf8(e.what()));
    }
}

}  // namespace auto_updater

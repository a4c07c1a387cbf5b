/*
 * Gives each named logger the same set of outputs: one console sink, one sink that remembers the
 * latest error and, after init(), one rotating file. A message goes from its logger to each sink
 * in turn, and each sink formats and writes it under its own mutex. The Registry holds the loggers
 * and the shared sinks behind a separate mutex. init() belongs before other threads log, since it
 * extends the sink lists of existing loggers and spdlog does not lock those. append_line() goes
 * past all of this and writes to the file directly.
 */
#include "modules/logger/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/exit.h"
#include "util/text.h"

namespace logger {
namespace {

// Trace is shown as DEBUG, and a level without a name of its own as INFO.
const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "INFO";
    }
}

const char* level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "\033[36m";
        case spdlog::level::info:
            return "\033[32m";
        case spdlog::level::warn:
            return "\033[33m";
        case spdlog::level::err:
            return "\033[31m";
        case spdlog::level::critical:
            return "\033[1;31m";
        default:
            return "";
    }
}

std::tm local_time(spdlog::log_clock::time_point tp) {
    return platform::local_time(spdlog::log_clock::to_time_t(tp));
}

std::string time_text(const std::tm& tm, const char* format) {
    char buf[32];
    // strftime returns 0 when the text does not fit, which gives an empty string; the longest
    // format used here needs 19 characters.
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Errors inside the log path are told on stderr at most once a second; they never reach the
// thread that logged.
void report_log_error(const std::string& message) {
    // Writes to stderr directly instead of through a logger, so a failing sink cannot call itself
    // again. The mutex guards `last`, as sinks and loggers on different threads may report at
    // once.
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point last{};
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) return;
    last = now;
    std::fprintf(stderr, "[logger] %s\n", message.c_str());
}

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit ConsoleSink(bool colour) : colour_(colour) {}

  protected:
    // base_sink calls this with its mutex held, and the line is built whole before the single
    // write, so lines from different threads do not mix.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string time = time_text(local_time(msg.time), "%H:%M:%S");
        std::string line;
        line.reserve(msg.payload.size() + 64);
        if (colour_) line += level_colour(msg.level);
        line += time;
        line += " [";
        line += level_name(msg.level);
        line += "]";
        if (colour_) line += "\033[0m";
        line += " ";
        // spdlog's views are not null-terminated, so the length goes with the pointer.
        line.append(msg.logger_name.data(), msg.logger_name.size());
        line += " — ";
        line += util::escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
        line += "\n";
        platform::write_text(platform::Stream::err, line);
    }
    void flush_() override { std::fflush(stderr); }

  private:
    bool colour_;
};

// agent.log rotated by size before a line would make it reach MAX_LOG_BYTES; backups are
// agent.log.1 (newest) to agent.log.3. Rotation happens only between whole lines.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFileSink(std::filesystem::path path, std::string line_end)
        : path_(std::move(path)), line_end_(std::move(line_end)) {
        open();
    }
    ~RotatingFileSink() override {
        if (file_) std::fclose(file_);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line =
            format_file_line(time_text(local_time(msg.time), "%Y-%m-%d %H:%M:%S"), msg.level,
                             std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                             std::string_view(msg.payload.data(), msg.payload.size())) +
            line_end_;
        // The line end is counted in. With 5242800 bytes in the file, a line of 80 reaches the
        // limit and rotates first, one of 79 does not. An empty file is not rotated, so a line
        // longer than the limit is still written, alone at the top of its file.
        if (size_ + line.size() >= MAX_LOG_BYTES && size_ > 0) rotate();
        // An earlier open may have failed; each new line tries again. If it fails once more the
        // line is missing from the file only, as the other sinks get it separately.
        if (!file_) open();
        if (!file_) return;
        write_line(line);
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

  private:
    // One line, whole or not at all. A failure (a full disk) is told on the console once, and
    // again only after a line got through in between; the caller goes on either way.
    void write_line(const std::string& line) {
        if (unbuffered_ != file_) {
            // Before any output on this stream: a line that fails must not linger in a buffer
            // and come out later, half or twice.
            std::setvbuf(file_, nullptr, _IONBF, 0);
            unbuffered_ = file_;
        }
        // A short write need not set errno; cleared here, a zero afterwards selects the general
        // text instead of a stale reason.
        errno = 0;
        const bool written = std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
                             std::fflush(file_) == 0;
        if (!written) {
            // Saved before the calls below can overwrite it.
            const int err = errno;
            std::clearerr(file_);
            // What part of the line got out is taken back, so the file holds whole lines only.
            std::error_code ec;
            // size_ still holds the length before this line, so cutting back to it removes just
            // the partial output. A path that is a device or a pipe has no length to cut and is
            // left alone.
            if (std::filesystem::is_regular_file(path_, ec))
                std::filesystem::resize_file(path_, size_, ec);
            if (!failing_) {
                failing_ = true;
                std::fprintf(stderr,
                             "[logger] No se pudo escribir en %s: %s. Los mensajes siguen solo en "
                             "la consola.\n",
                             util::path_utf8(path_).c_str(),
                             err ? std::strerror(err) : "error de escritura");
                std::fflush(stderr);
            }
            return;
        }
        // Counted only once the whole line is out; the cut after a failure and the rotation test
        // both rely on it.
        size_ += line.size();
        if (failing_) {
            failing_ = false;
            std::fprintf(stderr, "[logger] Se escribe de nuevo en %s.\n",
                         util::path_utf8(path_).c_str());
            std::fflush(stderr);
        }
    }

    void open() {
        file_ = platform::open_stdio_file(path_, "ab");
        if (!file_) {
            report_log_error("no se pudo abrir " + util::path_utf8(path_));
            return;
        }
        std::error_code ec;
        // An existing file is appended to, so the count starts from its present size and a restart
        // does not put off the rotation.
        const auto size = std::filesystem::file_size(path_, ec);
        size_ = ec ? 0 : static_cast<size_t>(size);
    }

    std::filesystem::path backup(int n) const {
        auto name = path_;
        name += "." + std::to_string(n);
        return name;
    }

    // Tries twice at most. The wait happens while the sink's mutex is held, so other threads
    // writing to this file wait with it.
    bool rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        if (ec) {
            // A virus scanner or an editor may hold the file for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::filesystem::rename(from, to, ec);
        }
        return !ec;
    }

    void rotate() {
        // Closed before the renames, because Windows normally refuses to rename a file that is
        // open.
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
            unbuffered_ = nullptr;  // the next stream may get the same address
        }
        std::error_code ec;
        std::filesystem::remove(backup(LOG_BACKUPS), ec);
        // Goes from the oldest down so that each target name is already free: with three backups,
        // .3 is removed, .2 becomes .3, .1 becomes .2, and then agent.log becomes .1.
        for (int n = LOG_BACKUPS - 1; n >= 1; --n) {
            if (std::filesystem::exists(backup(n), ec)) rename_with_retry(backup(n), backup(n + 1));
        }
        if (!rename_with_retry(path_, backup(1)))
            report_log_error("no se pudo rotar " + util::path_utf8(path_));
        // Opens in append mode: a new file after a successful rename, the same one when the rename
        // failed, so logging goes on either way.
        open();
    }

    std::filesystem::path path_;
    std::string line_end_;
    std::FILE* file_ = nullptr;
    // The stream already switched to unbuffered; differs from file_ until the first line on a new
    // stream.
    std::FILE* unbuffered_ = nullptr;
    // Bytes in the file as this sink counts them, line ends included.
    size_t size_ = 0;
    // True from a failed write until the next line that gets through, so that a full disk is told
    // once instead of per line.
    bool failing_ = false;
};

// The latest error's text: what the windowless program shows when its start fails.
class LastErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // The sink's own level filters out everything below ERROR, whatever level the loggers have.
    LastErrorSink() { set_level(spdlog::level::err); }
    std::string text() {
        // The same mutex base_sink holds around sink_it_, so the copy is never taken halfway
        // through a change.
        std::lock_guard lock(mutex_);
        return text_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.assign(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::string text_;
};

// The state all loggers share. The mutex guards every member except last_error, which is set at
// construction and not replaced, so last_error() reads it without the lock.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Logger> loggers;
    std::shared_ptr<LastErrorSink> last_error = std::make_shared<LastErrorSink>();
    std::shared_ptr<ConsoleSink> console;
    std::shared_ptr<RotatingFileSink> file;
    std::filesystem::path file_path;
    spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
    // A local static is initialised once even when several threads come first together, so there
    // is one Registry and the hook is set once.
    static auto* r = [] {
        auto* made = new Registry();      // never destroyed: threads may log until _Exit
        util::set_flush_hook(flush_all);  // exit_process flushes the logs first
        return made;
    }();
    return *r;
}

Logger make_logger(Registry& r, const std::string& name) {
    if (!r.console) r.console = std::make_shared<ConsoleSink>(platform::stderr_supports_colour());
    std::vector<spdlog::sink_ptr> sinks{r.console, r.last_error};
    // Before init() there is no file yet; init() adds it later to the loggers made until then.
    if (r.file) sinks.push_back(r.file);
    auto log = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    log->set_level(r.level);
    // Trace is the lowest level, so every line is flushed as it is logged and none waits in a
    // buffer if the process dies.
    log->flush_on(spdlog::level::trace);
    // spdlog catches what a sink or the formatting throws and passes the text here, which keeps
    // the failure away from the caller.
    log->set_error_handler([](const std::string& msg) { report_log_error(msg); });
    return log;
}

}  // namespace

spdlog::level::level_enum level_from_text(std::string_view text) {
    std::string upper(text);
    // The cast matters: toupper is undefined for a negative char, which bytes beyond ASCII can be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "DEBUG") return spdlog::level::debug;
    if (upper == "INFO") return spdlog::level::info;
    if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
    return spdlog::level::info;
}

// Shared by the file sink and append_line(), so both write the same form; each adds its own line
// end.
std::string format_file_line(std::string_view time, spdlog::level::level_enum level,
                             std::string_view logger_name, std::string_view message) {
    std::string line;
    // The fixed parts take at most 17 bytes: 2 for the opening bracket, 8 for CRITICAL, 2 after it
    // and 5 for the dash with its spaces in UTF-8. Escaping may lengthen the message, and the
    // string then simply grows.
    line.reserve(time.size() + logger_name.size() + message.size() + 20);
    line.append(time);
    line += " [";
    line += level_name(level);
    line += "] ";
    line.append(logger_name);
    line += " — ";
    // Text from outside (a job's title, a printer's name, a server's reply) cannot start a line
    // of its own or turn the rest of one around.
    line += util::escape_controls(message);
    return line;
}

void init(const std::filesystem::path& base_dir, spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto dir = base_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports no error for a folder that already exists, so the result is
    // checked separately.
    if (ec || !std::filesystem::is_directory(dir))
        throw std::runtime_error("No se pudo crear el directorio de logs " + util::path_utf8(dir) +
                                 ": " + (ec ? ec.message() : std::string("no es un directorio")));
    const auto path = dir / "agent.log";
    // The file sink itself does not throw when it cannot open its file, it only reports and
    // retries; this trial open turns the failure into an exception. The registry is changed only
    // after it, so a failed init() leaves the loggers as they were.
    if (std::FILE* probe = platform::open_stdio_file(path, "ab")) {
        std::fclose(probe);
    } else {
        throw std::runtime_error("No se pudo abrir el archivo de log " + util::path_utf8(path));
    }
    r.level = level;
    r.file_path = path;
    r.file = std::make_shared<RotatingFileSink>(path, platform::line_end());
    // Loggers made before init (there should be none) get the file too.
    for (auto& [name, log] : r.loggers) {
        // Every logger gets the same sink object, so one mutex and one size count cover the whole
        // file.
        log->sinks().push_back(r.file);
        log->set_level(level);
    }
}

// The lock covers both the search and the creation, so two threads asking for a new name get the
// same logger.
Logger get_logger(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto log = make_logger(r, name);
    r.loggers.emplace(name, log);
    return log;
}

// Stands outside the registry: no logger writes to it unless the caller attaches it.
std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path& path,
                                                    const std::string& line_end) {
    return std::make_shared<RotatingFileSink>(path, line_end);
}

// Empty until init() has succeeded.
std::filesystem::path log_file() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.file_path;
}

bool append_line(const std::filesystem::path& base_dir, spdlog::level::level_enum level,
                 std::string_view logger_name, std::string_view message) noexcept {
    try {
        const auto dir = base_dir / "logs";
        std::error_code ec;
        // The error is not looked at: without the folder the open below fails and gives false.
        std::filesystem::create_directories(dir, ec);
        // Shared with a running agent's own handle: one whole line, appended.
        std::FILE* f = platform::open_stdio_file(dir / "agent.log", "ab");
        if (!f) return false;
        const std::string line =
            format_file_line(time_text(local_time(spdlog::log_clock::now()), "%Y-%m-%d %H:%M:%S"),
                             level, logger_name, message) +
            "\n";
        const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
        // fclose stands first so the file is closed even after a short write. It also writes out
        // the buffer, so a full disk may show only here.
        return std::fclose(f) == 0 && written;
    } catch (...) {
        return false;
    }
}

std::string last_error() {
    return registry().last_error->text();
}

// Takes the registry's mutex, so it must not be called by code that already holds it.
void flush_all() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [name, log] : r.loggers) {
        // A failure in one logger must not keep the rest from being flushed.
        try {
            log->flush();
        } catch (...) {
        }
    }
}

}  // namespace logger

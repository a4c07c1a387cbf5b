#include "modules/printer_discovery/printer_discovery.h"
#include "modules/printer_discovery/printer_discovery_internal.h"

#include <array>
#include <chrono>
#include <utility>

#include "modules/logger/logger.h"
#include "platform/process.h"
#include "platform/spooler.h"
#include "platform/system.h"
#include "util/test_seam.h"
#include "util/text.h"

namespace printer_discovery {
namespace {

using namespace std::chrono_literals;

constexpr auto LPSTAT_TIMEOUT = 5s;
constexpr uint32_t PRINTER_STATUS_DELETING = 4;

// Printers that only make files or hand documents to other programs.
constexpr std::array<std::string_view, 8> VIRTUAL = {
    "adobe pdf",
    "cutepdf writer",
    "send to onenote",
    "onenote (desktop)",
    "microsoft print to pdf",
    "microsoft xps document writer",
    "fax",
    "onenote",
};

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("printer_discovery");
    return l;
}

util::SeamSlot<std::shared_ptr<platform::Spooler>> g_spooler;

std::shared_ptr<platform::Spooler> spooler() {
    auto s = g_spooler.get();
    return s ? s : platform::system_spooler();
}

bool is_virtual(const std::string& name) {
    const std::string lower = util::utf8_to_lower(name);
    for (auto v : VIRTUAL)
        if (lower == v) return true;
    return false;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

LocalPrinters _windows_printers() {
    std::vector<PrinterRecord> printers;
    try {
        auto sp = spooler();
        for (const auto& name : sp->enum_printers()) {
            if (is_virtual(name)) {
                log()->debug("Ignorando impresora virtual: {}", name);
                continue;
            }
            platform::SpoolerPrinterInfo info;
            try {
                info = sp->open(name)->info();  // the handle closes at the end of the statement
            } catch (const std::exception&) {
                log()->debug("No se pudo abrir impresora '{}' — omitida", name);
                continue;
            }
            if (info.status & PRINTER_STATUS_DELETING) {
                log()->debug("Ignorando impresora en eliminación: {}", name);
                continue;
            }
            const size_t backslash = name.rfind('\\');
            PrinterRecord r;
            r.system_name = name;
            r.name = backslash == std::string::npos ? name : name.substr(backslash + 1);
            r.connection_type = backslash == std::string::npos ? "usb" : "network";
            r.platform = "windows";
            r.driver = info.driver_name;
            printers.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        log()->error("Error detectando impresoras Windows: {}", e.what());
        return {{}, e.what()};
    }
    log()->info("Windows: {} impresoras activas encontradas", printers.size());
    return {std::move(printers), std::nullopt};
}

// Whether the CUPS scheduler answers, asked in the C locale so that the reply can be read.
bool scheduler_answers() {
    try {
        const auto r = platform::run({"lpstat", "-r"}, "", LPSTAT_TIMEOUT,
                                     {{"LC_ALL", "C"}, {"LANG", "C"}, {"CUPS_LANG", "C"}});
        return util::trim(r.out) == "scheduler is running";
    } catch (const std::exception&) {
        return false;
    }
}

// The lpstat route of macOS and Linux; `label` names the platform in the log lines.
LocalPrinters lpstat_printers(const std::string& platform, const char* label,
                              const char* not_found_warning) {
    LocalPrinters found;
    try {
        // Only standard output counts; lpstat also exits non-zero after listing queues.
        const auto result = platform::run({"lpstat", "-a"}, "", LPSTAT_TIMEOUT);
        found.printers = internal::records_from_lpstat(result.out, platform);
        // A failure with nothing listed is either a scheduler with no queues ("No destinations
        // added") or one that is not there; only the scheduler itself can tell them apart.
        const std::string why = util::trim(util::sanitize_utf8(result.err));
        if (found.printers.empty() && result.exit_code != 0 && !why.empty() && !scheduler_answers())
            found.unreachable = why;
    } catch (const platform::ProgramNotFound&) {
        log()->warn("{}", not_found_warning);
        return {};
    } catch (const platform::ProgramTimedOut& e) {
        // A scheduler that hangs is as unreachable as one that refuses: the same warning.
        log()->error("Error detectando impresoras {}: {}", label, e.what());
        log()->warn("CUPS no responde: {}", e.what());
        return {{}, e.what()};
    } catch (const std::exception& e) {
        log()->error("Error detectando impresoras {}: {}", label, e.what());
        return {{}, e.what()};
    }
    log()->info("{}: {} impresoras encontradas", label, found.printers.size());
    if (found.unreachable) log()->warn("CUPS no responde: {}", *found.unreachable);
    return found;
}

LocalPrinters _macos_printers() {
    return lpstat_printers("macos", "macOS", "lpstat no encontrado. ¿Está instalado CUPS?");
}

LocalPrinters _linux_printers() {
    return lpstat_printers("linux", "Linux",
                           "lpstat no encontrado. Instala CUPS: sudo apt install cups");
}

}  // namespace

namespace internal {

std::vector<PrinterRecord> records_from_lpstat(std::string_view output,
                                               const std::string& platform) {
    std::vector<PrinterRecord> printers;
    while (!output.empty()) {
        const size_t eol = output.find('\n');
        std::string_view line = output.substr(0, eol);
        output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);

        // lpstat writes why a queue rejects jobs on a line of its own that begins with a tab
        // ("\tRejecting Jobs"); its first word is no printer.
        if (!line.empty() && line.front() == '\t') continue;
        size_t start = 0;
        while (start < line.size() && is_blank(line[start])) ++start;
        if (start == line.size()) continue;
        size_t end = start;
        while (end < line.size() && !is_blank(line[end])) ++end;

        PrinterRecord r;
        // Records travel as JSON, which must be UTF-8.
        r.system_name = util::sanitize_utf8(line.substr(start, end - start));
        r.name = r.system_name;
        for (char& c : r.name)
            if (c == '_') c = ' ';
        r.connection_type =
            platform == "macos" && r.system_name.find(':') != std::string::npos ? "network" : "usb";
        r.platform = platform;
        printers.push_back(std::move(r));
    }
    return printers;
}

}  // namespace internal

ScopedSpoolerForTesting::ScopedSpoolerForTesting(std::shared_ptr<platform::Spooler> spooler)
    : ScopedSeam(g_spooler, std::move(spooler)) {}

LocalPrinters discover_local_printers() {
    try {
        const std::string system = platform::system_name();
        if (system == "Windows") return _windows_printers();
        if (system == "Darwin") return _macos_printers();
        return _linux_printers();
    } catch (const std::exception& e) {
        // Logging or memory failed; discovery still never throws.
        return {{}, e.what()};
    } catch (...) {
        return {{}, "error desconocido"};
    }
}

std::vector<PrinterRecord> get_local_printers() {
    return discover_local_printers().printers;
}

}  // namespace printer_discovery

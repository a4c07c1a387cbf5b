// What all routes of print_engine share: the logger, and the spooler and GDI seams every
// Windows route prints through (the raw route and the PDF route), one lock for both, each
// filled with the system's on first use.
#include <memory>
#include <mutex>
#include <utility>

#include "modules/print_engine/print_engine_windows.h"
#include "platform/gdi.h"
#include "platform/spooler.h"

namespace print_engine {
namespace {

std::mutex g_seams_mutex;
std::shared_ptr<platform::Spooler> g_spooler;
std::shared_ptr<platform::Gdi> g_gdi;

}  // namespace

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("print_engine");
    return l;
}

void set_spooler(std::shared_ptr<platform::Spooler> s) {
    std::lock_guard lock(g_seams_mutex);
    g_spooler = std::move(s);
}

std::shared_ptr<platform::Spooler> spooler() {
    std::lock_guard lock(g_seams_mutex);
    if (!g_spooler) g_spooler = platform::make_spooler();
    return g_spooler;
}

void set_gdi(std::shared_ptr<platform::Gdi> g) {
    std::lock_guard lock(g_seams_mutex);
    g_gdi = std::move(g);
}

std::shared_ptr<platform::Gdi> gdi() {
    std::lock_guard lock(g_seams_mutex);
    if (!g_gdi) g_gdi = platform::make_gdi();
    return g_gdi;
}

}  // namespace print_engine

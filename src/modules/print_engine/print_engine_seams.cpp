// What all routes of print_engine share: the logger, and the spooler and GDI every Windows
// route prints through (the raw route and the PDF route): the system's, or a test's.
#include <memory>
#include <utility>

#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "platform/gdi.h"
#include "platform/spooler.h"
#include "util/test_seam.h"

namespace print_engine {
namespace {

util::SeamSlot<SeamsForTesting> g_seams;

}  // namespace

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("print_engine");
    return l;
}

std::shared_ptr<platform::Spooler> spooler() {
    auto s = g_seams.get().spooler;
    return s ? s : platform::system_spooler();
}

std::shared_ptr<platform::Gdi> gdi() {
    auto g = g_seams.get().gdi;
    return g ? g : platform::system_gdi();
}

ScopedSeamsForTesting::ScopedSeamsForTesting(SeamsForTesting seams)
    : ScopedSeam(g_seams, std::move(seams)) {}

}  // namespace print_engine

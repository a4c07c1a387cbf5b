// The Windows route as the agents of other systems link it: the seams, and a PDF route that
// refuses. print_engine chooses the Windows route only on Windows, so these refusals are never
// reached there; leaving the real route (and the PDF renderer it pulls in) out keeps the
// program small. Tests that drive the Windows route here link the real one instead.
#include <memory>
#include <mutex>
#include <utility>

#include "modules/print_engine_windows.h"
#include "modules/print_error.h"
#include "platform/gdi.h"
#include "platform/spooler.h"

namespace print_engine {
namespace {

std::mutex g_seams_mutex;
std::shared_ptr<platform::Spooler> g_spooler;
std::shared_ptr<platform::Gdi> g_gdi;

}  // namespace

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

void _windows_print_pdf(const std::string& printer_name, const std::filesystem::path& path) {
    _windows_print_pdf_copies(printer_name, path, 1);
}

void _windows_print_pdf_copies(const std::string&, const std::filesystem::path&, int) {
    throw PrintError(
        "Este programa no imprime PDF por la ruta de Windows: no lleva el "
        "renderizador de páginas");
}

}  // namespace print_engine

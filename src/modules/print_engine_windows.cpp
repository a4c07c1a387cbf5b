// The Windows PDF route: probe the printer, render every page, then print the page images as
// ESC/POS raster data (POS printers) or through GDI (page printers).
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "modules/logger.h"
#include "modules/print_engine.h"
#include "modules/print_engine_escpos.h"
#include "modules/print_engine_raster.h"
#include "modules/print_engine_windows.h"
#include "platform/gdi.h"
#include "platform/spooler.h"
#include "util/text.h"

namespace print_engine {
namespace {

constexpr const char* SPOOL_DOCUMENT_NAME = "OrvantisJob";

logger::Logger& log() {
    static auto l = logger::get_logger("print_engine");
    return l;
}

// What the driver reports, or nothing when no device context can be created (not an error:
// such a printer takes the POS route and fails later in the spooler if it does not exist).
std::optional<raster::DeviceCaps> probe(const std::string& printer_name) {
    auto created = gdi()->create_dc(printer_name);
    if (!created.device) return std::nullopt;
    raster::DeviceCaps caps;
    caps.dpi_x = created.device->device_caps(platform::GDI_LOGPIXELSX);
    caps.dpi_y = created.device->device_caps(platform::GDI_LOGPIXELSY);
    caps.pw = created.device->device_caps(platform::GDI_HORZRES);
    caps.ph = created.device->device_caps(platform::GDI_VERTRES);
    return caps;  // the device context is deleted here, before any rendering
}

}  // namespace

void _windows_pos_escpos_images(const std::string& printer_name,
                                const std::vector<imaging::Gray8>& pages) {
    const std::string stream = detail::escpos_stream(pages);  // whole, before the printer opens
    auto printer = spooler()->open(printer_name);             // closed on every path
    platform::write_raw_document(*printer, SPOOL_DOCUMENT_NAME, "RAW", stream);
}

void _windows_print_pdf(const std::string& printer_name, const std::filesystem::path& path) {
    try {
        const raster::Route route = raster::decide_route(probe(printer_name));
        // Every page is rendered before anything is printed: a failing page prints nothing.
        const std::vector<imaging::Gray8> pages =
            raster::render_pdf_pages(util::path_utf8(path), route);
        const char* mode;
        if (route.is_pos) {
            _windows_pos_escpos_images(printer_name, pages);
            mode = "POS/ESC-POS";
        } else {
            _windows_gdi_images(printer_name, pages);
            mode = "GDI normal";
        }
        log()->info("PDF impreso '{}' — {} pág. | dpi={}×{} | papel={}×{}px | {}", printer_name,
                    pages.size(), route.dpi_x, route.dpi_y, route.pw, route.ph, mode);
    } catch (const std::exception& e) {
        log()->error("Error imprimiendo PDF en '{}': {}", printer_name, e.what());
        throw PrintError(e.what());
    }
}

}  // namespace print_engine

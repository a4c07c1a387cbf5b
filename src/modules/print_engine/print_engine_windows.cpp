// The Windows PDF route: probe the printer, render every page, then print the page images as
// ESC/POS raster data (POS printers) or through GDI (page printers).
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/page_store.h"
#include "modules/logger/logger.h"
#include "modules/print_engine/print_engine_spill.h"
#include "modules/print_engine/print_engine_windows.h"
#include "modules/print_engine/print_error.h"
#include "modules/print_engine/printable_area.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "platform/files.h"
#include "platform/gdi.h"
#include "platform/spooler.h"
#include "platform/system.h"
#include "util/text.h"

namespace print_engine {
namespace {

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

void send_escpos(const std::string& printer_name, const std::string& stream) {
    auto printer = spooler()->open(printer_name);  // closed on every path
    platform::write_raw_document(*printer, SPOOL_DOCUMENT_NAME, "RAW", stream);
}

}  // namespace

std::optional<PrintableArea> printable_area(const std::string& printer_name) {
    if (platform::system_name() != "Windows") return std::nullopt;
    const raster::Route route = raster::decide_route(probe(printer_name));
    PrintableArea area;
    area.width_pt = route.pw * 72.0 / route.dpi_x;
    area.height_pt = route.is_pos ? 0 : route.ph * 72.0 / route.dpi_y;
    area.roll = route.is_pos;
    return area;
}

void _windows_pos_escpos_images(const std::string& printer_name, const imaging::PageStore& pages) {
    send_escpos(printer_name, escpos_stream(pages));  // whole, before the printer opens
}

void _windows_print_pdf(const std::string& printer_name, const std::filesystem::path& path,
                        int copies, const std::function<void()>& on_copy_handed) {
    if (copies <= 0) return;
    try {
        const raster::Route route = raster::decide_route(probe(printer_name));
        raster::Settings settings;
        std::filesystem::path spill_dir = path.parent_path();
        if (spill_dir.empty()) spill_dir = platform::temp_directory();
        settings.open_spill = [spill_dir] { return std::make_unique<ScratchFileSpill>(spill_dir); };
        // Every page is rendered before anything is printed: a failing page prints nothing.
        const raster::RenderedDocument doc =
            raster::render_document(util::path_utf8(path), route, settings);
        const char* mode = route.is_pos ? "POS/ESC-POS" : "GDI normal";
        GdiPageBuffers buffers;
        for (int copy = 0; copy < copies; ++copy) {
            if (route.is_pos)
                _windows_pos_escpos_images(printer_name, doc.pages);
            else
                _windows_gdi_images(printer_name, doc.pages, buffers);
            log()->info("PDF impreso '{}' — {} pág. | dpi={}×{} | papel={}×{}px | {}", printer_name,
                        doc.page_count, route.dpi_x, route.dpi_y, route.pw, route.ph, mode);
            if (on_copy_handed) on_copy_handed();
        }
    } catch (const std::bad_alloc&) {
        const char* text = "Memoria insuficiente para imprimir el PDF";
        log()->error("Error imprimiendo PDF en '{}': {}", printer_name, text);
        throw PrintError(text);
    } catch (const std::exception& e) {
        log()->error("Error imprimiendo PDF en '{}': {}", printer_name, e.what());
        throw PrintError(e.what());
    }
}

}  // namespace print_engine

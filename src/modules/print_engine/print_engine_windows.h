#pragma once
// The Windows side of print_engine: the spooler its Windows routes print through, and the PDF
// route, which renders each page itself (print_engine_raster.cpp and its outputs).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/logger/logger.h"
#include "platform/gdi.h"

namespace imaging {
class PageStore;
}  // namespace imaging

namespace platform {
class Spooler;
class Gdi;
}  // namespace platform

namespace print_engine {

// The unit's logger ("print_engine"), shared by all its routes.
logger::Logger& log();

// The name of every document the Windows routes hand the spooler.
inline constexpr const char* SPOOL_DOCUMENT_NAME = "OrvantisJob";

// The spooler and the GDI the Windows routes print through: the system's, unless a test's
// ScopedSeamsForTesting lives.
std::shared_ptr<platform::Spooler> spooler();
std::shared_ptr<platform::Gdi> gdi();

// `copies` copies of the PDF file at `path` on `printer_name`, each one print document, from
// pages probed and rendered once. Reads the file, neither changes nor removes it, and has closed
// it when it returns or throws. A copy that fails ends the call with its error; the copies
// before it are printed. `on_copy_handed` runs after each copy.
void _windows_print_pdf(const std::string& printer_name, const std::filesystem::path& path,
                        int copies = 1, const std::function<void()>& on_copy_handed = {});

// The page images of one copy as one ESC/POS raster stream, built whole before the printer
// opens and sent as a single RAW spool document. Throws the spooler's error; nothing more is
// called after a failed step.
void _windows_pos_escpos_images(const std::string& printer_name, const imaging::PageStore& pages);

// The bitmap stored pages are widened into: kept from one page and one copy to the next, so
// that only the first page touches fresh memory for it, and which of its rows are white
// (white rows a page shares with the one before are not written again).
struct GdiPageBuffers {
    platform::Dib24 dib;
    std::vector<std::uint8_t> white_rows;
};

// The page images of one copy as one GDI print document, a page per image, each widened to
// colour in `buffers` on its own and drawn one image pixel per device pixel from the top-left
// corner of the printable area.
void _windows_gdi_images(const std::string& printer_name, const imaging::PageStore& pages,
                         GdiPageBuffers& buffers);

}  // namespace print_engine

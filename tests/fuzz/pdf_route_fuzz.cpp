// The PDF route on small documents: MuPDF opens any bytes or refuses them with PdfError, and
// the page pipeline turns the first pages into clean page images or a Spanish error, within a
// budget of pages and pixels so that each run stays short.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "modules/print_engine/print_error.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"

namespace raster = print_engine::raster;

namespace {

constexpr int MAX_PAGES = 3;
constexpr double MAX_SUPERSAMPLED_PIXELS = 4e6;

// MuPDF opens documents by path: the input goes to a file of this process, which is removed
// again as soon as MuPDF holds it open.
std::string temp_pdf() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/orvantis-fuzz-" +
           std::to_string(::getpid()) + ".pdf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = temp_pdf();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    raster::Route route;  // the POS route, narrowed so that pages stay small
    route.pw = 96;
    raster::Settings settings;
    settings.overlap = false;
    settings.band_threshold_px = 1 << 20;  // large pages are drawn in bands too
    static raster::PageRasterizer rasterizer(settings);
    try {
        struct Remove {  // also when MuPDF refuses the file
            const std::string& path;
            ~Remove() { std::remove(path.c_str()); }
        } remove{path};
        const pdf::Document doc = pdf::Document::open(path);
        std::remove(path.c_str());
        const int pages = std::min(doc.page_count(), MAX_PAGES);
        for (int i = 0; i < pages; ++i) {
            try {
                const pdf::Bounds b = doc.load_page(i).bounds();
                const double scale = raster::page_scale(route, b.width(), b.height());
                const double zoom = scale * raster::SUPERSAMPLE / raster::POINTS_PER_INCH;
                if (b.width() * zoom * b.height() * zoom > MAX_SUPERSAMPLED_PIXELS) continue;
                const imaging::Gray8 image = rasterizer.render_page(doc, i, route);
                FUZZ_CHECK(image.width > 0 && image.height > 0);
                FUZZ_CHECK(image.pixels.size() >= image.stride * static_cast<size_t>(image.height));
            } catch (const pdf::PdfError&) {
            } catch (const print_engine::PrintError&) {
            }
        }
    } catch (const pdf::PdfError&) {
    }
    return 0;
}

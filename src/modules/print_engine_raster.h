// PDF pages as clean black-and-white page images for Windows printers: the device route, the
// scale of each route, and the page pipeline (render at three times the target size, reduce,
// automatic contrast, unsharp mask, threshold, bottom trim). Pure: no logging, no platform.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace pdf {
class Document;
}

namespace print_engine::raster {

inline constexpr int BASE_DPI = 203;
inline constexpr int DEFAULT_PRINTABLE_WIDTH = 576;
inline constexpr int POINTS_PER_INCH = 72;
inline constexpr int SUPERSAMPLE = 3;
inline constexpr int CONTRAST_CUTOFF_PERCENT = 2;
inline constexpr float USM_RADIUS = 1.5f;
inline constexpr int USM_PERCENT = 250;
inline constexpr int USM_THRESHOLD = 2;
inline constexpr int BLACK_THRESHOLD = 130;
inline constexpr int MIN_MARGIN_PX = 30;
inline constexpr double MARGIN_FRACTION = 0.08;

// Supersampled pages of more pixels than this are drawn in bands: 128 Mi pixels, so an A4
// sheet renders whole up to about 400 dpi and in bands at 600 dpi, and a long receipt (a
// 576-dot page of over 25 m) in bands.
inline constexpr std::size_t DEFAULT_BAND_THRESHOLD_PX = std::size_t{128} << 20;
inline constexpr int DEFAULT_BAND_ROWS = 256;

// What GetDeviceCaps reported for LOGPIXELSX, LOGPIXELSY, HORZRES and VERTRES.
struct DeviceCaps {
    int dpi_x = 0;
    int dpi_y = 0;
    int pw = 0;
    int ph = 0;
};

// Probe values after their defaults, and the route they select.
struct Route {
    int dpi_x = BASE_DPI;
    int dpi_y = BASE_DPI;
    int pw = DEFAULT_PRINTABLE_WIDTH;
    int ph = 0;
    bool is_pos = true;
    friend bool operator==(const Route&, const Route&) = default;
};

// caps empty: no device context could be created (POS, 203 × 203 dpi, 576 × 0 px).
Route decide_route(const std::optional<DeviceCaps>& caps);

// Device pixels per inch of page for a page of width_pt × height_pt points.
double page_scale(const Route& route, double width_pt, double height_pt);

// Blank paper kept below the content: max(30, int(target_w × 0.08)).
int margin_px(int target_w);

struct Settings {
    std::size_t band_threshold_px = DEFAULT_BAND_THRESHOLD_PX;
    int band_rows = DEFAULT_BAND_ROWS;
    // Reduce and clean up a page or band on a helper thread while the next one is drawn.
    bool overlap = true;
};

// How one page went, for the preview tool and the benchmark.
struct PageStats {
    int supersampled_w = 0;
    int supersampled_h = 0;
    bool banded = false;
    double load_ms = 0;     // loading the page and recording its display list
    double render_ms = 0;   // MuPDF drawing
    double reduce_ms = 0;   // Lanczos reduction and histogram
    double cleanup_ms = 0;  // contrast, sharpening, threshold, trim
    double total_ms = 0;    // from loading the page until its image was ready
};

// Renders pages one after another, keeping its work buffers (the page pixmaps or bands, the
// reduction's window, the sharpening's rows) from one page to the next. MuPDF runs on the
// calling thread only; with Settings::overlap a helper thread of its own reduces and cleans up
// each page (or band) while the next is drawn. One instance per thread.
class PageRasterizer {
  public:
    explicit PageRasterizer(Settings settings = {});
    ~PageRasterizer();
    PageRasterizer(const PageRasterizer&) = delete;
    PageRasterizer& operator=(const PageRasterizer&) = delete;

    // The clean page image of page `index` (from 0). Throws (pdf::PdfError, PrintError) with a
    // Spanish text when MuPDF fails or the page is too small to reduce.
    imaging::Gray8 render_page(const pdf::Document& doc, int index, const Route& route,
                               PageStats* stats = nullptr);
    // Pages [first, last) in order, with their figures in stats when given. Nothing is returned
    // when one page fails.
    std::vector<imaging::Gray8> render_pages(const pdf::Document& doc, int first, int last,
                                             const Route& route,
                                             std::vector<PageStats>* stats = nullptr);

  private:
    struct Work;
    Settings settings_;
    std::unique_ptr<Work> work_;
};

// Every page of the PDF at path, in document order; the document is closed on every path.
std::vector<imaging::Gray8> render_pdf_pages(const std::string& path, const Route& route,
                                             const Settings& settings = {});

}  // namespace print_engine::raster

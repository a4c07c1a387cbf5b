// PDF pages as clean black-and-white page images for Windows printers: the device route, the
// scale of each route, and the page pipeline (render at three times the target size, reduce,
// automatic contrast, unsharp mask, threshold, bottom trim). No logging and no platform calls;
// the page pipeline runs its clean-up on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/page_store.h"

namespace pdf {
class Document;
class Page;
struct Bounds;
}  // namespace pdf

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

// Pages are drawn in bands cut between rows that nothing drawn comes near, each band exactly
// as in the whole page. A supersampled page of more pixels than this whose rows cannot be cut
// so (a drawing or a transparency group over the whole page) is drawn in plain bands instead,
// whose pixels differ from the whole page's only on edges that cross a cut: 16 Mi pixels, an
// A4 sheet above 130 dpi, a 576-dot receipt longer than 3 m. 0: always plain bands.
inline constexpr std::size_t DEFAULT_BAND_THRESHOLD_PX = std::size_t{16} << 20;
inline constexpr int DEFAULT_BAND_ROWS = 256;
// Threads drawing the bands of one page at most (render_document gives each page the cores
// that the pages drawn at once leave).
inline constexpr int MAX_BAND_THREADS = 8;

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

// Limits of one job. A document of more pages is refused before anything is drawn: at a few
// hundred milliseconds a page it would hold a printer for hours.
inline constexpr int MAX_PAGES = 5000;
// Working memory of the rendering threads together (pixmaps or bands, the reduced page, the
// kernels' rows, each thread's stack and document): threads start pages only while their
// estimates fit it, and a page that needs more than all of it alone is refused. An A4 page at
// 300 dpi counts 94 MB (drawn whole), at 600 dpi 56 MB (in bands): four threads at 300 dpi,
// six at 600, and a 600-dpi job stays below 400 MB with the store and MuPDF's own memory.
inline constexpr std::size_t DEFAULT_MEMORY_BUDGET = std::size_t{384} << 20;
// Finished pages (one bit a pixel, run-length coded) kept in memory; the rest go to the spill.
inline constexpr std::size_t DEFAULT_STORE_MEMORY = std::size_t{48} << 20;
// A page whose drawing has used this much processor time (of the threads drawing it, summed)
// fails the job: the time a page takes on one idle core, however busy the machine is.
inline constexpr std::chrono::milliseconds DEFAULT_PAGE_TIME_LIMIT{120000};

struct Settings {
    std::size_t band_threshold_px = DEFAULT_BAND_THRESHOLD_PX;
    int band_rows = DEFAULT_BAND_ROWS;
    // Reduce and clean up a page or band on a helper thread while the next one is drawn
    // (PageRasterizer; render_document renders the pages of a longer document on threads of
    // their own, and gives a document of one page the helper).
    bool overlap = true;
    int threads = 0;  // render_document: at most this many rendering threads; 0: one per core
    // Threads drawing the bands of one page; 0: render_document chooses (PageRasterizer: 1).
    int band_threads = 0;
    std::size_t memory_budget = DEFAULT_MEMORY_BUDGET;
    std::size_t store_memory = DEFAULT_STORE_MEMORY;
    std::chrono::milliseconds page_time_limit = DEFAULT_PAGE_TIME_LIMIT;
    int max_pages = MAX_PAGES;
    // Opens the spill for finished pages beyond store_memory; without one they stay in memory.
    std::function<std::unique_ptr<imaging::PageSpill>()> open_spill;
};

// How one page went, for the preview tool and the benchmark.
struct PageStats {
    int supersampled_w = 0;
    int supersampled_h = 0;
    bool banded = false;    // in plain bands, which may differ from the whole page on their edges
    int bands = 0;          // bands drawn (exact or plain)
    double load_ms = 0;     // loading the page and recording its display list
    double render_ms = 0;   // MuPDF drawing
    double reduce_ms = 0;   // Lanczos reduction and histogram
    double cleanup_ms = 0;  // contrast, sharpening, threshold, trim
    double total_ms = 0;    // from loading the page until its image was ready
};

// What drawing a page takes, known once it is loaded and before anything is drawn.
struct PagePlan {
    int index = 0;
    double zoom = 0;
    int supersampled_w = 0, supersampled_h = 0;
    int target_w = 0, target_h = 0;
    bool banded = false;  // in plain bands, not cut exactly
    int band_rows = 0;
    std::vector<int> cuts;  // rows of the bands drawn (known once the page is loaded)
    int band_threads = 1;
    std::size_t memory_bytes = 0;  // working memory of our own, as the budget counts it
};

// The plan of a loaded page (target size 0 when it is too small to reduce), and an estimate
// from the page's bounds alone (bands of the usual height).
PagePlan plan_page(const pdf::Page& page, int index, const Route& route, const Settings& settings);
PagePlan plan_page(const pdf::Bounds& bounds, int index, const Route& route,
                   const Settings& settings);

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

    // Page `index` handed to `done` when ready (on the helper thread with Settings::overlap);
    // the image's memory is kept for the next page. `admit` is called with the page's plan
    // before it is drawn; it may wait or throw.
    void render_one(const pdf::Document& doc, int index, const Route& route,
                    const std::function<void(const PagePlan&)>& admit,
                    const std::function<void(const imaging::Gray8&, const PageStats&)>& done);
    // Gives back the pixel buffers kept between pages.
    void release_buffers();

  private:
    struct RenderState;
    class CleanupThread;
    using Clock = std::chrono::steady_clock;
    using Admit = std::function<void(const PagePlan&)>;
    // Given the page image, which it may take.
    using Done = std::function<void(int index, imaging::Gray8&, const PageStats&)>;
    // Pages [first, last) in order; `done` runs on the helper thread when threaded.
    void run(const pdf::Document& doc, int first, int last, const Route& route, bool threaded,
             const Admit& admit, const Done& done);
    void draw_page(const pdf::Page& page, const PagePlan& plan, PageStats& st,
                   Clock::time_point started, CleanupThread& cleanup, const Done& done);
    Settings settings_;
    std::unique_ptr<RenderState> work_;
};

// The pages of a document, rendered and held compactly until they are printed.
struct RenderedDocument {
    int page_count = 0;  // of the document
    int first = 0;       // index of the first stored page
    imaging::PageStore pages{0, 0, nullptr};
    std::vector<PageStats> stats;  // per stored page
    int threads = 0;               // rendering threads started
    // Most memory the budget counted at once: MuPDF's allocations and the threads' buffers.
    std::size_t memory_peak_bytes = 0;
};

// Pages [first, last) of the PDF at path (last < 0: to the end), on several threads, each
// with its document and context of its own, held in a PageStore in document order. When pages
// fail, the first failing page in document order gives the error and nothing is returned.
// Throws PrintError for a document of more than max_pages pages, a page that needs more than
// the memory budget alone or takes longer than the time limit.
RenderedDocument render_document(const std::string& path, const Route& route,
                                 const Settings& settings = {}, int first = 0, int last = -1);

// A stored page back as an 8-bit image (0 and 255).
imaging::Gray8 unpack_page(const imaging::PageStore& store, int index);

// Every page of the PDF at path as 8-bit images, in document order, through render_document.
std::vector<imaging::Gray8> render_pdf_pages(const std::string& path, const Route& route,
                                             const Settings& settings = {});

}  // namespace print_engine::raster

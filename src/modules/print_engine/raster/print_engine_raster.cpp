#include "modules/print_engine/raster/print_engine_raster.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "imaging/autocontrast.h"
#include "imaging/bbox.h"
#include "imaging/crop.h"
#include "imaging/resize.h"
#include "imaging/threshold.h"
#include "imaging/unsharp.h"
#include "modules/print_engine/print_error.h"
#include "pdf/document.h"

namespace print_engine::raster {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reduced rows are counted into the histogram in slices of this many rows.
constexpr int FEED_ROWS = 64;

}  // namespace

Route decide_route(const std::optional<DeviceCaps>& caps) {
    Route route;  // no device context: the POS defaults
    if (!caps) return route;
    route.dpi_x = caps->dpi_x > 0 ? caps->dpi_x : BASE_DPI;
    route.dpi_y = caps->dpi_y > 0 ? caps->dpi_y : BASE_DPI;
    route.pw = caps->pw > 0 ? caps->pw : DEFAULT_PRINTABLE_WIDTH;
    route.ph = caps->ph;
    route.is_pos = route.ph == 0 || route.dpi_x <= BASE_DPI;
    return route;
}

double page_scale(const Route& route, double width_pt, double height_pt) {
    const double sx = width_pt > 0 ? route.pw * 72.0 / width_pt : 1.0;
    if (route.is_pos) return sx;
    const double sy = height_pt > 0 ? route.ph * 72.0 / height_pt : 1.0;
    return std::min(sx, sy);
}

int margin_px(int target_w) {
    return std::max(MIN_MARGIN_PX, static_cast<int>(target_w * MARGIN_FRACTION));
}

// Runs jobs one at a time, in order, on a thread of its own, so that the calling thread can
// draw the next band or page with MuPDF meanwhile; MuPDF itself stays on the calling thread.
// submit() first waits for the previous job. A job's error is thrown again by the next
// submit() or by finish(). Without a thread, jobs run at once on the caller.
class PageRasterizer::CleanupThread {
  public:
    explicit CleanupThread(bool threaded) {
        if (threaded) thread_ = std::thread([this] { run(); });
    }
    ~CleanupThread() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    CleanupThread(const CleanupThread&) = delete;
    CleanupThread& operator=(const CleanupThread&) = delete;

    void submit(std::function<void()> job) {
        if (!thread_.joinable()) {
            job();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !job_; });
        rethrow(lock);
        job_ = std::move(job);
        wake_.notify_all();
    }

    void finish() {
        if (!thread_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !job_; });
        rethrow(lock);
    }

    // Waits for the job under way and forgets its error: the caller is already failing, and
    // the job may refer to the frame that is about to go.
    void settle() noexcept {
        if (!thread_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !job_; });
        error_ = nullptr;
    }

  private:
    void rethrow(std::unique_lock<std::mutex>& lock) {
        if (!error_) return;
        std::exception_ptr error = std::exchange(error_, nullptr);
        lock.unlock();
        std::rethrow_exception(error);
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ || stopping_; });
            if (!job_) return;
            lock.unlock();
            std::exception_ptr error;
            try {
                job_();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error && !error_) error_ = error;
            job_ = nullptr;
            idle_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::function<void()> job_;
    bool stopping_ = false;
    std::exception_ptr error_;
};

struct PageRasterizer::RenderState {
    std::vector<pdf::PixelBuffer> bands;  // the bands of a page, drawn into in turn
    imaging::LanczosReducer reducer;
    imaging::UnsharpMask sharpen;
    // The page being reduced and cleaned up; only jobs touch it.
    imaging::Gray8 out;
    imaging::Histogram hist{};
};

PageRasterizer::PageRasterizer(Settings settings)
    : settings_(settings), work_(std::make_unique<RenderState>()) {}

PageRasterizer::~PageRasterizer() = default;

imaging::Gray8 PageRasterizer::render_page(const pdf::Document& doc, int index, const Route& route,
                                           PageStats* stats) {
    std::vector<PageStats> st;
    std::vector<imaging::Gray8> pages = render_pages(doc, index, index + 1, route, &st);
    if (stats) *stats = st[0];
    return std::move(pages[0]);
}

std::vector<imaging::Gray8> PageRasterizer::render_pages(const pdf::Document& doc, int first,
                                                         int last, const Route& route,
                                                         std::vector<PageStats>* stats_out) {
    const int count = std::max(0, last - first);
    std::vector<imaging::Gray8> pages(static_cast<std::size_t>(count));
    std::vector<PageStats> stats(static_cast<std::size_t>(count));
    run(doc, first, last, route, settings_.overlap && count > 1, nullptr,
        [&](int index, imaging::Gray8& page, const PageStats& st) {
            pages[index - first] = std::move(page);
            stats[index - first] = st;
        });
    if (stats_out) *stats_out = std::move(stats);
    return pages;
}

void PageRasterizer::render_one(
    const pdf::Document& doc, int index, const Route& route, const Admit& admit,
    const std::function<void(const imaging::Gray8&, const PageStats&)>& done) {
    run(doc, index, index + 1, route, settings_.overlap, admit,
        [&](int, imaging::Gray8& page, const PageStats& st) { done(page, st); });
}

void PageRasterizer::release_buffers() {
    work_->out = {};
    work_->bands.clear();
}

namespace {

// The rows each band buffer of a page grows to: band k is drawn into buffer k % buffers, as
// many buffers as render_cut_bands uses for the threads that draw the bands. Without cuts
// yet, bands of band_rows.
std::vector<std::size_t> buffer_rows(const PagePlan& plan) {
    const int bands = static_cast<int>(plan.cuts.size()) - 1;
    const int threads = std::clamp(plan.band_threads, 1, std::max(1, bands));
    std::vector<std::size_t> rows(static_cast<std::size_t>(pdf::Page::cut_band_buffers(threads)),
                                  static_cast<std::size_t>(std::max(1, plan.band_rows)));
    if (bands < 1) return rows;
    std::fill(rows.begin(), rows.end(), 0);
    for (int k = 0; k < bands; ++k) {
        std::size_t& r = rows[static_cast<std::size_t>(k) % rows.size()];
        r = std::max(r, static_cast<std::size_t>(plan.cuts[k + 1] - plan.cuts[k]));
    }
    return rows;
}

// What a rendering thread holds besides its page: its stack (8 MB reserved) and its own MuPDF
// document with the objects and fonts it has loaded (MuPDF's bytes are counted as allocated).
constexpr std::size_t THREAD_MEMORY = std::size_t{10} << 20;

// Working memory of our own for a page, as the budget counts it: the reduced page and its
// packed copy, the buffers its bands are drawn into (or its pixmap), the kernels' rows, and
// the thread's own. MuPDF's own memory is counted by the document's meter as it allocates.
std::size_t page_memory(const PagePlan& plan) {
    const auto sw = static_cast<std::size_t>(plan.supersampled_w);
    const auto target = static_cast<std::size_t>(plan.target_w) * plan.target_h;
    const std::vector<std::size_t> rows = buffer_rows(plan);
    std::size_t all_rows = 0;
    for (std::size_t r : rows) all_rows += r;
    return target + target / 8 + all_rows * sw + 64 * sw + THREAD_MEMORY;
}

}  // namespace

PagePlan plan_page(const pdf::Bounds& bounds, int index, const Route& route,
                   const Settings& settings) {
    const double scale = page_scale(route, bounds.width(), bounds.height());
    PagePlan plan;
    plan.index = index;
    plan.zoom = scale * SUPERSAMPLE / POINTS_PER_INCH;
    const pdf::PixelBox box = pdf::pixel_box(bounds, plan.zoom);
    plan.supersampled_w = box.width();
    plan.supersampled_h = box.height();
    plan.target_w = box.width() / SUPERSAMPLE;
    plan.target_h = box.height() / SUPERSAMPLE;
    if (plan.target_w <= 0 || plan.target_h <= 0) return plan;
    plan.band_rows = std::min(settings.band_rows, box.height());
    plan.band_threads = std::max(1, settings.band_threads);
    plan.memory_bytes = page_memory(plan);
    return plan;
}

namespace {

// Plain bands of `ink`; a large image is converted to grey again for every band that shows
// it: as many bands as threads draw them, so that each thread converts it once.
void plan_plain_bands(const pdf::Page& page, pdf::RowRange ink, const Settings& settings,
                      PagePlan& plan) {
    int rows = settings.band_rows;
    if (plan.band_threads > 1 && page.draws_large_image())
        rows = std::max(rows, (ink.count() + plan.band_threads - 1) / plan.band_threads);
    plan.cuts = page.plain_band_cuts(plan.zoom, ink, rows);
    plan.banded = true;
}

bool fits_whole(const PagePlan& plan, pdf::RowRange ink, std::size_t limit) {
    PagePlan whole = plan;
    whole.cuts = {ink.first, ink.last};
    whole.band_threads = 1;
    return page_memory(whole) <= limit;
}

// Fewer band threads (and so fewer band buffers) where long bands would take more than the
// limit; plain bands where even one thread's would.
void fit_bands(const pdf::Page& page, pdf::RowRange ink, const Settings& settings, bool may_plain,
               std::size_t limit, PagePlan& plan) {
    for (;;) {
        plan.band_threads =
            std::clamp(plan.band_threads, 1, static_cast<int>(plan.cuts.size()) - 1);
        plan.memory_bytes = page_memory(plan);
        if (plan.memory_bytes <= limit) return;
        if (plan.band_threads > 1) {
            --plan.band_threads;
        } else if (may_plain && !plan.banded) {
            plan_plain_bands(page, ink, settings, plan);
        } else {
            return;
        }
    }
}

// What MuPDF allocates for a page's largest image as the draw device paints it: decoded
// (up to 4 bytes a pixel) and converted to grey.
std::size_t image_memory(const pdf::Page& page) {
    const std::uint64_t bytes = page.largest_image_pixels() * 5;
    return bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bytes);
}

}  // namespace

PagePlan plan_page(const pdf::Page& page, int index, const Route& route, const Settings& settings) {
    PagePlan plan = plan_page(page.bounds(), index, route, settings);
    if (plan.target_w <= 0 || plan.target_h <= 0) return plan;
    // Only the rows that ink can reach are drawn; the rest of the page is white, as MuPDF
    // would have left it.
    const pdf::RowRange ink = page.ink_rows(plan.zoom);
    const auto pixels = static_cast<std::size_t>(plan.supersampled_w) *
                        static_cast<std::size_t>(plan.supersampled_h);
    bool may_plain = pixels > settings.band_threshold_px;
    // A page takes at most half the budget, so that another can be drawn beside it.
    std::size_t limit = settings.memory_budget / 2;
    if (settings.band_threshold_px != 0) {
        // A page small enough to be drawn whole may be cut through its transparency groups:
        // its bands together allocate no more of them than the whole page would.
        plan.cuts = page.exact_band_cuts(plan.zoom, ink, plan.band_rows, !may_plain);
        // MuPDF scales an image differently where a band's border cuts it (3 % of a photo's
        // pixels at 300 dpi, 7 % at 600), so a page with a large image is drawn whole, or in
        // its exact bands, whenever that fits the budget beside the image: alone if need be.
        if (may_plain && page.draws_large_image()) {
            const std::size_t image = image_memory(page);
            limit =
                std::max(limit, settings.memory_budget - std::min(image, settings.memory_budget));
            if (plan.cuts.size() <= 2 && fits_whole(plan, ink, limit)) may_plain = false;
        }
    }
    if (may_plain && (settings.band_threshold_px == 0 || plan.cuts.size() <= 2))
        plan_plain_bands(page, ink, settings, plan);
    if (plan.cuts.size() < 2) plan.cuts = {ink.first, ink.last};
    fit_bands(page, ink, settings, may_plain, limit, plan);
    return plan;
}

namespace {

// The reduction and clean-up of one page, as jobs for the clean-up thread: start the page,
// feed it rows (drawn or white), finish it. They run in submission order.
class PageJobs {
  public:
    PageJobs(imaging::Gray8& out, imaging::Histogram& hist, imaging::LanczosReducer& reducer,
             imaging::UnsharpMask& sharpen)
        : out_(out), hist_(hist), reducer_(reducer), sharpen_(sharpen) {}

    void begin(const PagePlan& plan) {
        // The previous page's memory is used again when it was not taken.
        out_.pixels.assign(imaging::checked_area(plan.target_w, plan.target_h), 255);
        out_.width = plan.target_w;
        out_.height = plan.target_h;
        out_.stride = static_cast<std::size_t>(plan.target_w);
        hist_ = {};
        reducer_.start(plan.supersampled_w, plan.supersampled_h, out_.view());
    }

    // Source rows go to the reducer in slices; the rows each slice completes are counted into
    // the histogram while still in the cache.
    void feed(imaging::ConstView rows, PageStats& st) {
        const auto t = Clock::now();
        for (int y = 0; y < rows.height; y += FEED_ROWS) {
            const int before = reducer_.rows_done();
            counted(before, reducer_.push(rows.rows(y, std::min(rows.height, y + FEED_ROWS))));
        }
        st.reduce_ms += ms_since(t);
    }

    void feed_white(int rows, PageStats& st) {
        const auto t = Clock::now();
        for (int y = 0; y < rows; y += FEED_ROWS) {
            const int before = reducer_.rows_done();
            counted(before, reducer_.push_white(std::min(rows - y, FEED_ROWS)));
        }
        st.reduce_ms += ms_since(t);
    }

    // Contrast, sharpening and threshold in one pass over the rows; each row is thresholded
    // as soon as it is sharpened, and the lowest row with ink is noted on the way.
    imaging::Gray8& finish(int index, PageStats& st, Clock::time_point started) {
        if (!reducer_.finished()) {
            throw PrintError("Error al renderizar la página " + std::to_string(index + 1) +
                             ": faltan filas");
        }
        const auto t = Clock::now();
        const imaging::Lut contrast = imaging::autocontrast_lut(hist_, CONTRAST_CUTOFF_PERCENT);
        int ink_bottom = 0;
        const imaging::MutView view = out_.view();
        sharpen_.apply(view, {USM_RADIUS, USM_PERCENT, USM_THRESHOLD}, &contrast, [&](int y) {
            const imaging::MutView row{view.width, 1, view.stride, view.row(y)};
            imaging::threshold(row, BLACK_THRESHOLD);
            if (imaging::ink_bottom(row) > 0) ink_bottom = y + 1;
        });
        if (ink_bottom > 0) {
            imaging::crop_rows(out_, 0, std::min(ink_bottom + margin_px(view.width), out_.height));
        }
        st.cleanup_ms = ms_since(t);
        st.total_ms = ms_since(started);
        return out_;
    }

  private:
    void counted(int before, int after) {
        imaging::add_to_histogram(std::as_const(out_).view().rows(before, after), hist_);
    }

    imaging::Gray8& out_;
    imaging::Histogram& hist_;
    imaging::LanczosReducer& reducer_;
    imaging::UnsharpMask& sharpen_;
};

// Band buffers kept from the pages before that are larger than this page's plan counts (or
// that it does not use) are given back, so that its budget holds what is allocated.
void keep_to_plan(const PagePlan& plan, std::vector<pdf::PixelBuffer>& buffers) {
    const std::vector<std::size_t> rows = buffer_rows(plan);
    const auto sw = static_cast<std::size_t>(plan.supersampled_w);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (i >= rows.size() || buffers[i].size() > rows[i] * sw) buffers[i].release();
    }
}

void check_reducible(const PagePlan& plan) {
    if (plan.target_w > 0 && plan.target_h > 0) return;
    throw PrintError("Página " + std::to_string(plan.index + 1) +
                     " demasiado pequeña para imprimir: " + std::to_string(plan.supersampled_w) +
                     "×" + std::to_string(plan.supersampled_h) +
                     " px al triple de resolución (mínimo 3×3)");
}

}  // namespace

// Draws one page in the bands of its plan, each handed to the clean-up thread (which reduces
// it while the next ones are drawn) and then finished there.
void PageRasterizer::draw_page(const pdf::Page& page, const PagePlan& plan, PageStats& st,
                               Clock::time_point started, CleanupThread& cleanup,
                               const Done& done) {
    PageJobs jobs(work_->out, work_->hist, work_->reducer, work_->sharpen);
    const int first = plan.cuts.front(), last = plan.cuts.back();
    const int index = plan.index;
    // The jobs refer to this frame: the page is finished before the next one starts, and a
    // page that fails (a band refused memory) waits for the job under way before it unwinds.
    try {
        cleanup.submit([&jobs, &plan, &st, first] {
            jobs.begin(plan);
            jobs.feed_white(first, st);
        });
        keep_to_plan(plan, work_->bands);
        const auto t_render = Clock::now();
        double waited = 0;
        page.render_cut_bands(plan.zoom, plan.cuts, plan.band_threads, plan.banded, work_->bands,
                              [&](imaging::ConstView band) {
                                  const auto t = Clock::now();
                                  cleanup.submit([&jobs, band, &st] { jobs.feed(band, st); });
                                  waited += ms_since(t);
                              });
        st.render_ms = ms_since(t_render) - waited;
        cleanup.submit([&jobs, &plan, &st, &done, index, last, started] {
            jobs.feed_white(plan.supersampled_h - last, st);
            done(index, jobs.finish(index, st, started), st);
        });
        cleanup.finish();
    } catch (...) {
        cleanup.settle();
        throw;
    }
}

void PageRasterizer::run(const pdf::Document& doc, int first, int last, const Route& route,
                         bool threaded, const Admit& admit, const Done& done) {
    // Declared last, so that it is joined before anything its jobs use goes away.
    CleanupThread cleanup(threaded);
    for (int index = first; index < last; ++index) {
        PageStats st;
        const auto started = Clock::now();
        const pdf::Page page = doc.load_page(index);
        st.load_ms = ms_since(started);
        const PagePlan plan = plan_page(page, index, route, settings_);
        check_reducible(plan);
        st.supersampled_w = plan.supersampled_w;
        st.supersampled_h = plan.supersampled_h;
        st.banded = plan.banded;
        st.bands = static_cast<int>(plan.cuts.size()) - 1;
        if (admit) admit(plan);
        draw_page(page, plan, st, started, cleanup, done);
    }
    cleanup.finish();
}

}  // namespace print_engine::raster

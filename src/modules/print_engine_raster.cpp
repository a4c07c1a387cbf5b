#include "modules/print_engine_raster.h"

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
#include "modules/print_error.h"
#include "pdf/document.h"

namespace print_engine::raster {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reduced rows are counted into the histogram in slices of this many rows.
constexpr int FEED_ROWS = 64;

// Whole pages of up to this many pixels get a second buffer, so that drawing the next page
// overlaps reducing this one (receipts and other small pages); larger ones keep one.
constexpr std::size_t DOUBLE_BUFFER_MAX_PX = std::size_t{32} << 20;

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

namespace {

// Runs jobs one at a time, in order, on a thread of its own, so that the calling thread can
// draw the next band or page with MuPDF meanwhile; MuPDF itself stays on the calling thread.
// submit() first waits for the previous job. A job's error is thrown again by the next
// submit() or by finish(). Without a thread, jobs run at once on the caller.
class CleanupThread {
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

}  // namespace

struct PageRasterizer::RenderState {
    pdf::PixelBuffer pages[2];  // whole supersampled pages, drawn into in turn
    pdf::PixelBuffer bands[2];  // bands of a page, likewise
    int last_page_buffer = 1;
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
    for (auto& b : work_->pages) b.release();
    for (auto& b : work_->bands) b.release();
}

namespace {

// What a rendering thread holds besides its page: its stack (8 MB reserved) and its own MuPDF
// document with the objects and fonts it has loaded.
constexpr std::size_t THREAD_MEMORY = std::size_t{10} << 20;

// Working memory of a page, as the budget counts it: the reduced page and its packed copy,
// the supersampled pixmap or two bands of it, the kernels' rows, and the thread's own.
std::size_t page_memory(const PagePlan& plan, bool two_buffers) {
    const auto sw = static_cast<std::size_t>(plan.supersampled_w);
    const auto sh = static_cast<std::size_t>(plan.supersampled_h);
    const auto target = static_cast<std::size_t>(plan.target_w) * plan.target_h;
    const std::size_t pixmap = plan.banded ? 2 * sw * static_cast<std::size_t>(plan.band_rows)
                                           : sw * sh * (two_buffers ? 2 : 1);
    return target + target / 8 + pixmap + 64 * sw + THREAD_MEMORY;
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
    const auto pixels =
        static_cast<std::size_t>(box.width()) * static_cast<std::size_t>(box.height());
    plan.banded = pixels > settings.band_threshold_px;
    plan.band_rows = plan.banded ? std::min(settings.band_rows, box.height()) : 0;
    plan.memory_bytes = page_memory(plan, false);
    return plan;
}

PagePlan plan_page(const pdf::Page& page, int index, const Route& route, const Settings& settings) {
    PagePlan plan = plan_page(page.bounds(), index, route, settings);
    if (plan.banded) {
        plan.band_rows = page.band_rows(plan.zoom, settings.band_rows);
        plan.memory_bytes = page_memory(plan, false);
    }
    return plan;
}

void PageRasterizer::run(const pdf::Document& doc, int first, int last, const Route& route,
                         bool threaded, const Admit& admit, const Done& done) {
    const int count = std::max(0, last - first);
    std::vector<PageStats> stats(static_cast<std::size_t>(count));
    RenderState& work = *work_;

    // Jobs on the clean-up thread: start a page, feed it rows, finish it. They run in submission
    // order.
    const auto begin_page = [&work](int src_w, int src_h, int target_w, int target_h) {
        // The previous page's memory is used again when it was not taken.
        work.out.pixels.assign(imaging::checked_area(target_w, target_h), 255);
        work.out.width = target_w;
        work.out.height = target_h;
        work.out.stride = static_cast<std::size_t>(target_w);
        work.hist = {};
        work.reducer.start(src_w, src_h, work.out.view());
    };
    // Source rows go to the reducer in slices; the rows each slice completes are counted into
    // the histogram while still in the cache.
    const auto counted = [&work](int before, int after) {
        imaging::add_to_histogram(std::as_const(work.out).view().rows(before, after), work.hist);
    };
    const auto feed = [&work, &counted](imaging::ConstView rows, PageStats& st) {
        const auto t = Clock::now();
        for (int y = 0; y < rows.height; y += FEED_ROWS) {
            const int before = work.reducer.rows_done();
            counted(before, work.reducer.push(rows.rows(y, std::min(rows.height, y + FEED_ROWS))));
        }
        st.reduce_ms += ms_since(t);
    };
    const auto feed_white = [&work, &counted](int rows, PageStats& st) {
        const auto t = Clock::now();
        for (int y = 0; y < rows; y += FEED_ROWS) {
            const int before = work.reducer.rows_done();
            counted(before, work.reducer.push_white(std::min(rows - y, FEED_ROWS)));
        }
        st.reduce_ms += ms_since(t);
    };
    const auto finish_page = [&work, &done](int index, PageStats& st, Clock::time_point started) {
        if (!work.reducer.finished()) {
            throw PrintError("Error al renderizar la página " + std::to_string(index + 1) +
                             ": faltan filas");
        }
        const auto t = Clock::now();
        // Contrast, sharpening and threshold in one pass over the rows; each row is thresholded
        // as soon as it is sharpened, and the lowest row with ink is noted on the way.
        const imaging::Lut contrast = imaging::autocontrast_lut(work.hist, CONTRAST_CUTOFF_PERCENT);
        int ink_bottom = 0;
        const imaging::MutView view = work.out.view();
        work.sharpen.apply(view, {USM_RADIUS, USM_PERCENT, USM_THRESHOLD}, &contrast, [&](int y) {
            const imaging::MutView row{view.width, 1, view.stride, view.row(y)};
            imaging::threshold(row, BLACK_THRESHOLD);
            if (imaging::ink_bottom(row) > 0) ink_bottom = y + 1;
        });
        if (ink_bottom > 0) {
            imaging::crop_rows(work.out, 0,
                               std::min(ink_bottom + margin_px(view.width), work.out.height));
        }
        st.cleanup_ms = ms_since(t);
        st.total_ms = ms_since(started);
        done(index, work.out, st);
    };

    // Declared last, so that it is joined before anything its jobs use goes away.
    CleanupThread cleanup(threaded);
    for (int k = 0; k < count; ++k) {
        const int index = first + k;
        PageStats& st = stats[k];
        const auto started = Clock::now();
        const pdf::Page page = doc.load_page(index);
        st.load_ms = ms_since(started);
        const PagePlan plan = plan_page(page, index, route, settings_);
        // A small page is drawn into one buffer while the clean-up thread still reduces the
        // previous page from the other. A larger one has a single buffer and is drawn once the
        // previous page is reduced, while that page is cleaned up. (Pages are admitted only
        // without the clean-up thread, so the plan counts one buffer.)
        const bool two_buffers =
            threaded && static_cast<std::size_t>(std::max(0, plan.supersampled_w)) *
                                static_cast<std::size_t>(std::max(0, plan.supersampled_h)) <=
                            DOUBLE_BUFFER_MAX_PX;
        const double zoom = plan.zoom;
        const pdf::PixelBox box = page.pixel_box(zoom);
        const int target_w = plan.target_w;
        const int target_h = plan.target_h;
        if (target_w <= 0 || target_h <= 0) {
            throw PrintError("Página " + std::to_string(index + 1) +
                             " demasiado pequeña para imprimir: " + std::to_string(box.width()) +
                             "×" + std::to_string(box.height()) +
                             " px al triple de resolución (mínimo 3×3)");
        }
        st.supersampled_w = box.width();
        st.supersampled_h = box.height();
        st.banded = plan.banded;
        if (admit) admit(plan);

        const auto t_render = Clock::now();
        if (st.banded) {
            cleanup.submit(
                [=, &begin_page] { begin_page(box.width(), box.height(), target_w, target_h); });
            double waited = 0;
            page.render_bands(zoom, settings_.band_rows, work.bands, 2,
                              [&](imaging::ConstView band) {
                                  const auto t = Clock::now();
                                  cleanup.submit([&feed, band, &st] { feed(band, st); });
                                  waited += ms_since(t);
                              });
            st.render_ms = ms_since(t_render) - waited;
            cleanup.submit(
                [&finish_page, index, &st, started] { finish_page(index, st, started); });
        } else {
            // Only the rows that ink can reach are drawn (and memory for them touched); the
            // rest of the page is white, as MuPDF would have left it.
            const pdf::RowRange ink = page.ink_rows(zoom);
            const std::vector<int> cuts = page.exact_band_cuts(zoom, ink, settings_.band_rows);
            if (cuts.size() > 2) {
                // Cut between rows that nothing drawn comes near, the page is drawn in bands
                // that stay in the cache, each exactly as the whole page, reduced (with the
                // helper thread) while the next is drawn.
                cleanup.submit([=, &begin_page, &feed_white, &st] {
                    begin_page(box.width(), box.height(), target_w, target_h);
                    feed_white(ink.first, st);
                });
                double waited = 0;
                for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
                    const imaging::ConstView band =
                        page.render_rows(zoom, {cuts[c], cuts[c + 1]}, work.bands[c % 2]);
                    const auto t = Clock::now();
                    cleanup.submit([&feed, band, &st] { feed(band, st); });
                    waited += ms_since(t);
                }
                // Without the helper thread the last job hands the page on at once.
                st.render_ms = ms_since(t_render) - waited;
                cleanup.submit([=, &feed_white, &finish_page, &st] {
                    feed_white(box.height() - ink.last, st);
                    finish_page(index, st, started);
                });
                continue;
            }
            const int b = two_buffers ? 1 - work.last_page_buffer : 0;
            if (!two_buffers) work.pages[1].release();
            work.last_page_buffer = b;
            const imaging::ConstView drawn = page.render_rows(zoom, ink, work.pages[b]);
            st.render_ms = ms_since(t_render);
            const auto reduce = [=, &begin_page, &feed, &feed_white, &st] {
                begin_page(box.width(), box.height(), target_w, target_h);
                feed_white(ink.first, st);
                feed(drawn, st);
                feed_white(box.height() - ink.last, st);
            };
            const auto clean = [&finish_page, index, &st, started] {
                finish_page(index, st, started);
            };
            if (two_buffers) {
                cleanup.submit([=] {
                    reduce();
                    clean();
                });
            } else {
                cleanup.submit(reduce);
                cleanup.submit(clean);  // returns once the buffer has been reduced
            }
        }
    }
    cleanup.finish();
}

}  // namespace print_engine::raster

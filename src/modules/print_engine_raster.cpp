#include "modules/print_engine_raster.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "imaging/autocontrast.h"
#include "imaging/bbox.h"
#include "imaging/crop.h"
#include "imaging/resize.h"
#include "imaging/threshold.h"
#include "imaging/unsharp.h"
#include "modules/print_engine.h"
#include "pdf/document.h"

namespace print_engine::raster {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reduced rows are counted into the histogram in slices, while they are still in the cache.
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

struct PageRasterizer::Work {
    pdf::PixelBuffer pixels;  // the supersampled page, or one band of it
    imaging::LanczosReducer reducer;
    imaging::UnsharpMask sharpen;
};

PageRasterizer::PageRasterizer(Settings settings)
    : settings_(settings), work_(std::make_unique<Work>()) {}

PageRasterizer::~PageRasterizer() = default;

imaging::Gray8 PageRasterizer::render_page(const pdf::Document& doc, int index, const Route& route,
                                           PageStats* stats) {
    const auto t_load = Clock::now();
    const pdf::Page page = doc.load_page(index);
    const double load_ms = ms_since(t_load);
    const pdf::Bounds bounds = page.bounds();
    const double scale = page_scale(route, bounds.width(), bounds.height());
    const double zoom = scale * SUPERSAMPLE / POINTS_PER_INCH;
    const pdf::PixelBox box = page.pixel_box(zoom);
    const int target_w = box.width() / SUPERSAMPLE;
    const int target_h = box.height() / SUPERSAMPLE;
    if (target_w <= 0 || target_h <= 0) {
        throw PrintError("Página " + std::to_string(index + 1) +
                         " demasiado pequeña para imprimir: " + std::to_string(box.width()) + "×" +
                         std::to_string(box.height()) + " px al triple de resolución (mínimo 3×3)");
    }

    PageStats local;
    PageStats& st = stats ? *stats : local;
    st = {};
    st.load_ms = load_ms;
    st.supersampled_w = box.width();
    st.supersampled_h = box.height();
    const auto pixels =
        static_cast<std::size_t>(box.width()) * static_cast<std::size_t>(box.height());
    st.banded = pixels > settings_.band_threshold_px;

    imaging::Gray8 out(target_w, target_h);
    imaging::Histogram hist{};
    imaging::LanczosReducer& reducer = work_->reducer;
    reducer.start(box.width(), box.height(), out.view());
    const auto feed = [&](imaging::ConstView rows) {
        for (int y = 0; y < rows.height; y += FEED_ROWS) {
            const int before = reducer.rows_done();
            const int after = reducer.push(rows.rows(y, std::min(rows.height, y + FEED_ROWS)));
            imaging::add_to_histogram(std::as_const(out).view().rows(before, after), hist);
        }
    };

    const auto t_render = Clock::now();
    if (st.banded) {
        double feed_ms = 0;
        page.render_bands(zoom, settings_.band_rows, work_->pixels, [&](imaging::ConstView band) {
            const auto t = Clock::now();
            feed(band);
            feed_ms += ms_since(t);
        });
        st.render_ms = ms_since(t_render) - feed_ms;
        st.reduce_ms = feed_ms;
    } else {
        const imaging::ConstView whole = page.render(zoom, work_->pixels);
        st.render_ms = ms_since(t_render);
        const auto t_reduce = Clock::now();
        feed(whole);
        st.reduce_ms = ms_since(t_reduce);
    }
    if (!reducer.finished()) {
        throw PrintError("Error al renderizar la página " + std::to_string(index + 1) +
                         ": faltan filas");
    }

    const auto t_clean = Clock::now();
    // Contrast, sharpening and threshold in one pass over the rows; the threshold of each row
    // follows as soon as it is sharpened, and the lowest row with ink is noted on the way.
    const imaging::Lut contrast = imaging::autocontrast_lut(hist, CONTRAST_CUTOFF_PERCENT);
    int ink_bottom = 0;
    const imaging::MutView page_view = out.view();
    work_->sharpen.apply(
        page_view, {USM_RADIUS, USM_PERCENT, USM_THRESHOLD}, &contrast, [&](int y) {
            const imaging::MutView row{page_view.width, 1, page_view.stride, page_view.row(y)};
            imaging::threshold(row, BLACK_THRESHOLD);
            if (imaging::ink_bottom(row) > 0) ink_bottom = y + 1;
        });
    if (ink_bottom > 0) {
        imaging::crop_rows(out, 0, std::min(ink_bottom + margin_px(target_w), out.height));
    }
    st.cleanup_ms = ms_since(t_clean);
    return out;
}

std::vector<imaging::Gray8> render_pdf_pages(const std::string& path, const Route& route,
                                             const Settings& settings) {
    const pdf::Document doc = pdf::Document::open(path);
    const int count = doc.page_count();
    PageRasterizer rasterizer(settings);
    std::vector<imaging::Gray8> pages;
    pages.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) pages.push_back(rasterizer.render_page(doc, i, route));
    return pages;
}

}  // namespace print_engine::raster

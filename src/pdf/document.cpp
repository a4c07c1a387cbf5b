#include "pdf/document.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <mupdf/fitz.h>

#include "platform/thread_cpu.h"

namespace pdf {
namespace {

// ---------------------------------------------------------------------------------------------
// MuPDF reports failures by longjmp. Every fz_try lives in one of the small functions of this
// section: they hold no C++ object and never return from inside fz_try, and they hand back a
// Status that the C++ side turns into an exception.

struct Status {
    int ok;
    char message[512];
    int code;  // MuPDF's error code: FZ_ERROR_MEMORY when memory ran out
};

void record_failure(fz_context* ctx, Status* status) {
    status->ok = 0;
    status->code = fz_caught(ctx);
    std::snprintf(status->message, sizeof status->message, "%s", fz_caught_message(ctx));
}

Status try_register_handlers(fz_context* ctx) {
    Status status = {1, "", 0};
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

Status try_open(fz_context* ctx, const char* path, fz_document** doc) {
    Status status = {1, "", 0};
    fz_try(ctx) {
        *doc = fz_open_document(ctx, path);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

Status try_count_pages(fz_context* ctx, fz_document* doc, int* count) {
    Status status = {1, "", 0};
    fz_try(ctx) {
        *count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

// As in try_draw, an object left out of the recording while memory was refused fails it.
Status try_load_page(fz_context* ctx, fz_document* doc, int index, fz_cookie* cookie,
                     fz_page** page_out, fz_display_list** list_out, fz_rect* bounds,
                     const std::atomic<std::uint64_t>& refused) {
    Status status = {1, "", 0};
    const int errors = cookie->errors;
    const std::uint64_t refused_before = refused.load(std::memory_order_relaxed);
    fz_page* page = nullptr;
    fz_display_list* list = nullptr;
    fz_device* dev = nullptr;
    fz_var(page);
    fz_var(list);
    fz_var(dev);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
        *bounds = fz_bound_page(ctx, page);
        // Contents, annotations and widgets, recorded once (as fz_new_display_list_from_page
        // does, with the cookie that lets another thread stop a page that takes too long).
        list = fz_new_display_list(ctx, *bounds);
        dev = fz_new_list_device(ctx, list);
        fz_run_page(ctx, page, dev, fz_identity, cookie);
        fz_close_device(ctx, dev);
        if (cookie->errors != errors && refused.load(std::memory_order_relaxed) != refused_before)
            fz_throw(ctx, FZ_ERROR_MEMORY, "memoria insuficiente para leerla entera");
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
    }
    fz_catch(ctx) {
        fz_drop_display_list(ctx, list);
        fz_drop_page(ctx, page);
        page = nullptr;
        list = nullptr;
        record_failure(ctx, &status);
    }
    *page_out = page;
    *list_out = list;
    return status;
}

Status try_page_bounds(fz_context* ctx, fz_document* doc, int index, fz_rect* bounds) {
    Status status = {1, "", 0};
    fz_page* page = nullptr;
    fz_var(page);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
        *bounds = fz_bound_page(ctx, page);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

// Draws the display list into `samples` as an 8-bit grey pixmap of `box`, white first.
// MuPDF goes on past an object it cannot draw, counting it in the cookie: when memory was
// refused meanwhile (`refused`: the document's count), the object may be an image it could not
// decode, and the drawing fails rather than leave it out.
Status try_draw(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_irect box,
                fz_rect scissor, fz_cookie* cookie, unsigned char* samples,
                const std::atomic<std::uint64_t>& refused) {
    Status status = {1, "", 0};
    const int errors = cookie->errors;
    const std::uint64_t refused_before = refused.load(std::memory_order_relaxed);
    fz_pixmap* pix = nullptr;
    fz_device* dev = nullptr;
    fz_var(pix);
    fz_var(dev);
    fz_try(ctx) {
        pix = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_gray(ctx), box, nullptr, 0, samples);
        fz_clear_pixmap_with_value(ctx, pix, 0xFF);
        dev = fz_new_draw_device(ctx, ctm, pix);
        fz_run_display_list(ctx, list, dev, fz_identity, scissor, cookie);
        fz_close_device(ctx, dev);
        if (cookie->errors != errors && refused.load(std::memory_order_relaxed) != refused_before)
            fz_throw(ctx, FZ_ERROR_MEMORY, "memoria insuficiente para dibujarla entera");
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, pix);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

// The bounds of what the display list marks inside `page` (device pixels at ctm): every
// object's bounds clipped to the page, united. Empty when nothing is marked there.
Status try_ink_bounds(fz_context* ctx, fz_display_list* list, fz_matrix ctm, fz_rect page,
                      fz_cookie* cookie, fz_rect* bounds) {
    Status status = {1, "", 0};
    fz_device* dev = nullptr;
    fz_path* clip = nullptr;
    fz_var(dev);
    fz_var(clip);
    *bounds = fz_empty_rect;
    fz_try(ctx) {
        clip = fz_new_path(ctx);
        fz_rectto(ctx, clip, page.x0, page.y0, page.x1, page.y1);
        dev = fz_new_bbox_device(ctx, bounds);
        // Marks outside the page (MuPDF clips them away when drawing) must not widen the bounds.
        fz_clip_path(ctx, dev, clip, 0, fz_identity, fz_infinite_rect);
        fz_run_display_list(ctx, list, dev, ctm, fz_infinite_rect, cookie);
        fz_pop_clip(ctx, dev);
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
        fz_drop_path(ctx, clip);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

// A device that notes, for every object the display list draws, clips with or groups, the
// rows of the page it may touch (its bounds, with a margin): as a count in `spans` that goes
// up on the first row a cut would split it and down after the last. A tiling pattern marks
// the whole page.
struct FootprintScan {
    fz_device super;
    int page_y0;
    int rows;
    int margin;
    int* spans;  // rows + 1 entries
    int whole;
    int groups_block;  // a cut may not pass through a transparency group
};

void note_rect(fz_device* dev, fz_rect r) {
    auto* scan = reinterpret_cast<FootprintScan*>(dev);
    if (fz_is_empty_rect(r)) return;
    if (fz_is_infinite_rect(r)) {
        scan->whole = 1;
        return;
    }
    // Cuts in (first, last) would split the object.
    const double first = std::floor(static_cast<double>(r.y0)) - scan->margin - scan->page_y0;
    const double last = std::ceil(static_cast<double>(r.y1)) + scan->margin - scan->page_y0;
    const int a = static_cast<int>(std::clamp(first, -1.0, static_cast<double>(scan->rows)));
    const int b = static_cast<int>(std::clamp(last, -1.0, static_cast<double>(scan->rows)));
    if (b - a < 2) return;
    ++scan->spans[a + 1];
    --scan->spans[b];
}

// A path that is one rectangle with its sides along the device's axes. MuPDF rasterises its
// filling as two vertical edges, which a band's border cuts at a whole row without changing a
// pixel, and clips with it by the scissor alone; so it need not keep a cut away.
struct AxisRect {
    fz_matrix ctm;
    fz_point p[5];
    int n;
    int moves;
    int bad;
};

void rect_add(AxisRect* r, float x, float y) {
    if (r->n == 5) {
        r->bad = 1;
        return;
    }
    r->p[r->n++] = fz_transform_point_xy(x, y, r->ctm);
}
void rect_moveto(fz_context*, void* arg, float x, float y) {
    auto* r = static_cast<AxisRect*>(arg);
    if (++r->moves > 1) r->bad = 1;
    rect_add(r, x, y);
}
void rect_lineto(fz_context*, void* arg, float x, float y) {
    rect_add(static_cast<AxisRect*>(arg), x, y);
}
void rect_curveto(fz_context*, void* arg, float, float, float, float, float, float) {
    static_cast<AxisRect*>(arg)->bad = 1;
}
void rect_closepath(fz_context*, void*) {}
void rect_rectto(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
    auto* r = static_cast<AxisRect*>(arg);
    if (r->n != 0 || ++r->moves > 1) r->bad = 1;
    rect_add(r, x0, y0);
    rect_add(r, x1, y0);
    rect_add(r, x1, y1);
    rect_add(r, x0, y1);
}

bool is_axis_rect(fz_context* ctx, const fz_path* path, fz_matrix ctm) {
    static const fz_path_walker walker = {rect_moveto, rect_lineto, rect_curveto, rect_closepath,
                                          nullptr,     nullptr,     nullptr,      rect_rectto};
    AxisRect r{};
    r.ctm = ctm;
    fz_walk_path(ctx, path, &walker, &r);
    int n = r.n;
    if (n == 5 && r.p[4].x == r.p[0].x && r.p[4].y == r.p[0].y) n = 4;
    if (r.bad || n != 4) return false;
    // Sides alternate between horizontal and vertical, whichever comes first.
    for (int start = 0; start < 2; ++start) {
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i) {
            const fz_point a = r.p[i], b = r.p[(i + 1) % 4];
            ok = (i + start) % 2 == 0 ? a.y == b.y : a.x == b.x;
        }
        if (ok) return true;
    }
    return false;
}

void note_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm,
                    fz_colorspace*, const float*, float, fz_color_params) {
    if (is_axis_rect(ctx, path, ctm)) return;
    note_rect(dev, fz_bound_path(ctx, path, nullptr, ctm));
}
void note_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                      const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace*, const float*,
                      float, fz_color_params) {
    note_rect(dev, fz_bound_path(ctx, path, stroke, ctm));
}
void note_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm,
                    fz_rect) {
    if (is_axis_rect(ctx, path, ctm)) return;
    note_rect(dev, fz_bound_path(ctx, path, nullptr, ctm));
}
void note_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                           const fz_stroke_state* stroke, fz_matrix ctm, fz_rect) {
    note_rect(dev, fz_bound_path(ctx, path, stroke, ctm));
}
void note_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                    fz_colorspace*, const float*, float, fz_color_params) {
    note_rect(dev, fz_bound_text(ctx, text, nullptr, ctm));
}
void note_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                      const fz_stroke_state* stroke, fz_matrix ctm, fz_colorspace*, const float*,
                      float, fz_color_params) {
    note_rect(dev, fz_bound_text(ctx, text, stroke, ctm));
}
void note_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
    note_rect(dev, fz_bound_text(ctx, text, nullptr, ctm));
}
void note_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                           const fz_stroke_state* stroke, fz_matrix ctm, fz_rect) {
    note_rect(dev, fz_bound_text(ctx, text, stroke, ctm));
}
void note_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float,
                     fz_color_params) {
    note_rect(dev, fz_bound_shade(ctx, shade, ctm));
}
void note_fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, float,
                     fz_color_params) {
    note_rect(dev, fz_transform_rect(fz_unit_rect, ctm));
}
void note_fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*,
                          const float*, float, fz_color_params) {
    note_rect(dev, fz_transform_rect(fz_unit_rect, ctm));
}
void note_clip_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_rect) {
    note_rect(dev, fz_transform_rect(fz_unit_rect, ctm));
}
void note_begin_mask(fz_context*, fz_device* dev, fz_rect area, int, fz_colorspace*, const float*,
                     fz_color_params) {
    note_rect(dev, area);
}
// A group is composited pixel by pixel inside its (whole-pixel) bounds, so a cut through it
// changes no pixel (what it draws is noted by itself); but each band then allocates its own
// part of the group's buffers, which only a page drawn whole anyway can afford.
void note_begin_group(fz_context*, fz_device* dev, fz_rect area, fz_colorspace*, int, int, int,
                      float) {
    if (reinterpret_cast<FootprintScan*>(dev)->groups_block) note_rect(dev, area);
}
int note_begin_tile(fz_context*, fz_device* dev, fz_rect, fz_rect, float, float, fz_matrix, int) {
    reinterpret_cast<FootprintScan*>(dev)->whole = 1;
    return 0;
}

void note_all_but_paths(fz_device* dev) {
    dev->fill_text = note_fill_text;
    dev->stroke_text = note_stroke_text;
    dev->clip_text = note_clip_text;
    dev->clip_stroke_text = note_clip_stroke_text;
    dev->fill_image = note_fill_image;
    dev->fill_image_mask = note_fill_image_mask;
    dev->clip_image_mask = note_clip_image_mask;
    dev->begin_mask = note_begin_mask;
    dev->begin_group = note_begin_group;
    dev->begin_tile = note_begin_tile;
}

// spans[r] for r in [0, rows]: see FootprintScan; whole set when no row can be cut.
// paths_only: only paths and shadings are noted (what MuPDF rasterises edge by edge).
Status try_footprints(fz_context* ctx, fz_display_list* list, fz_matrix ctm, int page_y0, int rows,
                      int margin, fz_cookie* cookie, int* spans, int* whole,
                      bool paths_only = false, bool groups_block = true) {
    Status status = {1, "", 0};
    fz_device* dev = nullptr;
    fz_var(dev);
    fz_try(ctx) {
        dev = fz_new_device_of_size(ctx, sizeof(FootprintScan));  // zeroed
        auto* scan = reinterpret_cast<FootprintScan*>(dev);
        scan->page_y0 = page_y0;
        scan->rows = rows;
        scan->margin = margin;
        scan->spans = spans;
        scan->groups_block = groups_block;
        dev->fill_path = note_fill_path;
        dev->stroke_path = note_stroke_path;
        dev->clip_path = note_clip_path;
        dev->clip_stroke_path = note_clip_stroke_path;
        dev->fill_shade = note_fill_shade;
        if (!paths_only) note_all_but_paths(dev);
        fz_run_display_list(ctx, list, dev, ctm, fz_infinite_rect, cookie);
        fz_close_device(ctx, dev);
        *whole = scan->whole;
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

// A device that only notes the largest image drawn (in image pixels).
struct ImageScan {
    fz_device super;
    std::uint64_t largest;
};

void note_image(fz_context*, fz_device* dev, fz_image* image, fz_matrix, float, fz_color_params) {
    auto* scan = reinterpret_cast<ImageScan*>(dev);
    const std::uint64_t pixels = static_cast<std::uint64_t>(image->w) * image->h;
    if (pixels > scan->largest) scan->largest = pixels;
}

Status try_largest_image(fz_context* ctx, fz_display_list* list, fz_cookie* cookie,
                         std::uint64_t* largest) {
    Status status = {1, "", 0};
    fz_device* dev = nullptr;
    fz_var(dev);
    fz_try(ctx) {
        dev = fz_new_device_of_size(ctx, sizeof(ImageScan));  // zeroed
        dev->fill_image = note_image;
        fz_run_display_list(ctx, list, dev, fz_identity, fz_infinite_rect, cookie);
        fz_close_device(ctx, dev);
        *largest = reinterpret_cast<ImageScan*>(dev)->largest;
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

Status try_empty_caches(fz_context* ctx) {
    Status status = {1, "", 0};
    fz_try(ctx) {
        fz_empty_store(ctx);
        fz_purge_glyph_cache(ctx);
    }
    fz_catch(ctx) {
        record_failure(ctx, &status);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Contexts: one per document, with its own locks, store, glyph cache and counting allocator.

struct Locks {
    std::mutex mutexes[FZ_LOCK_MAX];
};

void lock_mutex(void* user, int lock) {
    static_cast<Locks*>(user)->mutexes[lock].lock();
}
void unlock_mutex(void* user, int lock) {
    static_cast<Locks*>(user)->mutexes[lock].unlock();
}

// MuPDF would print its warnings and errors on stderr; failures reach the caller as exceptions.
void ignore_message(void*, const char*) {}

// Each block MuPDF gets carries its size in front, so that freeing it is counted; 16 bytes keep
// the block as aligned as malloc's.
constexpr std::size_t HEADER_BYTES = 16;

// What one document's allocator counts into.
struct AllocUser {
    MemoryMeter* meter = nullptr;
    std::atomic<std::uint64_t> refused{0};  // allocations of this document refused

    bool take(std::size_t bytes) {
        if (meter->take_for_mupdf(bytes)) return true;
        refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
};

void* counted_malloc(void* user, std::size_t size) {
    auto* counter = static_cast<AllocUser*>(user);
    if (size > SIZE_MAX - HEADER_BYTES || !counter->take(size + HEADER_BYTES)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER_BYTES));
    if (block == nullptr) {
        counter->meter->give_back_from_mupdf(size + HEADER_BYTES);
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    return block + HEADER_BYTES;
}

void counted_free(void* user, void* ptr) {
    if (ptr == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(ptr) - HEADER_BYTES;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    static_cast<AllocUser*>(user)->meter->give_back_from_mupdf(size + HEADER_BYTES);
    std::free(block);
}

void* counted_realloc(void* user, void* ptr, std::size_t size) {
    if (ptr == nullptr) return counted_malloc(user, size);
    auto* counter = static_cast<AllocUser*>(user);
    MemoryMeter* meter = counter->meter;
    unsigned char* block = static_cast<unsigned char*>(ptr) - HEADER_BYTES;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    if (size > SIZE_MAX - HEADER_BYTES) return nullptr;
    if (size > old && !counter->take(size - old)) return nullptr;
    auto* moved = static_cast<unsigned char*>(std::realloc(block, size + HEADER_BYTES));
    if (moved == nullptr) {
        if (size > old) meter->give_back_from_mupdf(size - old);
        return nullptr;
    }
    if (size < old) meter->give_back_from_mupdf(old - size);
    std::memcpy(moved, &size, sizeof size);
    return moved + HEADER_BYTES;
}

// Set while a page is drawn in plain bands on this thread.
thread_local bool t_decode_whole_images = false;

// Which part of an image MuPDF decodes. Drawing in bands asks for a different part of an
// image in every band, so each band would decode it again; while banding, an image that fits
// the document's store comfortably is decoded whole once and then found in the store by the
// next bands. Otherwise MuPDF's usual rule applies: the whole image when 90 % of it is needed,
// else the needed part with edges within 1 % of the border moved to the border.
void choose_image_area(void* store_bytes, int w, int h, int l2factor, fz_irect* area) {
    if (t_decode_whole_images) {
        const std::uint64_t decoded = (static_cast<std::uint64_t>(w) >> l2factor) *
                                      (static_cast<std::uint64_t>(h) >> l2factor) * 4;
        if (decoded <= *static_cast<const std::size_t*>(store_bytes) / 4) {
            *area = {0, 0, w, h};
            return;
        }
    }
    const std::int64_t needed =
        static_cast<std::int64_t>(area->x1 - area->x0) * (area->y1 - area->y0);
    if (needed >= (static_cast<std::int64_t>(w) * h / 10) * 9) {
        *area = {0, 0, w, h};
        return;
    }
    if (area->x0 <= w / 100) area->x0 = 0;
    if (area->y0 <= h / 100) area->y0 = 0;
    if (area->x1 >= w * 99 / 100) area->x1 = w;
    if (area->y1 >= h * 99 / 100) area->y1 = h;
}

// A context of its own for one document: locks, store and glyph cache that no other document
// shares, and MuPDF's memory counted into meter. Null when MuPDF cannot start.
fz_context* new_document_context(Locks* locks, AllocUser* counter, std::size_t* store_bytes) {
    const fz_alloc_context alloc = {counter, counted_malloc, counted_realloc, counted_free};
    const fz_locks_context lock_functions = {locks, lock_mutex, unlock_mutex};
    fz_context* ctx = fz_new_context(&alloc, &lock_functions, *store_bytes);
    if (ctx == nullptr) return nullptr;
    fz_set_error_callback(ctx, ignore_message, nullptr);
    fz_set_warning_callback(ctx, ignore_message, nullptr);
    fz_tune_image_decode(ctx, choose_image_area, store_bytes);
    if (!try_register_handlers(ctx).ok) {
        fz_drop_context(ctx);
        return nullptr;
    }
    return ctx;
}

struct BandingScope {
    BandingScope() { t_decode_whole_images = true; }
    ~BandingScope() { t_decode_whole_images = false; }
    BandingScope(const BandingScope&) = delete;
    BandingScope& operator=(const BandingScope&) = delete;
};

// Rows of device pixels kept between MuPDF's bounds of the ink and the rows drawn alone.
constexpr int INK_MARGIN_PX = 8;

fz_matrix zoom_matrix(double zoom) {
    const auto z = static_cast<float>(zoom);
    return fz_scale(z, z);
}

std::size_t pixel_bytes(const PixelBox& box) {
    try {
        return imaging::checked_area(box.width(), box.height());
    } catch (const imaging::ImageError&) {
        throw PdfError("Página demasiado grande para renderizar: " + std::to_string(box.width()) +
                       "×" + std::to_string(box.height()) + " px");
    }
}

// What MuPDF draws for rows [y0, y1) of a page of pixel box `box`: the pixmap's rectangle and
// the scissor (in page space) that lets only what touches the rows, with a margin of two
// pixels, reach the device; the whole page unclipped.
struct BandArea {
    fz_irect pixels;
    fz_rect scissor;
};

BandArea band_area(const PixelBox& box, int y0, int y1, fz_matrix ctm) {
    BandArea a{fz_make_irect(box.x0, y0, box.x1, y1), fz_infinite_rect};
    if (y0 != box.y0 || y1 != box.y1) {
        a.scissor = fz_transform_rect(
            fz_make_rect(static_cast<float>(box.x0 - 2), static_cast<float>(y0 - 2),
                         static_cast<float>(box.x1 + 2), static_cast<float>(y1 + 2)),
            fz_invert_matrix(ctm));
    }
    return a;
}

PdfError render_error(int index, const Status& status) {
    return PdfError("Error al renderizar la página " + std::to_string(index + 1) + ": " +
                    status.message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::uint8_t* PixelBuffer::reserve(std::size_t bytes) {
    if (bytes > size_ || !data_) {
        data_.reset();
        size_ = 0;
        data_.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(bytes, 1)]);
        if (!data_) {
            throw PdfError("Memoria insuficiente para renderizar la página (" +
                           std::to_string(bytes >> 20) + " MB)");
        }
        size_ = bytes;
    }
    return data_.get();
}

void PixelBuffer::release() {
    data_.reset();
    size_ = 0;
}

bool MemoryMeter::take_for_mupdf(std::size_t bytes) {
    std::size_t now = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || now > limit_ - bytes) {
            refusals_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!used_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    mupdf_.fetch_add(bytes, std::memory_order_relaxed);
    note_peak(now + bytes);
    return true;
}

void MemoryMeter::give_back_from_mupdf(std::size_t bytes) {
    mupdf_.fetch_sub(bytes, std::memory_order_relaxed);
    used_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryMeter::reserve(std::size_t bytes) {
    note_peak(used_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void MemoryMeter::unreserve(std::size_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
}

void MemoryMeter::note_peak(std::size_t now) {
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

struct Document::Impl {
    // Declared first, so that they outlive the context that uses them.
    std::shared_ptr<MemoryMeter> meter;
    std::unique_ptr<AllocUser> alloc = std::make_unique<AllocUser>();
    std::unique_ptr<Locks> locks = std::make_unique<Locks>();
    std::size_t store_bytes = STORE_BYTES;
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
    // MuPDF reads cookie.abort between drawing operations; cancel() sets it from another
    // thread, and on the cookies of the helper threads drawing bands.
    fz_cookie cookie{};
    std::mutex helpers_mutex;
    std::vector<fz_cookie*> helper_cookies;
    std::vector<const platform::ThreadCpuClock*> helper_clocks;
    std::chrono::nanoseconds helper_cpu_done{0};

    bool cancelled() { return std::atomic_ref<int>(cookie.abort).load() != 0; }

    ~Impl() {
        if (ctx != nullptr) {
            fz_drop_document(ctx, doc);
            fz_drop_context(ctx);
        }
    }
};

struct Page::Impl {
    Document::Impl* doc = nullptr;
    fz_context* ctx = nullptr;
    fz_page* page = nullptr;
    fz_display_list* list = nullptr;
    Bounds bounds;
    int index = 0;
    std::optional<std::uint64_t> largest_image;  // pixels of the largest image drawn, once scanned

    fz_cookie* cookie() { return &doc->cookie; }
    // A page stopped by Document::cancel() fails whatever MuPDF drew.
    void check_cancelled() {
        if (doc->cancelled()) throw Cancelled("Página " + std::to_string(index + 1) + " cancelada");
    }

    ~Impl() {
        if (ctx != nullptr) {
            fz_drop_display_list(ctx, list);
            fz_drop_page(ctx, page);
        }
    }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::open(const std::string& path, const OpenOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->meter = options.meter ? options.meter : std::make_shared<MemoryMeter>();
    impl->store_bytes = options.store_bytes;
    impl->alloc->meter = impl->meter.get();
    impl->ctx = new_document_context(impl->locks.get(), impl->alloc.get(), &impl->store_bytes);
    if (impl->ctx == nullptr) throw OutOfMemory("Memoria insuficiente para iniciar MuPDF");
    const Status status = try_open(impl->ctx, path.c_str(), &impl->doc);
    if (!status.ok) {
        throw PdfError(std::string("No es un PDF válido: MuPDF no pudo abrirlo (") +
                       status.message + ")");
    }
    return Document(std::move(impl));
}

int Document::page_count() const {
    int count = 0;
    const Status status = try_count_pages(impl_->ctx, impl_->doc, &count);
    if (!status.ok) {
        throw PdfError(std::string("No se pudieron contar las páginas del PDF: ") + status.message);
    }
    return count;
}

Page Document::load_page(int index) const {
    auto impl = std::make_unique<Page::Impl>();
    impl->ctx = impl_->ctx;
    fz_rect rect;
    impl->doc = impl_.get();
    impl->index = index;
    const Status status = try_load_page(impl_->ctx, impl_->doc, index, &impl_->cookie, &impl->page,
                                        &impl->list, &rect, impl_->alloc->refused);
    impl->check_cancelled();
    if (!status.ok) {
        const std::string text =
            "No se pudo cargar la página " + std::to_string(index + 1) + ": " + status.message;
        // Memory that ran out (the system's, not only the budget's) is told as such.
        if (status.code == FZ_ERROR_MEMORY) throw OutOfMemory(text);
        throw PdfError(text);
    }
    impl->bounds = {rect.x0, rect.y0, rect.x1, rect.y1};
    return Page(std::move(impl));
}

Page::Page(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Page::Page(Page&&) noexcept = default;
Page& Page::operator=(Page&&) noexcept = default;
Page::~Page() = default;

Bounds Page::bounds() const {
    return impl_->bounds;
}

PixelBox Page::pixel_box(double zoom) const {
    return pdf::pixel_box(impl_->bounds, zoom);
}

PixelBox pixel_box(const Bounds& b, double zoom) {
    const fz_irect box =
        fz_round_rect(fz_transform_rect(fz_make_rect(b.x0, b.y0, b.x1, b.y1), zoom_matrix(zoom)));
    return {box.x0, box.y0, box.x1, box.y1};
}

Bounds Document::page_bounds(int index) const {
    fz_rect rect{};
    const Status status = try_page_bounds(impl_->ctx, impl_->doc, index, &rect);
    if (!status.ok) {
        throw PdfError("No se pudo cargar la página " + std::to_string(index + 1) + ": " +
                       status.message);
    }
    return {rect.x0, rect.y0, rect.x1, rect.y1};
}

imaging::ConstView Page::render(double zoom, PixelBuffer& buffer) const {
    return render_rows(zoom, {0, pixel_box(zoom).height()}, buffer);
}

RowRange Page::ink_rows(double zoom) const {
    const PixelBox box = pixel_box(zoom);
    const RowRange all{0, std::max(0, box.height())};
    if (box.width() <= 0 || box.height() <= 0) return all;
    fz_rect ink;
    const Status status =
        try_ink_bounds(impl_->ctx, impl_->list, zoom_matrix(zoom),
                       fz_make_rect(static_cast<float>(box.x0), static_cast<float>(box.y0),
                                    static_cast<float>(box.x1), static_cast<float>(box.y1)),
                       impl_->cookie(), &ink);
    impl_->check_cancelled();
    // Drawing reports what went wrong, if anything does.
    if (!status.ok || fz_is_infinite_rect(ink)) return all;
    if (fz_is_empty_rect(ink)) return {0, 0};
    // MuPDF's bounds hold what it draws; the margin keeps every edge it rasterises clear of
    // the range's ends, so that clipping to the range changes nothing inside it.
    const double first = std::floor(static_cast<double>(ink.y0)) - INK_MARGIN_PX - box.y0;
    const double last = std::ceil(static_cast<double>(ink.y1)) + INK_MARGIN_PX - box.y0;
    const int f = static_cast<int>(std::clamp(first, 0.0, static_cast<double>(all.last)));
    const int l =
        static_cast<int>(std::clamp(last, static_cast<double>(f), static_cast<double>(all.last)));
    return {f, l};
}

imaging::ConstView Page::render_rows(double zoom, RowRange rows, PixelBuffer& buffer) const {
    const PixelBox box = pixel_box(zoom);
    rows.first = std::clamp(rows.first, 0, std::max(0, box.height()));
    rows.last = std::clamp(rows.last, rows.first, std::max(0, box.height()));
    const PixelBox part{box.x0, box.y0 + rows.first, box.x1, box.y0 + rows.last};
    const std::size_t bytes = pixel_bytes(part);
    if (bytes == 0)
        return {part.width(), part.height(), static_cast<std::size_t>(part.width()), nullptr};
    std::uint8_t* samples = buffer.reserve(bytes);
    // Part of a page: only what touches it (with a margin of two pixels) goes to the device.
    const fz_matrix ctm = zoom_matrix(zoom);
    const fz_rect scissor =
        part.y0 == box.y0 && part.y1 == box.y1
            ? fz_infinite_rect
            : fz_transform_rect(
                  fz_make_rect(static_cast<float>(part.x0 - 2), static_cast<float>(part.y0 - 2),
                               static_cast<float>(part.x1 + 2), static_cast<float>(part.y1 + 2)),
                  fz_invert_matrix(ctm));
    const Status status =
        try_draw(impl_->ctx, impl_->list, ctm, fz_make_irect(part.x0, part.y0, part.x1, part.y1),
                 scissor, impl_->cookie(), samples, impl_->doc->alloc->refused);
    impl_->check_cancelled();
    if (!status.ok) throw render_error(impl_->index, status);
    return {part.width(), part.height(), static_cast<std::size_t>(part.width()), samples};
}

std::vector<int> Page::exact_band_cuts(double zoom, RowRange rows, int band_rows,
                                       bool through_groups) const {
    const PixelBox box = pixel_box(zoom);
    rows.first = std::clamp(rows.first, 0, std::max(0, box.height()));
    rows.last = std::clamp(rows.last, rows.first, std::max(0, box.height()));
    std::vector<int> cuts{rows.first};
    band_rows = std::max(band_rows, 1);
    if (rows.count() > band_rows) {
        std::vector<int> spans(static_cast<std::size_t>(box.height()) + 1, 0);
        int whole = 0;
        const Status status = try_footprints(impl_->ctx, impl_->list, zoom_matrix(zoom), box.y0,
                                             box.height(), INK_MARGIN_PX, impl_->cookie(),
                                             spans.data(), &whole, false, !through_groups);
        impl_->check_cancelled();
        if (status.ok && !whole) {
            // free[r]: a cut before row r splits nothing.
            std::vector<bool> free(spans.size());
            int open = 0;
            for (std::size_t r = 0; r < spans.size(); ++r) {
                open += spans[r];
                free[r] = open == 0;
            }
            int start = rows.first;
            while (rows.last - start > band_rows) {
                int cut = 0;
                for (int r = start + band_rows; r > start && cut == 0; --r)
                    if (free[r]) cut = r;
                for (int r = start + band_rows + 1; r < rows.last && cut == 0; ++r)
                    if (free[r]) cut = r;
                if (cut == 0) break;
                cuts.push_back(cut);
                start = cut;
            }
        }
    }
    cuts.push_back(rows.last);
    return cuts;
}

int Page::band_rows(double zoom, int band_rows) const {
    const PixelBox box = pixel_box(zoom);
    if (box.height() <= 0) return std::max(band_rows, 1);
    // The draw device converts a colour image to grey as a whole before it draws the part a
    // band needs, so a page with a large image is drawn in a few tall bands instead.
    if (!impl_->largest_image) {
        std::uint64_t largest = 0;
        const Status scan = try_largest_image(impl_->ctx, impl_->list, impl_->cookie(), &largest);
        impl_->check_cancelled();
        if (!scan.ok) throw render_error(impl_->index, scan);
        impl_->largest_image = largest;
    }
    if (*impl_->largest_image >= LARGE_IMAGE_PIXELS) {
        band_rows = std::max(band_rows, (box.height() + MAX_IMAGE_BANDS - 1) / MAX_IMAGE_BANDS);
    }
    return std::clamp(band_rows, 1, box.height());
}

void Document::cancel() {
    std::atomic_ref<int>(impl_->cookie.abort).store(1);
    std::lock_guard<std::mutex> lock(impl_->helpers_mutex);
    for (fz_cookie* c : impl_->helper_cookies) std::atomic_ref<int>(c->abort).store(1);
}

std::uint64_t Document::memory_refusals() const {
    return impl_->alloc->refused.load(std::memory_order_relaxed);
}

void Document::empty_caches() {
    // Nothing is lost when this fails: the caches stay as they were.
    (void)try_empty_caches(impl_->ctx);
}

const MemoryMeter& Document::meter() const {
    return *impl_->meter;
}

std::chrono::nanoseconds Document::helper_cpu_time() const {
    std::lock_guard<std::mutex> lock(impl_->helpers_mutex);
    std::chrono::nanoseconds total = impl_->helper_cpu_done;
    for (const auto* clock : impl_->helper_clocks) total += clock->used();
    return total;
}

void Page::render_bands(double zoom, int band_rows, PixelBuffer& buffer,
                        const std::function<void(imaging::ConstView band)>& consume) const {
    render_bands(zoom, band_rows, &buffer, 1, consume);
}

void Page::render_bands(double zoom, int band_rows, PixelBuffer* buffers, int count,
                        const std::function<void(imaging::ConstView band)>& consume) const {
    const PixelBox box = pixel_box(zoom);
    if (box.width() <= 0 || box.height() <= 0) return;
    band_rows = this->band_rows(zoom, band_rows);
    const std::size_t band_bytes = pixel_bytes({0, 0, box.width(), band_rows});
    const fz_matrix ctm = zoom_matrix(zoom);
    const fz_matrix to_page = fz_invert_matrix(ctm);
    // Bands that no ink reaches are white without asking MuPDF.
    const RowRange ink = ink_rows(zoom);
    const BandingScope banding;
    int band = 0;
    for (int y = box.y0; y < box.y1; y += band_rows, ++band) {
        const int y1 = std::min(y + band_rows, box.y1);
        std::uint8_t* samples = buffers[band % count].reserve(band_bytes);
        if (y1 - box.y0 <= ink.first || y - box.y0 >= ink.last) {
            std::memset(samples, 0xFF, static_cast<std::size_t>(box.width()) * (y1 - y));
            consume({box.width(), y1 - y, static_cast<std::size_t>(box.width()), samples});
            continue;
        }
        // Only what touches the band (with a margin of two pixels) is run through the device.
        const fz_rect scissor = fz_transform_rect(
            fz_make_rect(static_cast<float>(box.x0 - 2), static_cast<float>(y - 2),
                         static_cast<float>(box.x1 + 2), static_cast<float>(y1 + 2)),
            to_page);
        const Status status =
            try_draw(impl_->ctx, impl_->list, ctm, fz_make_irect(box.x0, y, box.x1, y1), scissor,
                     impl_->cookie(), samples, impl_->doc->alloc->refused);
        impl_->check_cancelled();
        if (!status.ok) throw render_error(impl_->index, status);
        consume({box.width(), y1 - y, static_cast<std::size_t>(box.width()), samples});
    }
}

}  // namespace pdf

namespace pdf {
namespace {

// The bands of one page drawn by helper threads, each with a context cloned from the
// document's, and handed to the caller in order. Band k goes into buffer k % buffers.size();
// a helper starts band k only once the caller is done with band k - buffers.size() (it has
// returned from consuming the band after that one).
class BandDrawing {
  public:
    BandDrawing(Page::Impl& page, Document::Impl& doc, double zoom, const std::vector<int>& cuts,
                bool share_images, std::vector<PixelBuffer>& buffers)
        : page_(page),
          doc_(doc),
          ctm_(zoom_matrix(zoom)),
          box_(pixel_box(page.bounds, zoom)),
          cuts_(cuts),
          share_images_(share_images),
          buffers_(buffers),
          ready_(cuts.size() - 1, 0),
          failures_(cuts.size() - 1) {}

    // Joins the helpers on every path.
    ~BandDrawing() {
        stop();
        for (auto& t : helpers_) t.join();
    }
    BandDrawing(const BandDrawing&) = delete;
    BandDrawing& operator=(const BandDrawing&) = delete;

    // False when not one helper could be started (no memory for its stack).
    bool start(int threads) {
        helpers_.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            try {
                helpers_.emplace_back([this] { help(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers draw the same bands
            }
        }
        return !helpers_.empty();
    }

    // The next band, once drawn; nullopt with the page failed or cancelled.
    std::optional<imaging::ConstView> band(int k) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ready_[k] && !failed_) {
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            if (doc_.cancelled()) failed_ = true;
        }
        if (failed_ || failures_[k]) return std::nullopt;
        const int rows = cuts_[k + 1] - cuts_[k];
        return imaging::ConstView{box_.width(), rows, static_cast<std::size_t>(box_.width()),
                                  buffers_[k % buffers_.size()].reserve(0)};
    }

    void consumed() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++consumed_;
        }
        changed_.notify_all();
    }

    // After a band came back empty: the page's error.
    [[noreturn]] void fail() {
        stop();
        for (auto& t : helpers_) t.join();
        helpers_.clear();
        page_check_cancelled();
        if (error_) std::rethrow_exception(error_);
        for (const auto& f : failures_)
            if (f) throw render_error(page_.index, *f);
        throw PdfError("Error al renderizar la página " + std::to_string(page_.index + 1));
    }

  private:
    void page_check_cancelled() {
        if (doc_.cancelled())
            throw Cancelled("Página " + std::to_string(page_.index + 1) + " cancelada");
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
            stopping_ = true;
        }
        changed_.notify_all();
    }

    // The next band this helper may draw, or -1 when there is none.
    int take() {
        std::unique_lock<std::mutex> lock(mutex_);
        const int slots = static_cast<int>(buffers_.size());
        changed_.wait(lock, [&] {
            return stopping_ || next_ >= static_cast<int>(ready_.size()) ||
                   next_ - consumed_ <= slots - 2;
        });
        if (stopping_ || next_ >= static_cast<int>(ready_.size())) return -1;
        return next_++;
    }

    void finish_band(int k, const Status& status) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_[k] = 1;
            if (!status.ok) {
                failures_[k] = status;
                failed_ = true;
            }
        }
        changed_.notify_all();
    }

    Status draw(fz_context* ctx, fz_cookie* cookie, int k) {
        const int y0 = box_.y0 + cuts_[k], y1 = box_.y0 + cuts_[k + 1];
        std::uint8_t* samples = nullptr;
        try {
            samples =
                buffers_[k % buffers_.size()].reserve(pixel_bytes({box_.x0, y0, box_.x1, y1}));
        } catch (const PdfError& e) {
            Status status = {0, "", 0};
            std::snprintf(status.message, sizeof status.message, "%s", e.what());
            return status;
        }
        const BandArea area = band_area(box_, y0, y1, ctm_);
        return try_draw(ctx, page_.list, ctm_, area.pixels, area.scissor, cookie, samples,
                        doc_.alloc->refused);
    }

    void help() {
        fz_context* ctx = fz_clone_context(doc_.ctx);
        fz_cookie cookie{};
        std::optional<platform::ThreadCpuClock> clock;
        try {
            clock = platform::ThreadCpuClock::of_this_thread();
        } catch (const std::exception&) {
        }
        try {
            enlist(&cookie, clock ? &*clock : nullptr);
        } catch (const std::bad_alloc&) {
            // Not stopped by cancel() then: the caller sees it and stops waiting for this one.
        }
        t_decode_whole_images = share_images_;
        // Nothing may leave a helper thread: an error (memory running out while a message is
        // made) fails the page on the caller's thread, which throws it again.
        try {
            for (int k = take(); k >= 0; k = take()) {
                Status status = {0, "No se pudo crear un contexto de MuPDF", FZ_ERROR_MEMORY};
                if (ctx != nullptr) {
                    fz_set_error_callback(ctx, ignore_message, nullptr);
                    fz_set_warning_callback(ctx, ignore_message, nullptr);
                    status = draw(ctx, &cookie, k);
                }
                finish_band(k, status);
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                failed_ = true;
            }
            changed_.notify_all();
        }
        t_decode_whole_images = false;
        delist(&cookie, clock ? &*clock : nullptr);
        if (ctx != nullptr) fz_drop_context(ctx);
    }

    void enlist(fz_cookie* cookie, const platform::ThreadCpuClock* clock) {
        std::lock_guard<std::mutex> lock(doc_.helpers_mutex);
        if (doc_.cancelled()) std::atomic_ref<int>(cookie->abort).store(1);
        doc_.helper_cookies.push_back(cookie);
        if (clock) doc_.helper_clocks.push_back(clock);
    }

    void delist(fz_cookie* cookie, const platform::ThreadCpuClock* clock) {
        std::lock_guard<std::mutex> lock(doc_.helpers_mutex);
        auto& cookies = doc_.helper_cookies;
        cookies.erase(std::remove(cookies.begin(), cookies.end(), cookie), cookies.end());
        if (!clock) return;
        auto& clocks = doc_.helper_clocks;
        clocks.erase(std::remove(clocks.begin(), clocks.end(), clock), clocks.end());
        doc_.helper_cpu_done += clock->used();
    }

    Page::Impl& page_;
    Document::Impl& doc_;
    const fz_matrix ctm_;
    const PixelBox box_;
    const std::vector<int>& cuts_;
    const bool share_images_;
    std::vector<PixelBuffer>& buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> ready_;
    std::vector<std::optional<Status>> failures_;
    int next_ = 0;
    int consumed_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;          // what ended a helper, if anything did
    std::vector<std::thread> helpers_;  // last: joined before the rest goes
};

}  // namespace

namespace {

// MuPDF draws a path that crosses a band's border differently along its edges below the
// border (it starts them where they cross it), so the plain bands of a page whose borders would
// cross many paths (a dense drawing) are cut further apart: 4 times fewer differing pixels.
constexpr int DENSE_PATHS_PER_CUT = 32;
constexpr int DENSE_BAND_FACTOR = 4;

// Paths (and shadings) that the cuts every band_rows rows of `rows` would cross, on average.
double paths_per_cut(const Page::Impl& page, double zoom, const PixelBox& box, RowRange rows,
                     int band_rows) {
    if (rows.count() <= band_rows) return 0;
    std::vector<int> spans(static_cast<std::size_t>(box.height()) + 1, 0);
    int whole = 0;
    const Status status =
        try_footprints(page.ctx, page.list, zoom_matrix(zoom), box.y0, box.height(), 0,
                       &page.doc->cookie, spans.data(), &whole, true);
    if (!status.ok) return 0;  // drawing reports what went wrong, if anything does
    std::int64_t crossed = 0, cuts = 0;
    int open = 0, next = rows.first + band_rows;
    for (int r = 0; r < rows.last && next < rows.last; ++r) {
        open += spans[static_cast<std::size_t>(r)];
        if (r != next) continue;
        crossed += open;
        ++cuts;
        next += band_rows;
    }
    return cuts > 0 ? static_cast<double>(crossed) / static_cast<double>(cuts) : 0;
}

}  // namespace

std::vector<int> Page::plain_band_cuts(double zoom, RowRange rows, int band_rows) const {
    const PixelBox box = pixel_box(zoom);
    rows.first = std::clamp(rows.first, 0, std::max(0, box.height()));
    rows.last = std::clamp(rows.last, rows.first, std::max(0, box.height()));
    band_rows = this->band_rows(zoom, band_rows);
    const double crossed = paths_per_cut(*impl_, zoom, box, rows, band_rows);
    impl_->check_cancelled();
    if (crossed > DENSE_PATHS_PER_CUT)
        band_rows = std::min(band_rows * DENSE_BAND_FACTOR, std::max(1, rows.count()));
    std::vector<int> cuts;
    for (int y = rows.first; y < rows.last; y += band_rows) cuts.push_back(y);
    cuts.push_back(rows.last);
    if (cuts.size() == 1) cuts.insert(cuts.begin(), rows.first);
    return cuts;
}

bool Page::draws_large_image() const {
    return largest_image_pixels() >= LARGE_IMAGE_PIXELS;
}

std::uint64_t Page::largest_image_pixels() const {
    if (!impl_->largest_image) {
        std::uint64_t largest = 0;
        const Status scan = try_largest_image(impl_->ctx, impl_->list, impl_->cookie(), &largest);
        impl_->check_cancelled();
        if (!scan.ok) throw render_error(impl_->index, scan);
        impl_->largest_image = largest;
    }
    return *impl_->largest_image;
}

void Page::render_cut_bands(double zoom, const std::vector<int>& cuts, int threads,
                            bool share_images, std::vector<PixelBuffer>& buffers,
                            const std::function<void(imaging::ConstView band)>& consume) const {
    const int bands = static_cast<int>(cuts.size()) - 1;
    if (bands <= 0) return;
    threads = std::clamp(threads, 1, bands);
    if (buffers.size() < static_cast<std::size_t>(cut_band_buffers(threads)))
        buffers.resize(static_cast<std::size_t>(cut_band_buffers(threads)));
    std::optional<BandDrawing> drawing;
    if (threads > 1) {
        drawing.emplace(*impl_, *impl_->doc, zoom, cuts, share_images, buffers);
        if (!drawing->start(threads)) drawing.reset();
    }
    if (!drawing) {
        std::optional<BandingScope> banding;
        if (share_images) banding.emplace();
        for (int k = 0; k < bands; ++k)
            consume(render_rows(zoom, {cuts[k], cuts[k + 1]}, buffers[k % 2]));
        return;
    }
    for (int k = 0; k < bands; ++k) {
        const std::optional<imaging::ConstView> band = drawing->band(k);
        if (!band) drawing->fail();
        consume(*band);
        drawing->consumed();
    }
}

}  // namespace pdf

// PDF documents through MuPDF, safe to use from several threads at once.
//
// Every Document has a MuPDF context of its own, with its own resource store and glyph cache
// (threads drawing different documents never evict each other's glyphs or wait on each
// other's locks) and an allocator that counts its bytes into a MemoryMeter. A Document and its
// Pages belong to one thread at a time; a page drawn in bands on several threads uses contexts
// cloned from its document's for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace pdf {

// A MuPDF failure; what() says what was being done and MuPDF's own reason.
class PdfError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Page bounds in points, as displayed (after the page's rotation).
struct Bounds {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return static_cast<double>(x1) - x0; }
    double height() const { return static_cast<double>(y1) - y0; }
};

// A rectangle of device pixels, half-open.
struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

// Rows [first, last) of a page's pixels, counted from the top of its pixel box.
struct RowRange {
    int first = 0, last = 0;
    int count() const { return last - first; }
};

// The pixels of a page of these bounds drawn at zoom: scaled and rounded outward.
PixelBox pixel_box(const Bounds& bounds, double zoom);

// Memory that MuPDF renders into, kept from one page or band to the next so that large blocks
// are not requested from the system again for each of them. Not initialised: every render
// clears what it uses.
class PixelBuffer {
  public:
    std::uint8_t* reserve(std::size_t bytes);
    void release();
    std::size_t size() const { return size_; }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Bytes of a document's resource store (decoded images, fonts) by default.
inline constexpr std::size_t STORE_BYTES = std::size_t{256} << 20;

// Memory counted against one limit: every byte MuPDF allocates for the documents opened with
// the meter, as it allocates and frees it, and what callers reserve for their own buffers.
// An allocation of MuPDF beyond the limit fails (MuPDF first empties its caches), and with it
// the page that asked for it. Thread-safe; must outlive the documents opened with it.
class MemoryMeter {
  public:
    explicit MemoryMeter(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    MemoryMeter(const MemoryMeter&) = delete;
    MemoryMeter& operator=(const MemoryMeter&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t mupdf_bytes() const { return mupdf_.load(std::memory_order_relaxed); }
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    // Allocations of MuPDF refused so far.
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

    // For MuPDF's allocator: false (nothing counted) when `bytes` more would pass the limit.
    bool take_for_mupdf(std::size_t bytes);
    void give_back_from_mupdf(std::size_t bytes);
    // Caller's own memory, counted without a limit: the caller has admitted it.
    void reserve(std::size_t bytes);
    void unreserve(std::size_t bytes);

  private:
    void note_peak(std::size_t now);
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0}, mupdf_{0}, peak_{0};
    std::atomic<std::uint64_t> refusals_{0};
};

struct OpenOptions {
    // Counts (and limits) what MuPDF allocates for the document; none: counted on its own.
    std::shared_ptr<MemoryMeter> meter;
    std::size_t store_bytes = STORE_BYTES;
};

// Banding of pages with large images (see Page::render_bands).
inline constexpr std::uint64_t LARGE_IMAGE_PIXELS = std::uint64_t{1} << 20;
inline constexpr int MAX_IMAGE_BANDS = 8;

// A page stopped by Document::cancel().
class Cancelled : public PdfError {
  public:
    using PdfError::PdfError;
};

// MuPDF could not get the memory to start a context for a document.
class OutOfMemory : public PdfError {
  public:
    using PdfError::PdfError;
};

class Page;

class Document {
  public:
    // Throws PdfError when MuPDF cannot open the file, OutOfMemory when it cannot start.
    static Document open(const std::string& path, const OpenOptions& options = {});

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    int page_count() const;
    // index from 0. Throws PdfError when the page cannot be loaded.
    Page load_page(int index) const;
    // The bounds of page `index` without recording its contents.
    Bounds page_bounds(int index) const;

    // From any thread: stops MuPDF's work on this document soon; what is loading or drawing
    // then, and everything after, throws Cancelled.
    void cancel();

    // Allocations MuPDF was refused for this document (its meter's limit) so far.
    std::uint64_t memory_refusals() const;
    // Gives back to the meter what MuPDF keeps for this document only to go faster: its store
    // (decoded images, fonts) and glyph cache, what is in use staying. For a page of another
    // document that must be drawn alone in the memory there is.
    void empty_caches();
    const MemoryMeter& meter() const;
    // Processor time of the helper threads that have drawn bands for this document's pages
    // (see Page::render_cut_bands), the running ones included; readable from any thread.
    std::chrono::nanoseconds helper_cpu_time() const;

    struct Impl;

  private:
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One loaded page with its contents and annotations recorded once as a display list, which
// is then drawn whole or band by band. Must not outlive its Document.
class Page {
  public:
    Page(Page&&) noexcept;
    Page& operator=(Page&&) noexcept;
    ~Page();

    Bounds bounds() const;
    // The pixels of the page drawn at zoom: its bounds scaled and rounded outward.
    PixelBox pixel_box(double zoom) const;

    // The rows of the bands render_bands draws for band_rows: taller for a page with a large
    // image (see render_bands), at most the page's height.
    int band_rows(double zoom, int band_rows) const;

    // Draws the whole page in 8-bit grey without alpha on white into buffer and returns it as
    // an image (valid until the buffer is reused).
    imaging::ConstView render(double zoom, PixelBuffer& buffer) const;

    // The rows of pixel_box(zoom), counted from its top, outside which the page puts no ink:
    // the bounds MuPDF gives its contents within the page, with a margin. Drawn whole, the page
    // is white outside them; when they cannot be found, all rows.
    RowRange ink_rows(double zoom) const;
    // Rows [rows.first, rows.last) of the whole-page drawing, drawn alone: where no ink
    // reaches the edges of the range, MuPDF draws every pixel in it as it does for the whole
    // page. The view is valid until the buffer is reused.
    imaging::ConstView render_rows(double zoom, RowRange rows, PixelBuffer& buffer) const;
    // Where `rows` can be cut into bands that render_rows draws exactly as the whole page: the
    // rows between them that nothing the page draws (or clips with) comes near. The bands are
    // of about band_rows rows, longer where no row is free; the result starts with rows.first
    // and ends with rows.last (just these two: one band). through_groups: cuts may also pass
    // through transparency groups, whose buffers each band then allocates for its own rows.
    std::vector<int> exact_band_cuts(double zoom, RowRange rows, int band_rows,
                                     bool through_groups = false) const;

    // Plain cuts of `rows` every band_rows rows (see band_rows), for render_cut_bands: such
    // bands differ from the whole-page drawing only in pixels on edges that cross a cut.
    std::vector<int> plain_band_cuts(double zoom, RowRange rows, int band_rows) const;

    // Draws the bands [cuts[k], cuts[k + 1]) of the page, on up to `threads` helper threads
    // (each with a context cloned from the document's, so decoded images are shared) and hands
    // them to consume on the calling thread, top to bottom, each valid until consume has
    // returned for the band after it. With one thread the bands are drawn on the calling
    // thread. A band that fails fails the page with its text.
    // share_images: decode each image whole once for all bands (plain bands, which cut
    // through images); exact bands never do, so they draw as the whole page does. `buffers`
    // are kept by the caller from page to page (cut_band_buffers(threads) of them are used).
    void render_cut_bands(double zoom, const std::vector<int>& cuts, int threads, bool share_images,
                          std::vector<PixelBuffer>& buffers,
                          const std::function<void(imaging::ConstView band)>& consume) const;
    static int cut_band_buffers(int threads) { return threads <= 1 ? 2 : threads + 2; }
    // Whether the page draws an image of LARGE_IMAGE_PIXELS or more.
    bool draws_large_image() const;
    // Pixels of the largest image the page draws (0: none).
    std::uint64_t largest_image_pixels() const;

    // Draws the page in horizontal bands of at most band_rows rows, top to bottom, and hands
    // each band to consume while it is valid. Decoded images stay in MuPDF's store between
    // bands (when they fit comfortably) instead of being decoded again for every band, and a
    // page that draws an image of LARGE_IMAGE_PIXELS or more is cut into at most
    // MAX_IMAGE_BANDS bands, since such an image is converted to grey again for every band.
    void render_bands(double zoom, int band_rows, PixelBuffer& buffer,
                      const std::function<void(imaging::ConstView band)>& consume) const;
    // The same with `count` buffers taken in turn, so that consume may still read a band
    // (on another thread) while the next ones are drawn.
    void render_bands(double zoom, int band_rows, PixelBuffer* buffers, int count,
                      const std::function<void(imaging::ConstView band)>& consume) const;

    struct Impl;

  private:
    friend class Document;
    explicit Page(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pdf

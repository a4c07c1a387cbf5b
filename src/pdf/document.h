// PDF documents through MuPDF, safe to use from several threads at once.
//
// One base context with locks is created on first use and lives as long as the process; every
// Document clones it, so each document has a context of its own and shares MuPDF's resource
// store with the others. A Document and its Pages belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Bytes of MuPDF's resource store (decoded images, fonts), shared by all documents.
inline constexpr std::size_t STORE_BYTES = std::size_t{256} << 20;

// Banding of pages with large images (see Page::render_bands).
inline constexpr std::uint64_t LARGE_IMAGE_PIXELS = std::uint64_t{1} << 20;
inline constexpr int MAX_IMAGE_BANDS = 8;

// A page stopped by Document::cancel().
class Cancelled : public PdfError {
  public:
    using PdfError::PdfError;
};

class Page;

class Document {
  public:
    // Throws PdfError when MuPDF cannot open the file.
    static Document open(const std::string& path);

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
    // rows between them that nothing the page draws (or clips with, or groups) comes near.
    // The bands are of about band_rows rows, longer where no row is free; the result starts
    // with rows.first and ends with rows.last (just these two: one band).
    std::vector<int> exact_band_cuts(double zoom, RowRange rows, int band_rows) const;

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

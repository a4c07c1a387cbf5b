// MuPDF has no mingw-w64 build on this system, so the cross build draws documents of its own
// kind instead: a file that begins "%PDF-synthetic" and then names one page per line,
//   page W H [X0 Y0 X1 Y1]
// a page of W × H points, white, with the optional rectangle (points, from the top left) in
// black. Everything after the drawing (reduction, clean-up, trim, routes, outputs) is the
// agent's own code, so the Windows PDF route runs whole under Wine. Any other file fails with
// a clear text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pdf/document.h"

namespace pdf {
namespace {

struct SyntheticPage {
    Bounds bounds;
    bool has_box = false;
    float bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
};

constexpr const char* MAGIC = "%PDF-synthetic";

// MuPDF's rounding of a scaled rectangle: outward, ignoring a hair's breadth.
PixelBox round_out(const Bounds& b, double zoom) {
    constexpr double EPS = 0.001;
    return {static_cast<int>(std::floor(b.x0 * zoom + EPS)),
            static_cast<int>(std::floor(b.y0 * zoom + EPS)),
            static_cast<int>(std::ceil(b.x1 * zoom - EPS)),
            static_cast<int>(std::ceil(b.y1 * zoom - EPS))};
}

// Rows [y0, y1) of the page drawn at zoom into dst (width × (y1 - y0), packed).
void draw_rows(const SyntheticPage& synthetic, double zoom, const PixelBox& box, int y0, int y1,
               std::uint8_t* dst) {
    const int w = box.width();
    std::memset(dst, 255, static_cast<std::size_t>(w) * static_cast<std::size_t>(y1 - y0));
    if (!synthetic.has_box) return;
    const int x_from = std::max(0, static_cast<int>(std::lround(synthetic.bx0 * zoom)) - box.x0);
    const int x_to = std::min(w, static_cast<int>(std::lround(synthetic.bx1 * zoom)) - box.x0);
    const int r_from = static_cast<int>(std::lround(synthetic.by0 * zoom)) - box.y0;
    const int r_to = static_cast<int>(std::lround(synthetic.by1 * zoom)) - box.y0;
    for (int y = std::max(y0, r_from); y < std::min(y1, r_to); ++y)
        if (x_to > x_from)
            std::memset(dst + static_cast<std::size_t>(y - y0) * w + x_from, 0,
                        static_cast<std::size_t>(x_to - x_from));
}

}  // namespace

struct Document::Impl {
    std::vector<SyntheticPage> pages;
};

struct Page::Impl {
    SyntheticPage synthetic;
};

std::uint8_t* PixelBuffer::reserve(std::size_t bytes) {
    if (bytes > size_) {
        data_.reset(new std::uint8_t[bytes]);
        size_ = bytes;
    }
    return data_.get();
}

void PixelBuffer::release() {
    data_.reset();
    size_ = 0;
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::open(const std::string& path) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line.rfind(MAGIC, 0) != 0)
        throw PdfError("No se pudo abrir el PDF '" + path +
                       "': esta compilación (mingw-w64) no incluye MuPDF");
    auto impl = std::make_unique<Impl>();
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        SyntheticPage synthetic;
        if (!(words >> word) || word != "page" ||
            !(words >> synthetic.bounds.x1 >> synthetic.bounds.y1))
            throw PdfError("Documento sintético mal formado: '" + line + "'");
        synthetic.has_box = static_cast<bool>(words >> synthetic.bx0 >> synthetic.by0 >>
                                              synthetic.bx1 >> synthetic.by1);
        impl->pages.push_back(synthetic);
    }
    return Document(std::move(impl));
}

int Document::page_count() const {
    return static_cast<int>(impl_->pages.size());
}

Page Document::load_page(int index) const {
    if (index < 0 || index >= page_count())
        throw PdfError("No existe la página " + std::to_string(index + 1));
    auto impl = std::make_unique<Page::Impl>();
    impl->synthetic = impl_->pages[static_cast<std::size_t>(index)];
    return Page(std::move(impl));
}

Page::Page(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Page::Page(Page&&) noexcept = default;
Page& Page::operator=(Page&&) noexcept = default;
Page::~Page() = default;

Bounds Page::bounds() const {
    return impl_->synthetic.bounds;
}

PixelBox Page::pixel_box(double zoom) const {
    return round_out(impl_->synthetic.bounds, zoom);
}

PixelBox pixel_box(const Bounds& bounds, double zoom) {
    return round_out(bounds, zoom);
}

Bounds Document::page_bounds(int index) const {
    return load_page(index).bounds();
}

// Synthetic pages draw at once; there is nothing to stop.
void Document::cancel() {}

int Page::band_rows(double zoom, int band_rows) const {
    return std::clamp(band_rows, 1, std::max(1, pixel_box(zoom).height()));
}

imaging::ConstView Page::render(double zoom, PixelBuffer& buffer) const {
    const PixelBox box = pixel_box(zoom);
    const auto bytes = imaging::checked_area(box.width(), box.height());
    std::uint8_t* data = buffer.reserve(bytes);
    draw_rows(impl_->synthetic, zoom, box, 0, box.height(), data);
    return {box.width(), box.height(), static_cast<std::size_t>(box.width()), data};
}

void Page::render_bands(double zoom, int band_rows, PixelBuffer& buffer,
                        const std::function<void(imaging::ConstView band)>& consume) const {
    render_bands(zoom, band_rows, &buffer, 1, consume);
}

void Page::render_bands(double zoom, int band_rows, PixelBuffer* buffers, int count,
                        const std::function<void(imaging::ConstView band)>& consume) const {
    const PixelBox box = pixel_box(zoom);
    int turn = 0;
    for (int y = 0; y < box.height(); y += band_rows, turn = (turn + 1) % count) {
        const int rows = std::min(band_rows, box.height() - y);
        std::uint8_t* data = buffers[turn].reserve(imaging::checked_area(box.width(), rows));
        draw_rows(impl_->synthetic, zoom, box, y, y + rows, data);
        consume({box.width(), rows, static_cast<std::size_t>(box.width()), data});
    }
}

}  // namespace pdf

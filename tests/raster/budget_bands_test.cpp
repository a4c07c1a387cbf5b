// The memory budget and the band drawing on the pages that stress them: a page whose MuPDF
// allocations alone pass the budget fails with its own text, a transparency form stays within
// a small budget by the meter, plain bands keep their bound against the whole-page drawing,
// and pages cut exactly come out byte for byte as drawn whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "large_pdfs.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"
#include "test_pdfs.h"

namespace {

namespace fs = std::filesystem;
namespace raster = print_engine::raster;
using raster_test::GenPage;
using raster_test::PdfBuilder;

const raster::Route POS = raster::decide_route(std::nullopt);
const raster::Route GDI_300 = raster::decide_route(raster::DeviceCaps{300, 300, 2480, 3508});

// A technical drawing: thin strokes in every direction over the whole page, so that no row
// is free to cut at.
std::string dense_strokes(int count) {
    std::string s = "0.3 w 1 J\n";
    std::uint32_t seed = 12345;
    const auto next = [&seed](int range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(range));
    };
    for (int i = 0; i < count; ++i) {
        const int x = 20 + next(555), y = 20 + next(800);
        s += std::to_string(next(3) * 0.3).substr(0, 3) + " G " + std::to_string(x) + " " +
             std::to_string(y) + " m " + std::to_string(x + next(80) - 40) + " " +
             std::to_string(y + next(80) - 40) + " l S\n";
    }
    return s + "0 G 1.5 w 14 14 567 814 re S\n";
}

// Form pages: a full-page tint under a half-transparent form that is a transparency group of
// its own (RGB), with field boxes and labels, as a filled-in form printed from a browser.
std::string transparency_form_pdf(int pages) {
    std::string form = "0.1 0.1 0.4 RG 0.6 w\n";
    for (int row = 0; row < 22; ++row) {
        const int y = 750 - row * 33;
        for (int col = 0; col < 3; ++col) {
            const int x = 48 + col * 170;
            form += "0." + std::to_string(6 + (row + col) % 4) + " 0.8 0.9 rg " +
                    std::to_string(x) + " " + std::to_string(y) + " 150 22 re B\n";
            form += "0 g BT /F1 7 Tf " + std::to_string(x + 3) + " " + std::to_string(y + 12) +
                    " Td (Campo " + std::to_string(row) + "." + std::to_string(col) + ") Tj ET\n";
        }
    }
    const std::vector<std::string> objects = {PdfBuilder::stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 595.28 841.89] /Group << /S /Transparency "
        "/CS /DeviceRGB >> /Resources << /Font << /F1 3 0 R >> >>",
        form)};
    const std::string resources =
        "/XObject << /Fm 4 0 R >> /ExtGState << /Half << /ca 0.7 /CA 0.7 /BM /Multiply >> >>";
    const GenPage page{595.28, 841.89,
                       "0.97 0.95 0.85 rg 0 0 595.28 841.89 re f q /Half gs /Fm Do Q\n"};
    std::map<int, GenPage> all;
    for (int i = 0; i < pages; ++i) all[i] = page;
    return raster_test::text_pdf(pages, all, 0, resources, objects);
}

// A 3000 × 3000 RGB image (27 MB decoded) as an object of text_pdf, run-length coded so that
// the file stays small: stripes of grey that change every 50 rows, from `first`.
std::string large_image(int first) {
    const int side = 3000;
    std::string data;
    for (int y = 0; y < side; ++y) {
        const char value = static_cast<char>(40 + (first + y / 50) * 3 % 200);
        for (int left = side * 3; left > 0; left -= 128) {
            const int n = left < 128 ? left : 128;
            data += static_cast<char>(257 - n);  // the next byte n times (n >= 2 here)
            data += value;
        }
    }
    data += static_cast<char>(128);  // end of data
    return PdfBuilder::stream(
        "/Type /XObject /Subtype /Image /Width 3000 /Height 3000 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /RunLengthDecode",
        data);
}

// An A4 page with one large image.
std::string large_image_pdf() {
    return raster_test::text_pdf(1, {{0, {595.28, 841.89, "q 500 0 0 700 48 70 cm /Im Do Q\n"}}}, 0,
                                 "/XObject << /Im 4 0 R >>", {large_image(0)});
}

// An A4 page with a large image multiplied onto it: MuPDF draws it through a group of the
// image's size, which its memory beside the image does not count.
std::string multiplied_image_pdf() {
    return raster_test::text_pdf(
        1, {{0, {595.28, 841.89, "q /M gs 500 0 0 700 48 70 cm /Im Do Q\n"}}}, 0,
        "/XObject << /Im 4 0 R >> /ExtGState << /M << /BM /Multiply >> >>", {large_image(0)});
}

class BudgetAndBands : public testing::Test {
  protected:
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path p = dir_.path() / name;
        raster_test::write_file(p, bytes);
        return p;
    }
    raster_test::ScratchDir dir_;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The page's own buffers fit the budget, but MuPDF's decoded image does not: MuPDF is refused,
// the page is tried again alone and then fails the job with its text. With room, the same
// page prints, and the meter saw the image.
TEST_F(BudgetAndBands, APageWhoseMuPdfMemoryPassesTheBudgetFailsWithItsText) {
    const fs::path pdf = write("image.pdf", large_image_pdf());
    raster::Settings small;
    small.memory_budget = std::size_t{20} << 20;
    const std::string error = error_of([&] { raster::render_document(pdf.string(), POS, small); });
    EXPECT_EQ(error.rfind("Página 1 demasiado grande para imprimir: 576×", 0), 0u) << error;
    EXPECT_NE(error.find("(máximo 20 MB)"), std::string::npos) << error;

    const raster::RenderedDocument doc = raster::render_document(pdf.string(), POS);
    ASSERT_EQ(doc.pages.size(), 1);
    EXPECT_GT(doc.memory_peak_bytes, std::size_t{27} << 20);
    EXPECT_LE(doc.memory_peak_bytes, raster::DEFAULT_MEMORY_BUDGET);
}

// A large image multiplied onto the page at 600 dpi: the page is planned whole beside the
// image, MuPDF is refused memory for the group, and the page is drawn again in plain bands
// instead of failing.
TEST_F(BudgetAndBands, APageRefusedWholeIsDrawnInPlainBands) {
    const fs::path pdf = write("multiplied.pdf", multiplied_image_pdf());
    const raster::Route gdi_600 = raster::decide_route(raster::DeviceCaps{600, 600, 4960, 7016});
    const raster::RenderedDocument doc = raster::render_document(pdf.string(), gdi_600);
    ASSERT_EQ(doc.pages.size(), 1);
    EXPECT_TRUE(doc.stats[0].banded);
    EXPECT_LE(doc.memory_peak_bytes, raster::DEFAULT_MEMORY_BUDGET);
}

// Eight transparency-form pages within budgets well below the default, on one thread and on
// several: the meter never counted more, and the pages are those drawn with all the memory
// there is. A page refused memory while the other threads' documents kept their caches is
// drawn again alone once they have given them back (and its bands on its own thread if need
// be), so it fails only when it does not fit by itself.
TEST_F(BudgetAndBands, ATransparencyFormStaysWithinASmallBudget) {
    const fs::path pdf = write("form.pdf", transparency_form_pdf(8));
    raster::Settings roomy;
    roomy.memory_budget = std::size_t{2} << 30;
    const raster::RenderedDocument free = raster::render_document(pdf.string(), GDI_300, roomy);
    struct Case {
        int budget_mb, threads;
    };
    for (const Case c : {Case{192, 1}, Case{128, 4}, Case{96, 8}, Case{64, 4}}) {
        SCOPED_TRACE(std::to_string(c.budget_mb) + " MB, " + std::to_string(c.threads) +
                     " threads");
        raster::Settings small;
        small.memory_budget = std::size_t(c.budget_mb) << 20;
        small.threads = c.threads;
        const raster::RenderedDocument doc = raster::render_document(pdf.string(), GDI_300, small);
        ASSERT_EQ(doc.pages.size(), 8);
        // The meter counts what a page needs: more than the 24 MB below, in which it fails
        // (how much more depends on the band helpers, as many as the cores allow).
        EXPECT_GT(doc.memory_peak_bytes, std::size_t{24} << 20);
        EXPECT_LE(doc.memory_peak_bytes, small.memory_budget);
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            EXPECT_TRUE(raster::unpack_page(doc.pages, i).pixels ==
                        raster::unpack_page(free.pages, i).pixels);
        }
    }
    raster::Settings tiny;
    tiny.memory_budget = std::size_t{24} << 20;
    tiny.threads = 4;
    const std::string error =
        error_of([&] { raster::render_document(pdf.string(), GDI_300, tiny); });
    EXPECT_EQ(error.rfind("Página 1 demasiado grande para imprimir: 2480×", 0), 0u) << error;
    EXPECT_NE(error.find("(máximo 24 MB)"), std::string::npos) << error;
}

// A difference of this much grey or more between a band and the whole page would be a band
// drawn in the wrong place or with something missing; MuPDF's own differences, where an edge is
// anti-aliased against another clip, stay below it.
constexpr int STRONG_STEP = 64;

// The page drawn whole against the same page in plain bands of band_rows, on `threads`: the
// largest difference of a pixel's grey.
int plain_bands_against_whole(const pdf::Page& page, double zoom, int band_rows, int threads) {
    pdf::PixelBuffer whole_buffer;
    const imaging::ConstView whole = page.render(zoom, whole_buffer);
    const std::vector<int> cuts = page.plain_band_cuts(zoom, {0, whole.height}, band_rows);
    std::vector<pdf::PixelBuffer> buffers(pdf::Page::cut_band_buffers(threads));
    int largest = 0, y = 0;
    page.render_cut_bands(zoom, cuts, threads, true, buffers, [&](imaging::ConstView band) {
        for (int r = 0; r < band.height; ++r, ++y)
            for (int x = 0; x < band.width; ++x)
                largest = std::max(largest, std::abs(band.row(r)[x] - whole.row(y)[x]));
    });
    EXPECT_EQ(y, whole.height);
    return largest;
}

// MuPDF's drawing in plain bands, on one thread and on helpers: only slight differences of
// grey from the whole page, on the corpus and on pages with no row to cut at.
TEST_F(BudgetAndBands, PlainBandsDrawWhatTheWholePageDraws) {
    struct Case {
        fs::path pdf;
        double zoom;
        int band_rows;
    };
    const Case cases[] = {
        {raster_test::corpus("receipt_80mm.pdf"), 7.62, 256},
        {raster_test::corpus("a4_text_3p.pdf"), 4.0, 256},
        {raster_test::corpus("a4_20p.pdf"), 4.0, 200},
        {raster_test::corpus("a4_landscape.pdf"), 4.0, 256},
        {write("dense.pdf", raster_test::text_pdf(1, {{0, {595.28, 841.89, dense_strokes(3000)}}})),
         4.0, 256},
        {write("form.pdf", transparency_form_pdf(1)), 4.0, 256},
        {write("image.pdf", large_image_pdf()), 4.0, 256},
    };
    for (const Case& c : cases) {
        const pdf::Document doc = pdf::Document::open(c.pdf.string());
        for (int i = 0; i < doc.page_count() && i < 2; ++i) {
            SCOPED_TRACE(c.pdf.filename().string() + " page " + std::to_string(i + 1));
            for (int threads : {1, 3}) {
                EXPECT_LT(plain_bands_against_whole(doc.load_page(i), c.zoom, c.band_rows, threads),
                          STRONG_STEP);
            }
        }
    }
}

// A pixel of a black-and-white page is on an edge when one of its 8 neighbours has the other
// colour: only there may a slight difference of grey before the threshold flip it.
bool on_edge(const imaging::Gray8& page, int x, int y) {
    const std::uint8_t v = page.pixels[static_cast<std::size_t>(y) * page.width + x];
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= page.width || ny >= page.height) continue;
            if (page.pixels[static_cast<std::size_t>(ny) * page.width + nx] != v) return true;
        }
    }
    return false;
}

// dense: a drawing so dense that grey areas lie at the threshold, where a slight difference
// of grey flips a pixel away from any edge too: at most 1 % of the differing pixels may.
void expect_within_bound(const imaging::Gray8& pa, const imaging::Gray8& pb, bool exact,
                         bool dense) {
    ASSERT_EQ(pa.width, pb.width);
    ASSERT_EQ(pa.height, pb.height);
    std::size_t differing = 0, off_edge = 0;
    for (int y = 0; y < pa.height; ++y) {
        for (int x = 0; x < pa.width; ++x) {
            const std::size_t k = static_cast<std::size_t>(y) * pa.width + x;
            if (pa.pixels[k] == pb.pixels[k]) continue;
            ++differing;
            off_edge += !on_edge(pa, x, y);
        }
    }
    if (exact) EXPECT_EQ(differing, 0u);
    EXPECT_LE(differing * 2000, pa.pixels.size()) << differing << " differ";
    if (dense)
        EXPECT_LE(off_edge * 100, differing);
    else
        EXPECT_EQ(off_edge, 0u) << "of " << differing << " differing";
}

// The printed pages by the agent's rule against the whole-page drawing: where rows can be cut
// exactly, byte for byte, and so a page with a large image, which is drawn whole where that fits
// half the budget; in plain bands (every page forced into them, and the pages with no row to
// cut at), at most 0.05 % of the pixels differ and each differing pixel is on an edge of the
// whole-page image.
TEST_F(BudgetAndBands, BandedPagesKeepToTheWholePage) {
    const raster::Route gdi_600 = raster::decide_route(raster::DeviceCaps{600, 600, 4960, 7016});
    raster::Settings whole, by_rule, plain;
    whole.band_threshold_px = static_cast<std::size_t>(-1);
    whole.memory_budget = std::size_t{2} << 30;
    plain.band_threshold_px = 0;
    struct Case {
        fs::path pdf;
        raster::Route route;
        bool exact;          // its rows can be cut exactly
        bool whole = false;  // no row to cut at, but the agent draws it whole (a large image)
        bool dense = false;  // see expect_within_bound
    };
    const Case cases[] = {
        {raster_test::corpus("receipt_80mm.pdf"), POS, true},
        {raster_test::corpus("a4_text_3p.pdf"), GDI_300, true},
        // Lines 14 pt apart in 11 pt type: the font's box leaves no free row between them.
        {write("text.pdf", raster_test::text_pdf(2)), gdi_600, false},
        {write("dense.pdf", raster_test::text_pdf(1, {{0, {595.28, 841.89, dense_strokes(3000)}}})),
         GDI_300, false},
        // So many strokes that every cut crosses hundreds: its plain bands are taller.
        {write("denser.pdf",
               raster_test::text_pdf(1, {{0, {595.28, 841.89, dense_strokes(15000)}}})),
         GDI_300, false, false, true},
        {write("form.pdf", transparency_form_pdf(1)), GDI_300, false},
        // At the receipt's width the form is drawn whole, so it is cut through its group.
        {write("form.pdf", transparency_form_pdf(1)), POS, true},
        {write("image.pdf", large_image_pdf()), GDI_300, false, true},
        // 260 MB drawn whole at 600 dpi: more than half the budget, but it fits beside the image.
        {write("image.pdf", large_image_pdf()), gdi_600, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdf.filename().string());
        const raster::RenderedDocument a = raster::render_document(c.pdf.string(), c.route, whole);
        for (const raster::Settings* settings : {&by_rule, &plain}) {
            const bool forced = settings == &plain;
            SCOPED_TRACE(forced ? "plain bands" : "the agent's rule");
            const raster::RenderedDocument b =
                raster::render_document(c.pdf.string(), c.route, *settings);
            ASSERT_EQ(a.pages.size(), b.pages.size());
            for (int i = 0; i < a.pages.size() && i < 3; ++i) {
                SCOPED_TRACE("page " + std::to_string(i + 1));
                const bool drawn_whole = c.whole && !forced;
                EXPECT_FALSE(a.stats[i].banded);
                EXPECT_EQ(b.stats[i].banded, forced || (!c.exact && !c.whole));
                if (drawn_whole)
                    EXPECT_EQ(b.stats[i].bands, 1);
                else
                    EXPECT_GT(b.stats[i].bands, 1);
                expect_within_bound(raster::unpack_page(a.pages, i),
                                    raster::unpack_page(b.pages, i),
                                    (c.exact || c.whole) && !forced, c.dense);
            }
        }
    }
    // A page as large as that is not cut through its group: each band would allocate the
    // group's buffers for all its rows, and between exact cuts a band can be a page tall.
    const pdf::Document form =
        pdf::Document::open(write("form.pdf", transparency_form_pdf(1)).string());
    EXPECT_TRUE(raster::plan_page(form.load_page(0), 0, GDI_300, by_rule).banded);
}

}  // namespace

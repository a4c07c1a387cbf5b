#include "pdf/document.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "raster/corpus.h"
#include "raster/test_pdfs.h"

namespace {

using raster_test::corpus;

TEST(PdfDocument, FilesMuPdfCannotOpenFailWithAClearText) {
    raster_test::ScratchDir dir;
    const auto garbage = dir.path() / "garbage.pdf";
    raster_test::write_file(garbage, std::string(200, 'x'));
    for (const auto& path : {garbage, dir.path() / "missing.pdf"}) {
        SCOPED_TRACE(path.string());
        try {
            pdf::Document::open(path.string());
            FAIL() << "opened";
        } catch (const pdf::PdfError& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind("No es un PDF válido: MuPDF no pudo abrirlo (", 0), 0u)
                << e.what();
        }
    }
}

TEST(PdfDocument, PagesHaveTheirBoundsAsDisplayed) {
    const pdf::Document doc = pdf::Document::open(corpus("a4_landscape.pdf").string());
    ASSERT_EQ(doc.page_count(), 2);
    // Page 1 has a landscape box; page 2 a portrait box turned by /Rotate 90.
    for (int i = 0; i < 2; ++i) {
        const pdf::Bounds b = doc.load_page(i).bounds();
        EXPECT_NEAR(b.width(), 841.89, 0.01) << i;
        EXPECT_NEAR(b.height(), 595.28, 0.01) << i;
    }
    EXPECT_THROW(doc.load_page(2), pdf::PdfError);
}

TEST(PdfPage, RendersGreyOnWhiteAtTheZoomRoundedOutward) {
    const pdf::Document doc = pdf::Document::open(corpus("edge_pages.pdf").string());
    pdf::PixelBuffer buffer;
    // A 2 × 2 pt page with a 1 × 1 pt black square in its middle.
    const pdf::Page page = doc.load_page(0);
    const pdf::PixelBox box = page.pixel_box(4.0);
    EXPECT_EQ(box.width(), 8);
    EXPECT_EQ(box.height(), 8);
    const imaging::ConstView v = page.render(4.0, buffer);
    ASSERT_EQ(v.width, 8);
    ASSERT_EQ(v.height, 8);
    EXPECT_EQ(v.row(0)[0], 255);
    EXPECT_EQ(v.row(3)[3], 0);
    EXPECT_EQ(v.row(4)[4], 0);
    EXPECT_EQ(v.row(7)[7], 255);
    // The blank A4 page, drawn into the same buffer, is white.
    const imaging::ConstView blank = doc.load_page(2).render(0.5, buffer);
    EXPECT_EQ(blank.width, 298);
    for (int y = 0; y < blank.height; ++y)
        for (int x = 0; x < blank.width; ++x) ASSERT_EQ(blank.row(y)[x], 255);
}

TEST(PdfPage, BandsCoverThePageTopToBottom) {
    const pdf::Document doc = pdf::Document::open(corpus("a4_text_3p.pdf").string());
    const pdf::Page page = doc.load_page(0);
    pdf::PixelBuffer whole_buffer, band_buffer;
    const imaging::ConstView whole = page.render(1.0, whole_buffer);
    std::vector<int> heights;
    std::size_t differing = 0;
    int y = 0;
    page.render_bands(1.0, 100, band_buffer, [&](imaging::ConstView band) {
        EXPECT_EQ(band.width, whole.width);
        heights.push_back(band.height);
        for (int r = 0; r < band.height; ++r, ++y)
            for (int x = 0; x < band.width; ++x) differing += band.row(r)[x] != whole.row(y)[x];
    });
    EXPECT_EQ(std::accumulate(heights.begin(), heights.end(), 0), whole.height);
    EXPECT_EQ(heights.size(), static_cast<std::size_t>((whole.height + 99) / 100));
    EXPECT_LE(heights.back(), 100);
    // Text drawn band by band lands on the same pixels.
    EXPECT_LE(differing, static_cast<std::size_t>(whole.width) * whole.height / 1000);
}

// Drawing only the rows that ink can reach, whole or in bands cut where nothing drawn comes
// near, gives the whole-page drawing: white outside them, the same pixels inside, on the
// corpus and on shapes that touch or cross the page's edges.
TEST(PdfPage, OutsideItsInkRowsAPageIsWhiteAndInsideThemDrawsAlone) {
    raster_test::ScratchDir dir;
    const auto shapes = dir.path() / "shapes.pdf";
    raster_test::write_file(
        shapes, raster_test::make_pdf({
                    // A diagonal, a curve and a hairline in the middle of a receipt.
                    {226.77, 850,
                     "2 w 10 300 m 200 420 l S 0.4 g 20 500 m 60 700 180 380 "
                     "210 520 c f 0 w 5 600.3 m 220 600.3 l S\n"},
                    // A shape crossing the bottom edge, another outside the page.
                    {226.77, 850, "0 g 30 -20 100 60 re f 50 900 40 40 re f\n"},
                    // Only marks outside the page, and a thin fill against the top edge.
                    {226.77, 850, "0 g 10 -90 50 50 re f\n"},
                    {226.77, 850, "0 g 0 849.9 226.77 0.1 re f\n"},
                }));
    // What spans the whole page yet draws no edge across it: a transparency group over the
    // page, groups of forms, a rectangular clip and rectangles at fractions of a pixel. Cuts
    // pass through them, between the shapes they hold.
    std::string rows;
    for (int k = 0; k < 14; ++k) {
        const double y = 40.37 + 55.1 * k;
        rows += "0 g 30.6 " + std::to_string(y) + " 150.25 4.3 re f 20 " + std::to_string(y + 12) +
                " m 60 " + std::to_string(y + 20) + " 100 " + std::to_string(y + 9) + " 140 " +
                std::to_string(y + 15) + " c f\n";
    }
    const std::string group_form =
        "0.3 g 5.2 10.4 120.7 3.3 re f 0.7 g 40 8 60 20 re f 0 g 10 150.5 m 90 170 l 20 160 l f "
        "0.5 g 3.1 260.6 170 7.9 re f\n";
    const auto cut_through = dir.path() / "cut_through.pdf";
    raster_test::write_file(
        cut_through,
        raster_test::make_pdf({
            {226.77, 850, rows, "/Group << /S /Transparency /CS /DeviceRGB >>"},
            {226.77, 850,
             "8.37 15.61 210.2 820.3 re W n 0.5 g 5.3 20.7 3.1 800.4 re f "
             "0 g 200.6 10.2 2.2 820.9 re f 12.4 30.2 m 205.3 30.2 l 205.3 30.9 l 12.4 30.9 l f\n" +
                 rows},
            {226.77,
             850,
             "q 1 0 0 1 20.3 100.7 cm /F0 Do Q q 1 0 0 1 30.6 420.2 cm /F1 Do Q\n",
             "",
             {{"/BBox [0 0 180 300] /Group << /S /Transparency /I true /K false >>", group_form},
              {"/BBox [0 0 180 300] /Group << /S /Transparency /CS /DeviceRGB /I false /K true >>",
               group_form}}},
        }));
    // Turned half a degree, a rectangle's sides are edges like any other: no cut crosses it
    // or the clip of another.
    const auto turned = dir.path() / "turned.pdf";
    raster_test::write_file(
        turned, raster_test::make_pdf({
                    {226.77, 850,
                     "q 0.99996 0.00873 -0.00873 0.99996 0 0 cm 0 g 150.3 20.7 3.1 800.4 re f Q "
                     "q 0.99996 -0.00873 0.00873 0.99996 0 0 cm 20.2 30.4 100.3 780.6 re W n " +
                         rows + "Q\n"},
                }));
    struct Case {
        std::string path;
        double zoom;
        int least_bands = 1;
    };
    const Case cases[] = {
        {cut_through.string(), 7.62, 5},
        {turned.string(), 7.62},
        {corpus("receipt_80mm.pdf").string(), 7.62},
        {corpus("a4_text_3p.pdf").string(), 2.9},
        {corpus("a4_20p.pdf").string(), 2.9},
        {corpus("edge_pages.pdf").string(), 2.9},
        {corpus("zero_width.pdf").string(), 2.9},
        {corpus("a4_landscape.pdf").string(), 2.9},
        {shapes.string(), 7.62},
    };
    pdf::PixelBuffer whole_buffer, part_buffer;
    std::size_t bands = 0;
    for (const Case& c : cases) {
        const pdf::Document doc = pdf::Document::open(c.path);
        for (int i = 0; i < doc.page_count(); ++i) {
            SCOPED_TRACE(c.path + " page " + std::to_string(i + 1));
            const pdf::Page page = doc.load_page(i);
            const imaging::ConstView whole = page.render(c.zoom, whole_buffer);
            const pdf::RowRange ink = page.ink_rows(c.zoom);
            ASSERT_LE(0, ink.first);
            ASSERT_LE(ink.first, ink.last);
            ASSERT_LE(ink.last, whole.height);
            const imaging::ConstView part = page.render_rows(c.zoom, ink, part_buffer);
            ASSERT_EQ(part.height, ink.count());
            std::size_t differing = 0, ink_outside = 0;
            for (int y = 0; y < whole.height; ++y) {
                const bool inside = y >= ink.first && y < ink.last;
                for (int x = 0; x < whole.width; ++x) {
                    if (inside) {
                        differing += part.row(y - ink.first)[x] != whole.row(y)[x];
                    } else {
                        ink_outside += whole.row(y)[x] != 255;
                    }
                }
            }
            EXPECT_EQ(differing, 0u);
            EXPECT_EQ(ink_outside, 0u);
            // Cut into bands between rows that nothing drawn comes near, the ink rows draw
            // the same pixels band by band.
            const std::vector<int> cuts = page.exact_band_cuts(c.zoom, ink, 128, true);
            ASSERT_GE(cuts.size(), 2u);
            EXPECT_EQ(cuts.front(), ink.first);
            EXPECT_EQ(cuts.back(), ink.last);
            std::size_t band_differing = 0;
            for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
                ASSERT_LT(cuts[k], cuts[k + 1] + (ink.count() == 0 ? 1 : 0));
                const imaging::ConstView band =
                    page.render_rows(c.zoom, {cuts[k], cuts[k + 1]}, part_buffer);
                for (int y = 0; y < band.height; ++y)
                    for (int x = 0; x < band.width; ++x)
                        band_differing += band.row(y)[x] != whole.row(cuts[k] + y)[x];
            }
            EXPECT_EQ(band_differing, 0u);
            EXPECT_GE(cuts.size() - 1, static_cast<std::size_t>(c.least_bands));
            bands += cuts.size() - 1;
        }
    }
    EXPECT_GT(bands, 100u);  // most pages are cut
    // The receipt's ink ends above the middle of its page (a barcode drawn far below the page
    // does not count); a page that marks only outside itself has none.
    const pdf::Document receipt = pdf::Document::open(corpus("receipt_80mm.pdf").string());
    const pdf::Page first = receipt.load_page(0);
    EXPECT_LT(first.ink_rows(7.62).last, first.pixel_box(7.62).height() * 6 / 10);
    const pdf::Document off = pdf::Document::open(shapes.string());
    EXPECT_EQ(off.load_page(2).ink_rows(7.62).count(), 0);
    EXPECT_EQ(off.load_page(3).ink_rows(7.62).first, 0);
}

TEST(PdfPage, ErrorsInsideTheConsumerLeaveTheDocumentUsable) {
    const pdf::Document doc = pdf::Document::open(corpus("receipt_80mm.pdf").string());
    const pdf::Page page = doc.load_page(0);
    pdf::PixelBuffer buffer;
    EXPECT_THROW(page.render_bands(1.0, 64, buffer,
                                   [](imaging::ConstView) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_EQ(page.render(1.0, buffer).width, page.pixel_box(1.0).width());
}

}  // namespace

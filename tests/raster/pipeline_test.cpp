// The page pipeline on the corpus and on PDFs of odd shapes, without the reference.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corpus.h"
#include "modules/print_engine/print_error.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"
#include "test_pdfs.h"

namespace {

namespace raster = print_engine::raster;
using raster_test::corpus;
using raster_test::make_pdf;
using raster_test::SQUARE;

const raster::Route POS = raster::decide_route(std::nullopt);
const raster::Route GDI_300 = raster::decide_route(raster::DeviceCaps{300, 300, 2480, 3508});

std::vector<std::pair<int, int>> sizes(const std::vector<imaging::Gray8>& pages) {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : pages) out.emplace_back(p.width, p.height);
    return out;
}

bool black_and_white(const imaging::Gray8& page) {
    for (auto v : page.pixels)
        if (v != 0 && v != 255) return false;
    return true;
}

TEST(Pipeline, PageSizesFollowTheRouteAndTheBottomTrim) {
    struct Case {
        const char* doc;
        raster::Route route;
        std::vector<std::pair<int, int>> sizes;
    };
    const Case cases[] = {
        {"receipt_80mm.pdf", POS, {{576, 1182}}},  // blank paper below the QR code is trimmed
        // 2 × 2 pt (trimmed), 1 × 1 pt black, blank A4 (kept whole), ink to the last row
        {"edge_pages.pdf", POS, {{576, 478}, {576, 576}, {576, 814}, {576, 814}}},
        {"a4_landscape.pdf", POS, {{576, 407}, {576, 407}}},          // framed: no trim
        {"zero_width.pdf", POS, {{576, 745}}},                        // a Letter page
        {"receipt_80mm.pdf", GDI_300, {{935, 1918}}},                 // fitted by its height
        {"a4_landscape.pdf", GDI_300, {{2480, 1753}, {2480, 1753}}},  // fitted by its width
        {"strip_page.pdf", GDI_300, {{2480, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.doc) + (c.route.is_pos ? " POS" : " GDI"));
        const auto pages = raster::render_pdf_pages(corpus(c.doc).string(), c.route);
        EXPECT_EQ(sizes(pages), c.sizes);
        for (const auto& p : pages) EXPECT_TRUE(black_and_white(p));
    }
}

// With the helper thread, the next page or band is drawn while the previous one is cleaned
// up; the images are those of the one-thread pipeline, also when whole and banded pages mix.
TEST(Pipeline, OverlappingDrawingAndCleanUpGivesTheSameImages) {
    struct Case {
        const char* doc;
        raster::Route route;
        std::size_t band_threshold_px;
        int band_rows;
    };
    const Case cases[] = {
        {"a4_20p.pdf", POS, raster::DEFAULT_BAND_THRESHOLD_PX, raster::DEFAULT_BAND_ROWS},
        {"a4_text_3p.pdf", GDI_300, 0, 256},
        // Pages 1 and 2 (1728 × 1728) whole, the A4 pages (1728 × 2444) in bands of 64 rows.
        {"edge_pages.pdf", POS, 3000000, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        raster::Settings one_thread{c.band_threshold_px, c.band_rows, false};
        raster::Settings overlapped{c.band_threshold_px, c.band_rows, true};
        const auto expected = raster::render_pdf_pages(corpus(c.doc).string(), c.route, one_thread);
        const auto got = raster::render_pdf_pages(corpus(c.doc).string(), c.route, overlapped);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].width, expected[i].width);
            EXPECT_EQ(got[i].pixels, expected[i].pixels) << "page " << i + 1;
        }
    }
}

TEST(Pipeline, APageTooThinToReduceFailsTheWholeDocument) {
    raster_test::ScratchDir dir;
    // Page 2 of 3 is 2000 × 1 pt: 1728 × 1 px at three times 576 px.
    const auto path = dir.path() / "thin-middle.pdf";
    raster_test::write_file(path,
                            make_pdf({{200, 100, SQUARE}, {2000, 1, SQUARE}, {200, 100, SQUARE}}));
    for (const auto& file : {path, corpus("strip_page.pdf")}) {
        SCOPED_TRACE(file.string());
        try {
            raster::render_pdf_pages(file.string(), POS);
            FAIL() << "rendered";
        } catch (const print_engine::PrintError& e) {
            EXPECT_NE(std::string(e.what()).find("demasiado pequeña para imprimir: 1728×1 px"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Pipeline, ADocumentWithoutPagesGivesNoImages) {
    raster_test::ScratchDir dir;
    const auto path = dir.path() / "empty.pdf";
    raster_test::write_file(path, make_pdf({}));
    EXPECT_TRUE(raster::render_pdf_pages(path.string(), POS).empty());
}

TEST(Pipeline, AThousandPagesAreRenderedInOrder) {
    raster_test::ScratchDir dir;
    std::vector<raster_test::TestPage> pages;
    for (int i = 0; i < 1000; ++i) {
        // The square moves down page by page, so that each page has its own trim.
        pages.push_back({72, 72, "0 g 10 " + std::to_string(62 - i % 50) + " 10 10 re f\n"});
    }
    const auto path = dir.path() / "thousand.pdf";
    raster_test::write_file(path, make_pdf(pages));
    raster::Route narrow = POS;
    narrow.pw = 72;
    const auto images = raster::render_pdf_pages(path.string(), narrow);
    ASSERT_EQ(images.size(), 1000u);
    EXPECT_EQ(images[0].height, 11 + 30);  // ink in the top 11 rows, then the margin
    EXPECT_EQ(images[49].height, images[99].height);
    EXPECT_LT(images[0].height, images[49].height);
}

// A ten-metre receipt renders in bands, cut exactly between its two squares; its 72 000 rows
// do not fit an ESC/POS header.
TEST(Pipeline, ATenMetrePageRendersInBandsButIsTooTallForEscPos) {
    raster_test::ScratchDir dir;
    const auto path = dir.path() / "ten-metres.pdf";
    raster_test::write_file(
        path, make_pdf({{226.77, 28346.46, "0 g 10 10 50 50 re f 10 28000 50 50 re f\n"}}));
    const pdf::Document doc = pdf::Document::open(path.string());
    raster::PageRasterizer rasterizer;
    raster::PageStats stats;
    const imaging::Gray8 page = rasterizer.render_page(doc, 0, POS, &stats);
    EXPECT_FALSE(stats.banded);
    EXPECT_GT(stats.bands, 1);
    EXPECT_EQ(page.width, 576);
    EXPECT_EQ(page.height, 72000);
    try {
        print_engine::escpos_stream({page});
        FAIL() << "encoded";
    } catch (const print_engine::PrintError& e) {
        EXPECT_STREQ(e.what(),
                     "Imagen demasiado grande para ESC/POS: 576×72000 px (máximo 65535 filas)");
    }
}

TEST(Pipeline, DamagedFilesAreRepairedOrRefusedWithoutCrashing) {
    raster_test::ScratchDir dir;
    // A page whose content stream does not inflate renders blank, like MuPDF's own viewers.
    std::string bad = make_pdf({{200, 100, SQUARE}, {200, 100, "x\x9c\xff\xfe garbage"}});
    const auto broken = dir.path() / "broken-content.pdf";
    raster_test::write_file(broken, bad);
    EXPECT_EQ(raster::render_pdf_pages(broken.string(), POS).size(), 2u);

    // Half of a document: MuPDF rebuilds what it can find.
    std::ifstream f(corpus("a4_text_3p.pdf"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto half = dir.path() / "half.pdf";
    raster_test::write_file(half, whole.substr(0, whole.size() / 2));
    EXPECT_NO_THROW(raster::render_pdf_pages(half.string(), POS));

    const auto junk = dir.path() / "junk.pdf";
    raster_test::write_file(junk, "%PDF-1.4\nnothing else\n");
    EXPECT_THROW(raster::render_pdf_pages(junk.string(), POS), pdf::PdfError);
}

}  // namespace

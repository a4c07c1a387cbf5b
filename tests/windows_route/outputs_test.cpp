// The two outputs of the Windows PDF route on their own: the GDI calls and what they draw,
// the ESC/POS stream and its spool document, and what each releases when a call fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/image.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "route_fixture.h"
#include "support/page_store.h"

namespace {

using namespace windows_route_test;
using print_engine::PrintError;
using testsupport::store_pages;
using Calls = std::vector<std::string>;

// The outputs as the route calls them, from pages stored the route's way.
void gdi_images(const std::string& printer, const std::vector<imaging::Gray8>& pages) {
    // Each call gets buffers of its own, so nothing left from an earlier document can end up in
    // the one under test.
    print_engine::GdiPageBuffers buffers;
    print_engine::_windows_gdi_images(printer, store_pages(pages), buffers);
}

void escpos_images(const std::string& printer, const std::vector<imaging::Gray8>& pages) {
    print_engine::_windows_pos_escpos_images(printer, store_pages(pages));
}

// The pixels go row by row with no padding, one grey byte each, so the list must hold w × h values
// (10 for a 5 × 2 image). Nothing here checks that.
imaging::Gray8 image(int w, int h, std::vector<uint8_t> pixels) {
    imaging::Gray8 img(w, h);
    img.pixels = std::move(pixels);
    return img;
}

class GdiOutput : public WithFakes {
  protected:
    void SetUp() override {
        WithFakes::SetUp();
        // The four numbers are horizontal dpi, vertical dpi, printable width and printable height.
        // A printer not added here, such as "Nadie", gets no device context.
        gdi->add_printer("Oficina", {600, 600, 4960, 7016});
    }
};

// The call list fixes the order: one StartDoc and EndDoc around both pages, with the device
// context deleted last. The 1 × 1 image covers the smallest row, where 3 bytes of colour still
// take 4.
TEST_F(GdiOutput, OneDocumentWithAPagePerImageDrawnAsPaddedTopDownBgr) {
    // 5 pixels wide: 15 bytes of colour, padded to 16.
    const auto first = image(5, 2, {0, 255, 0, 255, 0, 255, 255, 0, 0, 255});
    const auto second = image(1, 1, {0});
    gdi_images("Oficina", {first, second});

    EXPECT_EQ(gdi->calls(), (Calls{"CreateDC", "StartDoc", "StartPage", "StretchDIBits", "EndPage",
                                   "StartPage", "StretchDIBits", "EndPage", "EndDoc", "DeleteDC"}));
    EXPECT_EQ(gdi->documents(), Calls{"OrvantisJob"});
    ASSERT_EQ(gdi->pages().size(), 2u);
    const auto dib = gdi->pages()[0].dib;
    EXPECT_EQ(dib.width, 5);
    EXPECT_EQ(dib.height, 2);
    EXPECT_EQ(dib.stride, 16u);
    std::vector<uint8_t> expected;
    // Rows are expected in the image's own order, top row first, with each grey value repeated for
    // the three colour channels and a zero byte closing the row. Two rows of 16 bytes make 32.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 5; ++x) expected.insert(expected.end(), 3, first.row(y)[x]);
        expected.push_back(0);
    }
    EXPECT_EQ(dib.bits, expected);
    const auto one = gdi->pages()[1].dib;
    EXPECT_EQ(one.stride, 4u);
    EXPECT_EQ(one.bits, (std::vector<uint8_t>{0, 0, 0, 0}));
}

// With no images there is no StartPage, yet the document is opened, ended and recorded under its
// name.
TEST_F(GdiOutput, EmptyListStillMakesADocument) {
    gdi_images("Oficina", {});
    EXPECT_EQ(gdi->calls(), (Calls{"CreateDC", "StartDoc", "EndDoc", "DeleteDC"}));
    EXPECT_EQ(gdi->documents(), Calls{"OrvantisJob"});
}

// Every failing call: its text, the calls made (no EndDoc after a failed page), and the device
// context deleted whenever it existed.
TEST_F(GdiOutput, FailuresReleaseTheDeviceContextAndStopTheDocument) {
    struct Case {
        const char* what;
        // An empty call injects no failure. The unknown printer needs none, because the fake
        // itself answers CreateDC with 1801.
        std::string printer, call;
        // How many calls of that name succeed before one fails: 1 with StretchDIBits lets the
        // first page through and stops at the second, 2 with EndPage stops at the third.
        int skip;
        unsigned long code;
        std::string message;
        Calls calls;
    };
    const Case cases[] = {
        {"unknown printer",
         "Nadie",
         "",
         0,
         0,
         "CreateDC falló para 'Nadie' (error Windows 1801)",
         {"CreateDC"}},
        {"CreateDC refused",
         "Oficina",
         "CreateDC",
         0,
         5,
         "CreateDC falló para 'Oficina' (error Windows 5)",
         {"CreateDC"}},
        {"StartDoc refused",
         "Oficina",
         "StartDoc",
         0,
         1804,
         "StartDoc falló para 'Oficina' (error Windows 1804)",
         {"CreateDC", "StartDoc", "DeleteDC"}},
        {"second page not drawn",
         "Oficina",
         "StretchDIBits",
         1,
         8,
         "StretchDIBits falló (error Windows 8): prueba",
         {"CreateDC", "StartDoc", "StartPage", "StretchDIBits", "EndPage", "StartPage",
          "StretchDIBits", "DeleteDC"}},
        {"first page not started",
         "Oficina",
         "StartPage",
         0,
         6,
         "StartPage falló (error Windows 6): prueba",
         {"CreateDC", "StartDoc", "StartPage", "DeleteDC"}},
        {"third page not ended",
         "Oficina",
         "EndPage",
         2,
         29,
         "EndPage falló (error Windows 29): prueba",
         {"CreateDC", "StartDoc", "StartPage", "StretchDIBits", "EndPage", "StartPage",
          "StretchDIBits", "EndPage", "StartPage", "StretchDIBits", "EndPage", "DeleteDC"}},
        {"document not ended",
         "Oficina",
         "EndDoc",
         0,
         1630,
         "EndDoc falló (error Windows 1630): prueba",
         {"CreateDC", "StartDoc", "StartPage", "StretchDIBits", "EndPage", "StartPage",
          "StretchDIBits", "EndPage", "StartPage", "StretchDIBits", "EndPage", "EndDoc",
          "DeleteDC"}},
    };
    // Three pages, so that the largest skip, 2, still leaves a call to fail.
    const std::vector<imaging::Gray8> pages(3, imaging::Gray8(8, 4, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case, so recorded calls and pending failures do not carry over. The
        // fixture's seam was built with the first fake, hence the second seam, which has to come
        // after this assignment.
        gdi = std::make_shared<FakeGdi>();
        const print_engine::ScopedSeamsForTesting case_seams({spooler, gdi});
        gdi->add_printer("Oficina", {600, 600, 4960, 7016});
        if (!c.call.empty()) gdi->fail_next(c.call, c.skip, c.code);

        std::string thrown;
        try {
            gdi_images(c.printer, pages);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.message);
        EXPECT_EQ(gdi->calls(), c.calls);
        // A document counts as made only when EndDoc succeeds, so even the last case, with its
        // three pages drawn and ended, leaves the list empty.
        EXPECT_TRUE(gdi->documents().empty());
        // Checked inside the loop because TearDown sees only the fake of the last case.
        EXPECT_EQ(gdi->open_dcs(), 0);
    }
    EXPECT_TRUE(log.lines().empty()) << "the output writes no log lines of its own";
}

class EscposOutput : public WithFakes {
  protected:
    void SetUp() override {
        WithFakes::SetUp();
        spooler->add_printer("Caja");
    }
};

// The calls of a complete job, in order. The failure test below indexes into this list, so
// OpenPrinter must stay first and ClosePrinter last.
const Calls SPOOLED = {"OpenPrinter",    "StartDocPrinter", "StartPagePrinter", "WritePrinter",
                       "EndPagePrinter", "EndDocPrinter",   "ClosePrinter"};

TEST_F(EscposOutput, TwoPagesAreOneRawDocumentWrittenOnce) {
    // One white page and one black page, to tell the two bit values apart. A row of 576 pixels at
    // one bit each is 72 bytes.
    std::vector<imaging::Gray8> pages{imaging::Gray8(576, 1000, 255), imaging::Gray8(576, 500, 0)};
    escpos_images("Caja", pages);

    EXPECT_EQ(spooler->call_names(), SPOOLED);
    ASSERT_EQ(spooler->documents().size(), 1u);
    const auto doc = spooler->documents()[0];
    EXPECT_EQ(doc.name, "OrvantisJob");
    EXPECT_EQ(doc.datatype, "RAW");
    const std::string& s = doc.data;
    // 2 bytes to initialise, then for each page 8 of header, its raster and a line feed, then 4 to
    // cut: 2 + 72009 + 36009 + 4 = 108024.
    ASSERT_EQ(s.size(), 2u + (8 + 72 * 1000 + 1) + (8 + 72 * 500 + 1) + 4);
    // After the two initialise bytes comes the raster header, whose last four bytes are width in
    // bytes and height in rows, low byte first: 48 00 is 72 and E8 03 is 1000. The explicit length
    // is needed because the literal contains zero bytes.
    EXPECT_EQ(s.substr(0, 10), std::string("\x1B\x40\x1D\x76\x30\x00\x48\x00\xE8\x03", 10));
    // White prints nothing, so its bits are 0; the black page below is all ones.
    EXPECT_EQ(s.substr(10, 72 * 1000), std::string(72 * 1000, '\0'));
    // The second page starts at 72011, right after the first page's line feed. Its header repeats
    // the raster command but not the initialise bytes, and F4 01 is 500 rows.
    const std::size_t second = 10 + 72 * 1000 + 1;
    EXPECT_EQ(s[second - 1], '\x0A');
    EXPECT_EQ(s.substr(second, 8), std::string("\x1D\x76\x30\x00\x48\x00\xF4\x01", 8));
    EXPECT_EQ(s.substr(second + 8, 72 * 500), std::string(72 * 500, '\xFF'));
    // The last page's line feed, then the one cut of the whole document.
    EXPECT_EQ(s.substr(s.size() - 5), std::string("\x0A\x1D\x56\x41\x00", 5));
    EXPECT_EQ(s, print_engine::escpos_stream(pages));
}

TEST_F(EscposOutput, EmptyListSendsInitialiseAndCut) {
    escpos_images("Caja", {});
    EXPECT_EQ(spooler->call_names(), SPOOLED);
    ASSERT_EQ(spooler->documents().size(), 1u);
    // Only the 2 initialise bytes and the 4 cut bytes remain, with no raster header or line feed
    // between them.
    EXPECT_EQ(spooler->documents()[0].data, std::string("\x1B\x40\x1D\x56\x41\x00", 6));
}

// A failed step ends the document there: nothing after it but ClosePrinter.
TEST_F(EscposOutput, FailedStepStopsTheDocumentAndClosesThePrinter) {
    // Runs from StartDocPrinter to EndDocPrinter. OpenPrinter is left out because its failure
    // gives no handle to close; it is tested after the loop. ClosePrinter is left out because it
    // is the clean-up itself.
    for (std::size_t failing = 1; failing + 1 < SPOOLED.size(); ++failing) {
        SCOPED_TRACE(SPOOLED[failing]);
        spooler = std::make_shared<testsupport::FakeSpooler>();
        const print_engine::ScopedSeamsForTesting case_seams({spooler, gdi});
        spooler->add_printer("Caja");
        spooler->fail_next(SPOOLED[failing]);

        const std::string thrown =
            error_of([&] { escpos_images("Caja", {imaging::Gray8(8, 1, 0)}); });
        EXPECT_EQ(thrown, SPOOLED[failing] + " falló (error Windows 5): Acceso denegado");
        // The calls up to and including the failing one, then the close. When WritePrinter fails
        // (index 3), neither EndPagePrinter nor EndDocPrinter follows.
        Calls expected(SPOOLED.begin(), SPOOLED.begin() + failing + 1);
        expected.push_back("ClosePrinter");
        EXPECT_EQ(spooler->call_names(), expected);
        EXPECT_EQ(spooler->open_handles(), 0);
    }
    // This fake has no printers, so OpenPrinter fails by itself and ClosePrinter must not be
    // called.
    spooler = std::make_shared<testsupport::FakeSpooler>();
    const print_engine::ScopedSeamsForTesting fresh_seams({spooler, gdi});
    EXPECT_EQ(error_of([&] { escpos_images("Nadie", {}); }),
              "OpenPrinter falló (error Windows 1801): El nombre de impresora no es válido");
    EXPECT_EQ(spooler->call_names(), Calls{"OpenPrinter"});
}

// A page the 16-bit header cannot describe fails before the printer is opened.
TEST_F(EscposOutput, TooTallPageFailsBeforeOpening) {
    std::string thrown;
    try {
        // 65536 rows is one more than two bytes can hold. The width of 8 keeps the image small.
        escpos_images("Caja", {imaging::Gray8(8, 65536, 255)});
    } catch (const PrintError& e) {
        thrown = e.what();
    }
    EXPECT_FALSE(thrown.empty());
    EXPECT_TRUE(spooler->calls().empty());
}

}  // namespace

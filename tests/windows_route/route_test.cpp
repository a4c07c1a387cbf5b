// _windows_print_pdf against a fake GDI and a fake spooler: the route each probe answer
// selects, as the summary line shows it, and the error line with its re-thrown text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "route_fixture.h"

namespace {

using namespace windows_route_test;
using print_engine::_windows_print_pdf;
using print_engine::PrintError;

const std::vector<std::string> SPOOLED = {"OpenPrinter",  "StartDocPrinter", "StartPagePrinter",
                                          "WritePrinter", "EndPagePrinter",  "EndDocPrinter",
                                          "ClosePrinter"};
// Two dpi values, then printable width and height, as the Win32 indexes 88, 90, 8 and 10 ask for
// them. DeleteDC belongs to the probe: the output opens a device context of its own.
const std::vector<std::string> PROBE = {"CreateDC",        "GetDeviceCaps 88", "GetDeviceCaps 90",
                                        "GetDeviceCaps 8", "GetDeviceCaps 10", "DeleteDC"};

// No printer is added here. A test that leaves its printer out of the fake GDI gets a failed
// CreateDC, and with it the POS route.
class Route : public WithFakes {};

// A page of 200 × 300 points. On the GDI route its image is as wide as the smaller scale
// makes it; on the POS route its raster rows are pw / 8 bytes long.
TEST_F(Route, ProbeValuesSelectTheRouteAndItsDefaults) {
    struct Case {
        const char* what;
        // No value means the printer is not added to the fake GDI, so CreateDC fails and every
        // default applies.
        std::optional<FakeGdi::Caps> caps;
        const char* summary_tail;
        // The paper width after defaults, divided by 8: 576 gives 72, 800 gives 100 and 640 gives
        // 80.
        int pos_bytes_per_row;  // 0: GDI route
        // The page width times the smaller of the two scales. For 1600 × 2000 they are 1600 / 200
        // = 8 and 2000 / 300 = 6.67, so the height decides and 200 × 6.67 gives 1333. For 576 ×
        // 900 the width decides, 2.88 against 3, and the image is 576 wide.
        int gdi_width;
    };
    // The cases sit on both sides of the rule: a horizontal dpi of 203 selects POS and 204 selects
    // GDI, but a height of 0 selects POS even at 600 dpi. Zeros are replaced before the choice,
    // which is why dpi_x 0 ends in POS, while a replaced dpi_y leaves 300 × 203 on GDI.
    const Case cases[] = {
        {"203 dpi with a printable height", FakeGdi::Caps{203, 203, 576, 800},
         "dpi=203×203 | papel=576×800px | POS/ESC-POS", 72, 0},
        {"204 dpi", FakeGdi::Caps{204, 204, 1600, 2000},
         "dpi=204×204 | papel=1600×2000px | GDI normal", 0, 1333},
        {"600 dpi without a printable height", FakeGdi::Caps{600, 600, 800, 0},
         "dpi=600×600 | papel=800×0px | POS/ESC-POS", 100, 0},
        {"width 0 becomes 576", FakeGdi::Caps{300, 300, 0, 900},
         "dpi=300×300 | papel=576×900px | GDI normal", 0, 576},
        {"dpi_x 0 becomes 203, so POS", FakeGdi::Caps{0, 0, 640, 900},
         "dpi=203×203 | papel=640×900px | POS/ESC-POS", 80, 0},
        {"dpi_y 0 alone becomes 203", FakeGdi::Caps{300, 0, 1000, 1400},
         "dpi=300×203 | papel=1000×1400px | GDI normal", 0, 933},
        {"no device context", std::nullopt, "dpi=203×203 | papel=576×0px | POS/ESC-POS", 72, 0},
    };
    const auto pdf = write_pdf("page.pdf", {{200, 300, raster_test::SQUARE}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New fakes for each case keep the call lists separate. The log capture is shared by all
        // of them, so it is cleared instead.
        gdi = std::make_shared<FakeGdi>();
        spooler = std::make_shared<testsupport::FakeSpooler>();
        const print_engine::ScopedSeamsForTesting case_seams({spooler, gdi});
        if (c.caps) gdi->add_printer("P", *c.caps);
        spooler->add_printer("P");
        log.clear();

        _windows_print_pdf("P", pdf);

        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{std::string("INFO PDF impreso 'P' — 1 pág. | ") +
                                           c.summary_tail});
        auto calls = gdi->calls();
        if (c.caps) {
            // Has to stop the test when it fails: the range built below would otherwise run past
            // the end of the calls.
            ASSERT_GE(calls.size(), PROBE.size());
            // The probe's device context is gone before the output starts.
            EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + PROBE.size()), PROBE);
        } else {
            EXPECT_EQ(calls.front(), "CreateDC");
        }
        if (c.pos_bytes_per_row) {
            EXPECT_EQ(spooler->call_names(), SPOOLED);
            EXPECT_TRUE(gdi->pages().empty());
            ASSERT_EQ(spooler->documents().size(), 1u);
            const auto doc = spooler->documents()[0];
            EXPECT_EQ(doc.name, "OrvantisJob");
            EXPECT_EQ(doc.datatype, "RAW");
            // Makes the two indexed reads below valid.
            ASSERT_GT(doc.data.size(), 8u);
            // Bytes 6 and 7 are the row length, low byte first, after 2 initialise bytes and 4 of
            // the raster command. A row of 72 bytes reads 72 and 0.
            EXPECT_EQ(static_cast<uint8_t>(doc.data[6]), c.pos_bytes_per_row % 256);
            EXPECT_EQ(static_cast<uint8_t>(doc.data[7]), c.pos_bytes_per_row / 256);
        } else {
            // The GDI route must not touch the spooler at all, although the printer exists there
            // too.
            EXPECT_TRUE(spooler->calls().empty());
            ASSERT_EQ(gdi->pages().size(), 1u);
            EXPECT_EQ(gdi->pages()[0].dib.width, c.gdi_width);
            EXPECT_EQ(gdi->documents(), std::vector<std::string>{"OrvantisJob"});
        }
        // Repeated for each case, since TearDown checks only the last pair of fakes.
        EXPECT_EQ(gdi->open_dcs(), 0);
        EXPECT_EQ(spooler->open_handles(), 0);
    }
}

// "Caja" is unknown to the fake GDI, so the defaults 203 × 203 and 576 × 0 lead to POS. With no
// pages to render, the job still succeeds and sends just the initialise and cut bytes.
TEST_F(Route, DocumentWithoutPagesStillSendsTheEmptyStream) {
    spooler->add_printer("Caja");
    _windows_print_pdf("Caja", write_pdf("empty.pdf", {}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "INFO PDF impreso 'Caja' — 0 pág. | dpi=203×203 | papel=576×0px | "
                               "POS/ESC-POS"});
    ASSERT_EQ(spooler->documents().size(), 1u);
    EXPECT_EQ(spooler->documents()[0].data, std::string("\x1B\x40\x1D\x56\x41\x00", 6));
}

// Each failure is logged once as the error line and thrown on as a PrintError of the same
// text; nothing of the copy is printed when a page fails, and every handle is released.
TEST_F(Route, FailuresAreLoggedOnceAndRethrownWithTheirText) {
    using Pages = std::vector<raster_test::TestPage>;
    // At a paper width of 576 the third page scales by 576 / 2000, which leaves its single point
    // of height at about 0.29 of a pixel. Two good pages come before it, so empty outputs show
    // that every page is rendered before any is printed.
    const Pages five_with_thin_third = {{200, 300, raster_test::SQUARE},
                                        {200, 300, raster_test::SQUARE},
                                        {2000, 1, raster_test::SQUARE},
                                        {200, 300, raster_test::SQUARE},
                                        {200, 300, raster_test::SQUARE}};
    struct Case {
        const char* what;
        // True adds a 300-dpi printer with a printable height, which selects GDI. False leaves
        // CreateDC to fail, which selects POS.
        bool gdi_printer;
        Pages pages;
        // Name of the call to fail in each fake; empty injects nothing, and the failure then comes
        // from the page itself.
        std::string spooler_failure, gdi_failure;
        std::string expected_message;  // empty: whatever the renderer says
        std::vector<std::string> spooler_calls;
    };
    const Case cases[] = {
        {"third of five pages too thin to reduce, POS",
         false,
         five_with_thin_third,
         "",
         "",
         "",
         {}},
        {"third of five pages too thin to reduce, GDI", true, five_with_thin_third, "", "", "", {}},
        {"spooler refuses the write",
         false,
         {{200, 300, raster_test::SQUARE}},
         "WritePrinter",
         "",
         "WritePrinter falló (error Windows 5): Acceso denegado",
         {"OpenPrinter", "StartDocPrinter", "StartPagePrinter", "WritePrinter", "ClosePrinter"}},
        {"GDI refuses the document",
         true,
         {{200, 300, raster_test::SQUARE}},
         "",
         "StartDoc",
         "StartDoc falló para 'P' (error Windows 5)",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gdi = std::make_shared<FakeGdi>();
        spooler = std::make_shared<testsupport::FakeSpooler>();
        const print_engine::ScopedSeamsForTesting case_seams({spooler, gdi});
        if (c.gdi_printer) gdi->add_printer("P", {300, 300, 576, 1000});
        // Added in the GDI cases as well, so their empty list of spooler calls comes from the
        // route and not from a missing printer.
        spooler->add_printer("P");
        if (!c.spooler_failure.empty()) spooler->fail_next(c.spooler_failure);
        if (!c.gdi_failure.empty()) gdi->fail_next(c.gdi_failure);
        log.clear();
        const auto pdf = write_pdf("doc.pdf", c.pages);

        std::string thrown;
        try {
            _windows_print_pdf("P", pdf);
            ADD_FAILURE() << "no error";
        } catch (const PrintError& e) {
            thrown = e.what();
        }
        // The renderer's own wording is not fixed here. The log check below still ties it down,
        // because the error line must carry the very text that was thrown.
        if (!c.expected_message.empty()) {
            EXPECT_EQ(thrown, c.expected_message);
        }
        EXPECT_FALSE(thrown.empty());
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"ERROR Error imprimiendo PDF en 'P': " + thrown});
        EXPECT_EQ(spooler->call_names(), c.spooler_calls);
        // In the WritePrinter case the document had been started, but it was never ended, so the
        // fake does not list it.
        EXPECT_TRUE(spooler->documents().empty());
        EXPECT_TRUE(gdi->pages().empty());
        EXPECT_TRUE(gdi->documents().empty());
        EXPECT_EQ(gdi->open_dcs(), 0);
        EXPECT_EQ(spooler->open_handles(), 0);
        EXPECT_TRUE(std::filesystem::exists(pdf)) << "the caller's file stays";
    }
}

// A driver that fails to end the document fails the job with the GDI's text, even though
// every page was drawn, and the device context is released all the same.
TEST_F(Route, FailedEndDocFailsTheJobAndReleasesTheDeviceContext) {
    gdi->add_printer("P", {300, 300, 576, 1000});
    // Skip 0 fails the first EndDoc, which comes after both pages have been drawn and ended.
    gdi->fail_next("EndDoc", 0, 1630);
    const std::string thrown = error_of([&] {
        _windows_print_pdf("P", write_pdf("doc.pdf", {{200, 300, raster_test::SQUARE},
                                                      {200, 300, raster_test::SQUARE}}));
    });
    EXPECT_EQ(thrown, "EndDoc falló (error Windows 1630): prueba");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ERROR Error imprimiendo PDF en 'P': " + thrown});
    const auto calls = gdi->calls();
    // Guards the index below: with fewer than two calls, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "EndDoc");
    EXPECT_EQ(calls.back(), "DeleteDC");
    // The fake counts pages as they are finished but a document only when it is ended, so two
    // pages stand beside an empty document list.
    EXPECT_EQ(gdi->pages().size(), 2u);
    EXPECT_TRUE(gdi->documents().empty());
    EXPECT_EQ(gdi->open_dcs(), 0);
}

// A printer nobody knows has no device context, so it is rendered for POS and fails at the
// spooler with the spooler's own text.
TEST_F(Route, UnknownPrinterFailsAtTheSpoolerAfterRendering) {
    const std::string thrown = error_of([&] {
        _windows_print_pdf("No_existe", write_pdf("p.pdf", {{200, 300, raster_test::SQUARE}}));
    });
    EXPECT_EQ(thrown,
              "OpenPrinter falló (error Windows 1801): El nombre de impresora no es válido");
    // No DeleteDC follows, because the failed CreateDC left nothing to delete.
    EXPECT_EQ(gdi->calls(), std::vector<std::string>{"CreateDC"});
    EXPECT_EQ(spooler->call_names(), std::vector<std::string>{"OpenPrinter"});
    // Counts the exact line, so the error must be logged once and not again on its way up to the
    // caller.
    EXPECT_EQ(log.count("ERROR Error imprimiendo PDF en 'No_existe': " + thrown), 1u);
}

TEST_F(Route, UnreadablePdfIsTheErrorLine) {
    gdi->add_printer("P", {300, 300, 2480, 3508});
    const auto p = files.path("broken.pdf");
    raster_test::write_file(p, "%PDF-1.4\nthis is not a document\n");
    // The inner catch keeps the text for the log comparison and throws the same exception on, so
    // that EXPECT_THROW can still check its type.
    std::string thrown;
    EXPECT_THROW(
        {
            try {
                _windows_print_pdf("P", p);
            } catch (const PrintError& e) {
                thrown = e.what();
                throw;
            }
        },
        PrintError);
    EXPECT_FALSE(thrown.empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ERROR Error imprimiendo PDF en 'P': " + thrown});
    // Exactly the probe and nothing more: the printer is queried before the document is read, and
    // its device context is already deleted when the reading fails.
    EXPECT_EQ(gdi->calls(), PROBE);
    EXPECT_TRUE(spooler->calls().empty());
}

}  // namespace

// The GDI facility on a real printer device context: Wine's PostScript driver turns the
// document into PostScript for the capture queue, whose PPD describes a 300-dpi A4 printer.
#include <gtest/gtest.h>

#include <string>

#include "platform/gdi.h"
#include "wine/wine_support.h"

namespace {

using namespace std::chrono_literals;

// The printable area of tests/wine/capture.ppd at 300 dpi: A4 with the imageable area
// 18 18 577 824 (points), so (577 - 18) / 72 × 300 and (824 - 18) / 72 × 300 device pixels.
constexpr int PPD_DPI = 300;
constexpr int PPD_WIDTH = 2329;
constexpr int PPD_HEIGHT = 3358;

platform::Dib24 white_dib(int width, int height) {
    platform::Dib24 d;
    d.width = width;
    d.height = height;
    d.stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    d.bits.assign(d.stride * static_cast<size_t>(height), 0xFF);
    return d;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The whole PostScript document of the gdi queue, once its trailer has arrived.
std::string captured_postscript() {
    return wine_test::wait_for_capture(
               "gdi", [](const std::string& c) { return c.find("%%EOF") != std::string::npos; },
               60s)
        .value_or("<sin documento>");
}

TEST(WineGdi, ReadsTheCapabilitiesOfThePrinter) {
    auto dc = platform::make_gdi()->create_dc(wine_test::queue("gdi"));
    ASSERT_TRUE(dc.device) << "CreateDCW falló, error " << dc.last_error;
    EXPECT_EQ(dc.device->device_caps(platform::GDI_LOGPIXELSX), PPD_DPI);
    EXPECT_EQ(dc.device->device_caps(platform::GDI_LOGPIXELSY), PPD_DPI);
    EXPECT_EQ(dc.device->device_caps(platform::GDI_HORZRES), PPD_WIDTH);
    EXPECT_EQ(dc.device->device_caps(platform::GDI_VERTRES), PPD_HEIGHT);
}

TEST(WineGdi, UnknownPrinterGivesNoDeviceAndTheSystemCode) {
    for (const std::string name : {std::string("no_existe"),
                                   std::string("Caja \xC3\x91"
                                               "and\xC3\xBA"),
                                   std::string(200, 'z')}) {
        SCOPED_TRACE(name);
        auto dc = platform::make_gdi()->create_dc(name);
        EXPECT_FALSE(dc.device);
        EXPECT_NE(dc.last_error, 0u);
    }
}

// Pages of the extreme sizes the page images can have: one pixel wide, and 65535 rows (far
// taller than the sheet: the device clips what does not fit).
TEST(WineGdi, DocumentOfBitmapPagesReachesTheQueueAsPostScript) {
    wine_test::clear_capture("gdi");
    {
        auto dc = platform::make_gdi()->create_dc(wine_test::queue("gdi"));
        ASSERT_TRUE(dc.device);
        const auto started = dc.device->start_doc("OrvantisJob");
        ASSERT_GT(started.result, 0) << "StartDocW, error " << started.last_error;
        for (const auto& page : {white_dib(1, 500), white_dib(40, 65535)}) {
            dc.device->start_page();
            EXPECT_NO_THROW(dc.device->draw(page));
            dc.device->end_page();
        }
        dc.device->end_doc();
    }
    const std::string ps = captured_postscript();
    EXPECT_EQ(ps.rfind("%!PS-Adobe-", 0), 0u) << ps.substr(0, 64);
    EXPECT_NE(ps.find("%%Title: OrvantisJob"), std::string::npos);
    EXPECT_EQ(count_of(ps, "\n%%Page: "), 2);
    EXPECT_NE(ps.find("%%Pages: 2"), std::string::npos);
}

TEST(WineGdi, DocumentsLeaveNoHandleOrGdiObjectBehind) {
    const auto document = [](const std::string& printer) {
        auto dc = platform::make_gdi()->create_dc(printer);
        if (!dc.device) return;
        if (dc.device->start_doc("OrvantisJob").result <= 0) return;
        dc.device->start_page();
        dc.device->draw(white_dib(8, 8));
        dc.device->end_page();
        dc.device->end_doc();
    };
    const std::string bulk = wine_test::queue("bulk");
    document(bulk);
    document("no_existe");
    const auto before = wine_test::resources();
    for (int i = 0; i < 100; ++i) document(i % 2 ? bulk : "no_existe");
    EXPECT_EQ(wine_test::describe(wine_test::resources()), wine_test::describe(before));
}

}  // namespace

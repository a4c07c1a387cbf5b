// The Windows PDF route on the real spooler and GDI: the ESC/POS raster output, the GDI page
// output, and the whole route (probe, MuPDF rendering, output) through print_job.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "modules/logger/logger.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "platform/spooler.h"
#include "raster/test_pdfs.h"
#include "support/page_store.h"
#include "wine/wine_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A page image from rows of '#' (black) and '.' (white).
imaging::Gray8 page(const std::vector<std::string>& rows) {
    imaging::Gray8 img(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.row(y)[x] = rows[y][x] == '#' ? 0 : 255;
    return img;
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int b : values) s += static_cast<char>(b);
    return s;
}

std::string hex(const std::string& s, size_t limit = 64) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        out += digits[static_cast<unsigned char>(s[i]) >> 4];
        out += digits[static_cast<unsigned char>(s[i]) & 15];
        out += ' ';
    }
    return s.size() > limit ? out + "..." : out;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string captured_postscript(std::string_view role) {
    return wine_test::wait_for_capture(
               role, [](const std::string& c) { return c.find("%%EOF") != std::string::npos; }, 60s)
        .value_or("<sin documento>");
}

// The code Windows itself gives for a printer it cannot make a device context for.
DWORD create_dc_error(const std::string& printer) {
    const std::wstring name = [&] {
        std::wstring w(printer.size() * 2 + 1, L'\0');
        w.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, printer.data(),
                                                         static_cast<int>(printer.size()), w.data(),
                                                         static_cast<int>(w.size()))));
        return w;
    }();
    SetLastError(0);
    HDC dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr);
    const DWORD code = GetLastError();
    if (dc) DeleteDC(dc);
    return code;
}

// The lines the print_engine logger writes while the object lives.
class LogLines {
  public:
    LogLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        logger::get_logger("print_engine")->sinks().push_back(sink_);
    }
    ~LogLines() {
        auto& sinks = logger::get_logger("print_engine")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const { return out_.str(); }
    // Whole lines, without their line ends.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    bool has_line(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

const std::string NANDU =
    "Caja \xC3\x91"
    "and\xC3\xBA";

// --- ESC/POS raster output --------------------------------------------------------------

TEST(WineEscposOutput, PutsTheExactStreamIntoTheQueue) {
    std::vector<std::string> tall_rows(65535, ".");
    for (size_t y = 0; y < tall_rows.size(); y += 2) tall_rows[y] = "#";
    std::string tall_data;
    for (size_t y = 0; y < tall_rows.size(); ++y) tall_data += static_cast<char>(y % 2 ? 0 : 0x80);

    struct Case {
        const char* name;
        std::vector<imaging::Gray8> pages;
        std::string expected;
    };
    const Case cases[] = {
        {"two small pages",
         {page({"#.#.#.#.##", ".........."}), page({"#", ".", "#"})},
         bytes({0x1B, 0x40,                                      // ESC @
                0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00,  // GS v 0: 2 bytes × 2 rows
                0xAA, 0xC0, 0x00, 0x00, 0x0A,                    // rows, LF
                0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x03, 0x00,  // GS v 0: 1 byte × 3 rows
                0x80, 0x00, 0x80, 0x0A,                          // rows, LF
                0x1D, 0x56, 0x41, 0x00})},                       // GS V 65 0
        {"no page", {}, bytes({0x1B, 0x40, 0x1D, 0x56, 0x41, 0x00})},
        {"one pixel wide, 65535 rows",
         {page(tall_rows)},
         bytes({0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0xFF, 0xFF}) + tall_data +
             bytes({0x0A, 0x1D, 0x56, 0x41, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wine_test::clear_capture("raw");
        print_engine::_windows_pos_escpos_images(wine_test::queue("raw"),
                                                 testsupport::store_pages(c.pages));
        const std::string got =
            wine_test::wait_for_bytes("raw", c.expected.size(), 30s).value_or("");
        EXPECT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected) << "got " << hex(got) << "\nwant " << hex(c.expected);
    }
}

TEST(WineEscposOutput, UnknownPrinterFailsAtOpenPrinter) {
    for (const std::string name : {std::string("no_existe"), NANDU, std::string(200, 'q')}) {
        SCOPED_TRACE(name);
        try {
            print_engine::_windows_pos_escpos_images(name, testsupport::store_pages({page({"#"})}));
            ADD_FAILURE() << "printed on a printer that does not exist";
        } catch (const platform::SpoolerError& e) {
            EXPECT_EQ(e.call(), "OpenPrinter");
            EXPECT_EQ(std::string(e.what()).rfind("OpenPrinter falló (error Windows 1801): ", 0),
                      0u)
                << e.what();
        }
    }
}

// --- GDI page output --------------------------------------------------------------------

TEST(WineGdiOutput, TwoPageImagesMakeATwoPageDocument) {
    imaging::Gray8 first(2329, 400, 255), second(1, 65535, 0);
    for (int y = 100; y < 200; ++y) std::fill_n(first.row(y), 2329, std::uint8_t{0});
    wine_test::clear_capture("gdi");
    print_engine::GdiPageBuffers buffers;
    print_engine::_windows_gdi_images(wine_test::queue("gdi"),
                                      testsupport::store_pages({first, second}), buffers);
    const std::string ps = captured_postscript("gdi");
    EXPECT_EQ(ps.rfind("%!PS-Adobe-", 0), 0u) << ps.substr(0, 64);
    EXPECT_NE(ps.find("%%Title: OrvantisJob"), std::string::npos);
    EXPECT_EQ(count_of(ps, "\n%%Page: "), 2);
    EXPECT_NE(ps.find("%%Pages: 2"), std::string::npos);
}

TEST(WineGdiOutput, UnknownPrinterGivesTheCreateDcText) {
    for (const std::string name : {std::string("no_existe"), NANDU, std::string(200, 'q')}) {
        SCOPED_TRACE(name);
        const DWORD code = create_dc_error(name);
        EXPECT_NE(code, 0u);
        try {
            print_engine::GdiPageBuffers buffers;
            print_engine::_windows_gdi_images(name, testsupport::store_pages({page({"#"})}),
                                              buffers);
            ADD_FAILURE() << "printed on a printer that does not exist";
        } catch (const print_engine::PrintError& e) {
            EXPECT_EQ(std::string(e.what()), "CreateDC falló para '" + name + "' (error Windows " +
                                                 std::to_string(code) + ")");
        }
    }
}

// --- the whole Windows PDF route, through print_job --------------------------------------

// A real PDF of pages "W H [X0 Y0 X1 Y1]": W × H points, white, with the optional rectangle
// (points, from the top left) filled black.
std::string synthetic_pdf(const std::vector<std::string>& pages) {
    std::vector<raster_test::TestPage> out;
    for (const auto& p : pages) {
        std::istringstream in(p);
        double w = 0, h = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        in >> w >> h;
        std::string content;
        if (in >> x0 >> y0 >> x1 >> y1) {
            std::ostringstream c;
            c << "0 g " << x0 << " " << h - y1 << " " << x1 - x0 << " " << y1 - y0 << " re f\n";
            content = c.str();
        }
        out.push_back({w, h, content});
    }
    return raster_test::make_pdf(out);
}

TEST(WinePdfRoute, A300DpiPrinterTakesTheGdiRoute) {
    const std::string printer = wine_test::queue("gdi");
    wine_test::clear_capture("gdi");
    LogLines log;
    print_engine::print_job(printer, "pdf_base64", 1, std::nullopt,
                            synthetic_pdf({"200 100 20 20 180 40", "200 100"}));
    const std::string ps = captured_postscript("gdi");
    EXPECT_EQ(ps.rfind("%!PS-Adobe-", 0), 0u) << ps.substr(0, 64);
    EXPECT_EQ(count_of(ps, "\n%%Page: "), 2);
    EXPECT_TRUE(log.has_line("info PDF impreso '" + printer +
                             "' — 2 pág. | dpi=300×300 | papel=2329×3358px | GDI normal"))
        << log.text();
    EXPECT_TRUE(wine_test::temporary_pdfs().empty());
}

TEST(WinePdfRoute, A203DpiPrinterTakesTheEscposRoute) {
    const std::string printer = wine_test::queue("pos");
    wine_test::clear_capture("pos");
    LogLines log;
    // 72 × 100 points on 576 dots: 8 dots per point, so the black band covers rows 80 to 159
    // of a 576 × 800 page, which the trim cuts below row 159 + 46.
    print_engine::print_job(printer, "pdf_base64", 1, std::nullopt,
                            synthetic_pdf({"72 100 0 10 72 20"}));
    const size_t expected_size = 2 + (8 + 72 * 206 + 1) + 4;
    const std::string got = wine_test::wait_for_bytes("pos", expected_size, 60s).value_or("");
    ASSERT_EQ(got.size(), expected_size) << hex(got);
    EXPECT_EQ(got.substr(0, 10), bytes({0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 72, 0x00, 206, 0x00}));
    EXPECT_EQ(got.substr(got.size() - 5), bytes({0x0A, 0x1D, 0x56, 0x41, 0x00}));
    const std::string raster = got.substr(10, 72 * 206);
    EXPECT_EQ(raster.substr(0, 72 * 80), std::string(72 * 80, '\0')) << "white above the band";
    EXPECT_EQ(raster.substr(72 * 81, 72 * 78), std::string(72 * 78, '\xFF')) << "the band";
    EXPECT_EQ(raster.substr(72 * 161), std::string(72 * 45, '\0')) << "white margin below";
    // The paper height is the PPD's 567 points at 203 dpi, as Wine rounds it.
    EXPECT_TRUE(log.has_line("info PDF impreso '" + printer +
                             "' — 1 pág. | dpi=203×203 | papel=576×1598px | POS/ESC-POS"))
        << log.text();
    EXPECT_TRUE(wine_test::temporary_pdfs().empty());
}

// No device context: the route is POS, and the spooler says why nothing could be printed.
TEST(WinePdfRoute, UnknownPrinterFailsInTheSpoolerAfterRendering) {
    LogLines log;
    try {
        print_engine::print_job(NANDU, "pdf_base64", 1, std::nullopt, synthetic_pdf({"72 100"}));
        ADD_FAILURE() << "printed on a printer that does not exist";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("OpenPrinter falló (error Windows 1801): ", 0), 0u) << what;
        EXPECT_TRUE(log.has_line("error Error imprimiendo PDF en '" + NANDU + "': " + what))
            << log.text();
    }
    EXPECT_TRUE(wine_test::temporary_pdfs().empty());
}

}  // namespace

// print_job on the Windows route, run here: the platform name overridden to "Windows" and
// folder imitations of the spooler and GDI writing each RAW document and each GDI page into a
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "raster/corpus.h"
#include "raster/test_pdfs.h"
#include "support/folder_gdi.h"
#include "support/folder_spooler.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace raster = print_engine::raster;
using print_engine::print_job;
using print_engine::PrintError;

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Ppm {
    int width = 0, height = 0;
    std::string rgb;
};

Ppm read_ppm(const fs::path& p) {
    std::istringstream in(testsupport::read_file(p));
    std::string magic;
    int maxval = 0;
    Ppm out;
    in >> magic >> out.width >> out.height >> maxval;
    in.get();
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(maxval, 255);
    out.rgb.assign(std::istreambuf_iterator<char>(in), {});
    return out;
}

class FolderRoute : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_env("LOCALAPPDATA", appdata.dir().string()); }
    void TearDown() override {
        platform::unset_env("LOCALAPPDATA");
        EXPECT_EQ(listing(appdata.dir() / "Orvantis" / "PrintAgent" / "tmp"),
                  std::vector<std::string>{})
            << "temporary PDF left behind";
    }

    // A printer folder; with caps, the folder GDI gives it a device context.
    fs::path printer(const std::string& name, const std::string& caps = "") {
        const fs::path dir = printers.dir() / name;
        fs::create_directories(dir);
        if (!caps.empty()) std::ofstream(dir / "caps") << caps << "\n";
        return dir;
    }

    static std::string receipt_path() { return raster_test::corpus("receipt_80mm.pdf").string(); }
    static std::string receipt() { return testsupport::read_file(receipt_path()); }

    testsupport::Sandbox appdata;
    testsupport::Sandbox printers;
    print_engine::ScopedSeamsForTesting seams{{testsupport::make_folder_spooler(printers.dir()),
                                               testsupport::make_folder_gdi(printers.dir())}};
    platform::ScopedSystemNameForTesting windows{"Windows"};
    testsupport::LogCapture log{"print_engine"};
};

// No device context: POS at 576 dots; each copy is its own RAW document holding exactly the
// stream of the rendered pages.
TEST_F(FolderRoute, ReceiptOnAPosPrinterIsTheEscposStreamOfItsPages) {
    const fs::path dir = printer("Caja_1");
    print_job("Caja_1", "pdf_base64", 2, std::nullopt, receipt());

    EXPECT_EQ(listing(dir),
              (std::vector<std::string>{"0001-OrvantisJob.raw", "0002-OrvantisJob.raw"}));
    const auto pages = raster::render_pdf_pages(receipt_path(), raster::decide_route({}));
    ASSERT_FALSE(pages.empty());
    const std::string expected = print_engine::escpos_stream(pages);
    EXPECT_EQ(testsupport::read_file(dir / "0001-OrvantisJob.raw"), expected);
    EXPECT_EQ(testsupport::read_file(dir / "0002-OrvantisJob.raw"), expected);
    const std::string summary = "INFO PDF impreso 'Caja_1' — " + std::to_string(pages.size()) +
                                " pág. | dpi=203×203 | papel=576×0px | POS/ESC-POS";
    EXPECT_EQ(log.count(summary), 2u) << log.joined();
}

// A 300-dpi page printer: one GDI document whose pages are the page images, pixel for pixel.
TEST_F(FolderRoute, ReceiptOnA300DpiPagePrinterLandsAsPageImages) {
    const fs::path dir = printer("Oficina", "300 300 2480 3508");
    print_job("Oficina", "pdf_base64", 1, std::nullopt, receipt());

    const auto pages = raster::render_pdf_pages(
        receipt_path(), raster::decide_route(raster::DeviceCaps{300, 300, 2480, 3508}));
    ASSERT_FALSE(pages.empty());
    std::vector<std::string> expected_files{"0001-OrvantisJob.gdi", "caps"};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "0001-page-%03zu.ppm", i + 1);
        expected_files.push_back(name);
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(listing(dir), expected_files);
    EXPECT_EQ(testsupport::read_file(dir / "0001-OrvantisJob.gdi"),
              std::to_string(pages.size()) + "\n")
        << "the document was ended";

    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        char name[64];
        std::snprintf(name, sizeof name, "0001-page-%03zu.ppm", i + 1);
        const Ppm ppm = read_ppm(dir / name);
        const auto& page = pages[i];
        EXPECT_LE(page.width, 2480);
        EXPECT_LE(page.height, 3508);
        EXPECT_EQ(ppm.width, page.width);
        EXPECT_EQ(ppm.height, page.height);
        ASSERT_EQ(ppm.rgb.size(), std::size_t(page.width) * page.height * 3);
        std::size_t differing = 0;
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x) {
                const std::size_t at = (std::size_t(y) * page.width + x) * 3;
                const char g = static_cast<char>(page.row(y)[x]);
                differing += ppm.rgb[at] != g || ppm.rgb[at + 1] != g || ppm.rgb[at + 2] != g;
            }
        EXPECT_EQ(differing, 0u);
    }
    EXPECT_EQ(log.count("INFO PDF impreso 'Oficina' — " + std::to_string(pages.size()) +
                        " pág. | dpi=300×300 | papel=2480×3508px | GDI normal"),
              1u)
        << log.joined();
}

// The third of five pages cannot be rendered: nothing reaches either printer folder, the error
// line is written once, and print_job throws its text.
TEST_F(FolderRoute, BrokenMiddlePagePrintsNothing) {
    const std::string pdf = raster_test::make_pdf({{200, 300, raster_test::SQUARE},
                                                   {200, 300, raster_test::SQUARE},
                                                   {2000, 1, raster_test::SQUARE},
                                                   {200, 300, raster_test::SQUARE},
                                                   {200, 300, raster_test::SQUARE}});
    const fs::path pos = printer("Caja_1");
    const fs::path office = printer("Oficina", "300 300 576 1000");
    for (const std::string name : {"Caja_1", "Oficina"}) {
        SCOPED_TRACE(name);
        log.clear();
        std::string thrown;
        try {
            print_job(name, "pdf_base64", 3, std::nullopt, pdf);
            ADD_FAILURE() << "no error";
        } catch (const PrintError& e) {
            thrown = e.what();
        }
        ASSERT_FALSE(thrown.empty());
        EXPECT_EQ(log.count("ERROR "), 1u) << log.joined();
        EXPECT_EQ(log.count("ERROR Error imprimiendo PDF en '" + name + "': " + thrown), 1u);
        EXPECT_EQ(log.count("PDF impreso"), 0u);
    }
    EXPECT_EQ(listing(pos), std::vector<std::string>{});
    EXPECT_EQ(listing(office), std::vector<std::string>{"caps"});
}

}  // namespace

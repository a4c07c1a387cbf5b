// Large documents: pages rendered on several threads and held one bit a pixel give what page
// by page rendering gives; the first failing page decides the error and nothing prints;
// copies print from one rendering; bad input fails with its own text within the memory budget;
// and a 200-page document renders under a bounded data limit in a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/page_store.h"
#include "large_pdfs.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_spill.h"
#include "modules/print_engine/print_engine_windows.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/system_name.h"
#include "windows_route/route_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace raster = print_engine::raster;
using print_engine::print_job;
using raster_test::GenPage;
using raster_test::text_pdf;

const raster::Route POS = raster::decide_route(std::nullopt);
// A 300-dpi printer with a small printable area, so that pages stay quick to render.
const raster::Route GDI_SMALL = raster::decide_route(raster::DeviceCaps{300, 300, 1240, 1754});

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Text pages with odd ones among them: landscape, blank, a stamp-sized page, a tall strip.
std::map<int, GenPage> odd_pages() {
    return {{3, {841.89, 595.28, ""}},
            {7, {595.28, 841.89, " "}},
            {12, {40, 40, "0 g 5 5 20 20 re f\n"}},
            {20, {200, 2400, "0 g 10 10 150 2300 re f\n"}}};
}

// The sandbox of each test: its PDFs, and the folder the spill goes to.
class LargeDocument : public ::testing::Test {
  protected:
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path p = files.path(name);
        raster_test::write_file(p, bytes);
        return p;
    }
    testsupport::Sandbox files;
    testsupport::Sandbox spill_dir;
};

// On both routes, 32 pages on four threads, most of them spilled to the scratch file, come back
// exactly as one rasterizer gives them page after page, and so does their ESC/POS stream; the
// scratch file has no name on disk at any time.
TEST_F(LargeDocument, ManyPagesOnSeveralThreadsEqualPageByPage) {
    const fs::path pdf = write("many.pdf", text_pdf(32, odd_pages()));
    for (const raster::Route& route : {POS, GDI_SMALL}) {
        SCOPED_TRACE(route.is_pos ? "POS" : "GDI");
        std::vector<imaging::Gray8> expected;
        {
            const pdf::Document doc = pdf::Document::open(pdf.string());
            raster::PageRasterizer one_by_one;
            for (int i = 0; i < doc.page_count(); ++i)
                expected.push_back(one_by_one.render_page(doc, i, route));
        }
        raster::Settings settings;
        settings.threads = 4;
        settings.store_memory = 64 << 10;
        int spills = 0;
        settings.open_spill = [&] {
            ++spills;
            auto spill = std::make_unique<print_engine::ScratchFileSpill>(spill_dir.dir());
            EXPECT_EQ(listing(spill_dir.dir()), std::vector<std::string>{});
            return spill;
        };
        const raster::RenderedDocument doc = raster::render_document(pdf.string(), route, settings);
        EXPECT_EQ(doc.threads, 4);
        EXPECT_EQ(spills, 1);
        EXPECT_GT(doc.pages.spilled_bytes(), 0u);
        ASSERT_EQ(doc.pages.size(), 32);
        for (int i = 0; i < doc.pages.size(); ++i) {
            const imaging::Gray8 page = raster::unpack_page(doc.pages, i);
            EXPECT_EQ(page.width, expected[i].width) << "page " << i + 1;
            EXPECT_EQ(page.height, expected[i].height) << "page " << i + 1;
            EXPECT_TRUE(page.pixels == expected[i].pixels) << "page " << i + 1;
        }
        EXPECT_TRUE(print_engine::escpos_stream(doc.pages) ==
                    print_engine::escpos_stream(expected));
    }
}

// Pages 12 and 25 of 30 cannot be reduced. Whatever the number of threads and whichever
// finishes first, page 12 gives the error.
TEST_F(LargeDocument, FirstFailingPageInDocumentOrderGivesTheError) {
    std::map<int, GenPage> odd = {{11, {2000, 1, "0 g 0 0 10 1 re f\n"}},
                                  {24, {1, 2000, "0 g 0 0 1 10 re f\n"}}};
    const fs::path pdf = write("broken.pdf", text_pdf(30, odd));
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        raster::Settings settings;
        settings.threads = threads;
        const std::string error =
            error_of([&] { raster::render_document(pdf.string(), POS, settings); });
        EXPECT_EQ(error.rfind("Página 12 demasiado pequeña para imprimir", 0), 0u) << error;
    }
}

// Bad input fails the job with its own text before the memory is spent.
TEST_F(LargeDocument, BadInputFailsWithItsOwnText) {
    const raster_test::DeepForms deep = raster_test::deep_forms(40);
    // Small pages, so that the quick ones stay far below the limit even under a sanitizer.
    std::map<int, GenPage> slow = {{0, {100, 100, raster_test::SQUARE_CONTENT}},
                                   {1, {100, 100, "/Deep Do\n"}},
                                   {2, {100, 100, raster_test::SQUARE_CONTENT}}};
    struct Case {
        const char* name;
        std::string pdf;
        raster::Route route;
        std::string error_start;
    };
    const Case cases[] = {
        {"a page tree claiming 100 000 pages", text_pdf(1, {}, 100000), POS,
         "El PDF tiene 100000 páginas; se imprimen como máximo 5000"},
        // 576 dots wide and millions of rows (MuPDF's pixel coordinates stop at 2^24).
        {"a page 1 pt wide and 200 inches tall", text_pdf(2, {{1, {1, 14400, " "}}}), POS,
         "Página 2 demasiado grande para imprimir: 576×"},
        {"a page MuPDF would draw for hours", text_pdf(3, slow, 0, deep.resources, deep.objects),
         GDI_SMALL, "La página 2 tarda demasiado en renderizarse (más de 1 s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raster::Settings settings;
        settings.page_time_limit = std::chrono::milliseconds(1000);
        const fs::path pdf = write("bad.pdf", c.pdf);
        const std::string error =
            error_of([&] { raster::render_document(pdf.string(), c.route, settings); });
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
    // A page of 200 × 200 inches is fitted like any other.
    const fs::path huge =
        write("huge.pdf", text_pdf(1, {{0, {14400, 14400, "0 g 0 0 7200 7200 re f\n"}}}));
    for (const raster::Route& route : {POS, GDI_SMALL}) {
        const raster::RenderedDocument doc = raster::render_document(huge.string(), route);
        ASSERT_EQ(doc.pages.size(), 1);
        EXPECT_EQ(doc.pages.width(0), route.is_pos ? 576 : 1240);
    }
}

// The platform's scratch file: what is appended reads back at its offsets, and the file has no
// name in its folder while it is open or after.
TEST_F(LargeDocument, ScratchFileReadsBackAndLeavesNothing) {
    {
        platform::ScratchFile f = platform::ScratchFile::create(spill_dir.dir());
        EXPECT_EQ(f.append("abc"), 0u);
        const std::string big(3 << 20, 'x');
        EXPECT_EQ(f.append(big), 3u);
        EXPECT_EQ(f.append("tail"), 3u + big.size());
        char out[4];
        f.read(3 + big.size(), out, 4);
        EXPECT_EQ(std::string(out, 4), "tail");
        f.read(1, out, 3);
        EXPECT_EQ(std::string(out, 3), "bcx");
        EXPECT_THROW(f.read(3 + big.size() + 2, out, 4), std::runtime_error);
        EXPECT_EQ(listing(spill_dir.dir()), std::vector<std::string>{});
    }
    EXPECT_EQ(listing(spill_dir.dir()), std::vector<std::string>{});
}

// print_job on the Windows route against the fake spooler and GDI.
class LargeRoute : public windows_route_test::WithFakes {
  protected:
    void SetUp() override {
        WithFakes::SetUp();
        platform::set_env("LOCALAPPDATA", appdata.dir().string());
        system_name.set("Windows");
        gdi->add_printer("Oficina", {300, 300, 1240, 1754});
        spooler->add_printer("Caja");
    }
    void TearDown() override {
        platform::unset_env("LOCALAPPDATA");
        EXPECT_EQ(listing(appdata.dir() / "Orvantis" / "PrintAgent" / "tmp"),
                  std::vector<std::string>{})
            << "temporary file left behind";
        WithFakes::TearDown();
    }
    testsupport::Sandbox appdata;
    testsupport::SystemNameForTest system_name;
};

// Three copies are three spool documents (POS) or three GDI documents, each the same as the
// document of a single copy, with one summary line per copy.
TEST_F(LargeRoute, CopiesPrintTheSameDocumentAsOneCopy) {
    const std::string pdf = text_pdf(6, odd_pages());
    print_job("Caja", "pdf_base64", 1, std::nullopt, pdf);
    print_job("Oficina", "pdf_base64", 1, std::nullopt, pdf);
    const auto one_spooled = spooler->documents();
    const auto one_drawn = gdi->pages();
    ASSERT_EQ(one_spooled.size(), 1u);
    ASSERT_EQ(one_drawn.size(), 6u);
    log.clear();

    print_job("Caja", "pdf_base64", 3, std::nullopt, pdf);
    print_job("Oficina", "pdf_base64", 3, std::nullopt, pdf);
    const auto spooled = spooler->documents();
    ASSERT_EQ(spooled.size(), 4u);
    for (std::size_t d = 1; d < 4; ++d) EXPECT_TRUE(spooled[d].data == one_spooled[0].data);
    const auto drawn = gdi->pages();
    ASSERT_EQ(drawn.size(), 6u * 4);
    for (std::size_t p = 6; p < drawn.size(); ++p) {
        EXPECT_EQ(drawn[p].dib.width, one_drawn[p % 6].dib.width);
        EXPECT_EQ(drawn[p].dib.stride, one_drawn[p % 6].dib.stride);
        EXPECT_TRUE(drawn[p].dib.bits == one_drawn[p % 6].dib.bits) << "page " << p % 6 + 1;
    }
    EXPECT_EQ(gdi->documents().size(), 4u);
    EXPECT_EQ(log.count("PDF impreso 'Caja' — 6 pág."), 3u) << log.joined();
    EXPECT_EQ(log.count("PDF impreso 'Oficina' — 6 pág."), 3u) << log.joined();
}

// A failure on page 12 of 30: no copy reaches either printer, one error line names the page,
// and the next job prints.
TEST_F(LargeRoute, FailureOnAMiddlePagePrintsNothingAndNamesIt) {
    const std::string broken = text_pdf(30, {{11, {2000, 1, "0 g 0 0 10 1 re f\n"}}});
    for (const std::string printer : {"Caja", "Oficina"}) {
        SCOPED_TRACE(printer);
        log.clear();
        const std::string error =
            error_of([&] { print_job(printer, "pdf_base64", 2, std::nullopt, broken); });
        EXPECT_EQ(error.rfind("Página 12 ", 0), 0u) << error;
        EXPECT_EQ(log.count("ERROR Error imprimiendo PDF en '" + printer + "': " + error), 1u)
            << log.joined();
        EXPECT_EQ(log.count("PDF impreso"), 0u);
    }
    EXPECT_EQ(spooler->documents().size(), 0u);
    EXPECT_EQ(gdi->documents().size(), 0u);
    print_job("Caja", "pdf_base64", 1, std::nullopt, text_pdf(2));
    EXPECT_EQ(spooler->documents().size(), 1u);
}

// The preview tool on `pdf` at 300 dpi in a child process whose data segment may not pass
// limit_mb; its exit code, and its error output in *err.
int run_limited(const fs::path& pdf, int limit_mb, const fs::path& dir, std::string* err) {
    const fs::path err_file = dir / "stderr.txt";
    const std::string cmd = "ulimit -d " + std::to_string(limit_mb << 10) + " && exec '" +
                            std::string(ORVANTIS_RASTER_TOOL) +
                            "' --route gdi --pw 2480 --ph 3508 --no-write '" + pdf.string() +
                            "' '" + (dir / "out").string() + "' > /dev/null 2> '" +
                            err_file.string() + "'";
    const int status = std::system(("sh -c \"" + cmd + "\"").c_str());
    std::ifstream in(err_file);
    std::stringstream text;
    text << in.rdbuf();
    *err = text.str();
    return status;
}

// 200 A4 pages of text at 300 dpi are 1.7 GB as 8-bit images; the whole job, from the PDF to the
// output work of one GDI copy, renders in a child process whose data segment may not pass
// 640 MB. Under 96 MB, less than one page needs, it fails with a text that says so (its last
// line: MuPDF tells on stderr of a context it could not start before that).
TEST_F(LargeDocument, TwoHundredPagesRenderUnderABoundedDataLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a data limit";
#endif
    const fs::path pdf = write("two_hundred.pdf", text_pdf(200));
    std::string err;
    EXPECT_EQ(run_limited(pdf, 640, files.dir(), &err), 0) << err;
    EXPECT_NE(run_limited(pdf, 96, files.dir(), &err), 0);
    const std::size_t last_line = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    const std::string last = last_line == std::string::npos ? err : err.substr(last_line + 1);
    EXPECT_EQ(last.rfind("error: Memoria insuficiente para renderizar la página", 0), 0u) << err;
}

}  // namespace

// Every path of the Windows printing routes releases what it took: a thousand documents,
// printed and failed, leave the process holding what it held before, and no temporary PDF.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "modules/logger/logger.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "raster/test_pdfs.h"
#include "support/page_store.h"
#include "wine/wine_support.h"

namespace {

constexpr int DOCUMENTS = 1000;

// One document of each path, in turn; failures are the expected outcome of some paths.
void print_one(int i, const std::vector<std::function<void()>>& paths) {
    try {
        paths[static_cast<size_t>(i) % paths.size()]();
    } catch (const std::exception&) {
    }
}

TEST(WineLeaks, AThousandDocumentsLeaveNoHandleBehind) {
    const std::string bulk = wine_test::queue("bulk");  // a 300-dpi printer that keeps nothing
    const std::string refusing = wine_test::queue("refusing");
    const std::string missing = "no_existe";
    const auto pages =
        testsupport::store_pages({imaging::Gray8(64, 32, 0), imaging::Gray8(1, 300)});
    print_engine::GdiPageBuffers buffers;
    // One small page with a black box.
    const std::string pdf = raster_test::make_pdf({{20, 10, "0 g 2 2 16 6 re f\n"}});
    const std::vector<std::function<void()>> paths = {
        [&] { print_engine::print_job(bulk, "raw", 1, std::nullopt, std::string(512, 'x')); },
        [&] { print_engine::print_job(missing, "raw", 1, std::nullopt, "x"); },
        [&] { print_engine::print_job(refusing, "escpos", 1, std::nullopt, "\x1B@"); },
        [&] { print_engine::print_job(bulk, "escpos", 2, std::nullopt, "\x1B@\x1DV\x41"); },
        [&] { print_engine::_windows_gdi_images(bulk, pages, buffers); },
        [&] { print_engine::_windows_gdi_images(missing, pages, buffers); },
        [&] { print_engine::_windows_pos_escpos_images(bulk, pages); },
        [&] { print_engine::print_job(bulk, "pdf_base64", 1, std::nullopt, pdf); },
        [&] { print_engine::print_job(missing, "pdf_base64", 1, std::nullopt, pdf); },
    };
    // A line or two per document would bury the test's output.
    const auto log = logger::get_logger("print_engine");
    const auto level = log->level();
    log->set_level(spdlog::level::off);
    for (size_t i = 0; i < 2 * paths.size(); ++i) print_one(static_cast<int>(i), paths);
    const auto before = wine_test::resources();  // once lazily made state has settled
    for (int i = 0; i < DOCUMENTS; ++i) print_one(i, paths);
    const auto after = wine_test::resources();
    log->set_level(level);
    // Wine's spooler opens a kernel handle of its own now and then (one after some 900
    // documents, and it stays); a handle left behind by any one path would be over a hundred.
    EXPECT_LE(after.kernel_handles - before.kernel_handles, 3)
        << wine_test::describe(before) << " -> " << wine_test::describe(after);
    EXPECT_EQ(after.gdi_objects, before.gdi_objects);
    EXPECT_EQ(after.printer_handle, before.printer_handle);
    EXPECT_TRUE(wine_test::temporary_pdfs().empty());
}

}  // namespace

// orvantis-raster writes what the agent's pipeline makes: the same page images and the same
// ESC/POS stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "corpus.h"
#include "modules/print_engine_escpos.h"
#include "modules/print_engine_raster.h"
#include "tools/raster/image_files.h"

namespace {

namespace raster = print_engine::raster;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(PreviewTool, WritesThePipelinesPageImagesAndStream) {
    raster_test::ScratchDir dir;
    const auto doc = raster_test::corpus("edge_pages.pdf");
    const std::string cmd = std::string("\"") + ORVANTIS_RASTER_TOOL +
                            "\" --route pos --pw 576 --png \"" + doc.string() + "\" \"" +
                            dir.path().string() + "\" > \"" + (dir.path() / "out.txt").string() +
                            "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    const auto expected =
        raster::render_pdf_pages(doc.string(), raster::decide_route(std::nullopt));
    ASSERT_EQ(expected.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03d", i + 1);
        const imaging::Gray8 pgm =
            tools::read_pgm((dir.path() / (std::string(name) + ".pgm")).string());
        EXPECT_EQ(pgm.width, expected[i].width);
        EXPECT_EQ(pgm.pixels, expected[i].pixels) << name;
        EXPECT_EQ(read_all(dir.path() / (std::string(name) + ".png")).substr(0, 8),
                  "\x89PNG\r\n\x1a\n");
    }
    EXPECT_EQ(read_all(dir.path() / "escpos.bin"), print_engine::detail::escpos_stream(expected));
    // One line of timings per page.
    const std::string out = read_all(dir.path() / "out.txt");
    EXPECT_NE(out.find("\n   4  "), std::string::npos) << out;
}

TEST(PreviewTool, FailsWithTheTextOfTheError) {
    raster_test::ScratchDir dir;
    const std::string cmd =
        std::string("\"") + ORVANTIS_RASTER_TOOL + "\" --route pos --pw 576 \"" +
        raster_test::corpus("strip_page.pdf").string() + "\" \"" + dir.path().string() +
        "\" 2> \"" + (dir.path() / "err.txt").string() + "\"";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(read_all(dir.path() / "err.txt").find("demasiado pequeña"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escpos.bin"));
}

}  // namespace

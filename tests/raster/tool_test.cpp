// orvantis-raster writes what the agent's pipeline makes: the same page images and the same
// ESC/POS stream.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"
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
    EXPECT_EQ(read_all(dir.path() / "escpos.bin"), print_engine::escpos_stream(expected));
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

struct ToolRun {
    int code = -1;
    std::string out, err;
};

// Runs the tool with `args` (each quoted), in `dir`'s files for its output.
ToolRun run_tool(const raster_test::ScratchDir& dir, const std::vector<std::string>& args) {
    std::string cmd = std::string("\"") + ORVANTIS_RASTER_TOOL + "\"";
    for (const auto& a : args) cmd += " \"" + a + "\"";
    const auto out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    cmd += " > \"" + out.string() + "\" 2> \"" + err.string() + "\"";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
}

// Without --ph the GDI route fits the page into an A4 sheet of the given width: the receipt,
// taller than A4's proportion, is fitted by that height.
TEST(PreviewTool, GdiWithoutPrintableHeightUsesAnA4SheetOfTheWidth) {
    raster_test::ScratchDir dir;
    const auto doc = raster_test::corpus("receipt_80mm.pdf");
    const ToolRun r = run_tool(
        dir, {"--route", "gdi", "--pw", "1240", doc.string(), (dir.path() / "out").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("route=gdi pw=1240 ph=1754 (A4)"), std::string::npos) << r.out;
    raster::Route a4;
    a4.is_pos = false;
    a4.pw = 1240;
    a4.ph = 1754;  // 1240 × 297 / 210 = 1753.7
    const auto expected = raster::render_pdf_pages(doc.string(), a4);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_LT(expected[0].width, 1240);
    const imaging::Gray8 got = tools::read_pgm((dir.path() / "out" / "page-001.pgm").string());
    EXPECT_EQ(got.width, expected[0].width);
    EXPECT_EQ(got.pixels, expected[0].pixels);
}

TEST(PreviewTool, BadInputIsExplained) {
    raster_test::ScratchDir dir;
    const std::string missing = (dir.path() / "no-such.pdf").string();
    const std::string out = (dir.path() / "out").string();
    const struct {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"--route", "pos", missing, out}, 1, "no existe el archivo " + missing},
        {{"--route", "pos", dir.path().string(), out},
         1,
         dir.path().string() + " no es un archivo"},
        {{"--pw", "576", missing, out}, 2, "--route debe ser pos o gdi"},
        {{"--route", "gdi", "--ph", "alto", missing, out}, 2, "valor no válido para --ph: alto"},
        {{"--route", "pos", missing}, 2, "faltan ENTRADA.pdf y CARPETA_SALIDA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const ToolRun r = run_tool(dir, c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No es un PDF válido"), std::string::npos) << r.err;
        if (c.code == 2) EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(PreviewTool, HelpDescribesEveryOptionWithItsUnit) {
    raster_test::ScratchDir dir;
    const ToolRun r = run_tool(dir, {"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* option :
         {"--route pos|gdi", "--pw N", "--ph N", "--pages A-B", "--png", "--bands auto|on|off",
          "--band-rows N", "--no-overlap", "--no-write", "--json ARCHIVO", "--help"}) {
        EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    }
    EXPECT_NE(r.out.find("puntos de impresora"), std::string::npos);
    EXPECT_NE(r.out.find("Sin --ph, la ruta gdi toma la proporción de un A4"), std::string::npos);
}

}  // namespace

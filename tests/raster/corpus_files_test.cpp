// The committed corpus is whole, and a file that is missing, damaged or unlisted fails the
// test that uses it with the file's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "corpus.h"
#include "pdf/document.h"
#include "test_pdfs.h"

namespace {

namespace fs = std::filesystem;

TEST(CorpusFiles, EveryFileIsListedIntactAndOpens) {
    const auto names = raster_test::corpus_names();
    EXPECT_GE(names.size(), 7u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        fs::path path;
        ASSERT_NO_THROW(path = raster_test::corpus(name));
        EXPECT_GE(pdf::Document::open(path.string()).page_count(), 1);
    }
    for (const auto& e : fs::directory_iterator(raster_test::source_dir() / "corpus")) {
        if (e.path().extension() != ".pdf") continue;
        EXPECT_NE(std::find(names.begin(), names.end(), e.path().filename().string()), names.end())
            << e.path().filename() << " is not in SHA256SUMS";
    }
}

TEST(CorpusFiles, AMissingDamagedOrUnlistedFileIsNamed) {
    raster_test::ScratchDir dir;
    // SHA-256 of "abc"
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::ofstream(dir.path() / "SHA256SUMS") << abc << "  sound.pdf\n"
                                             << abc << "  damaged.pdf\n"
                                             << abc << "  gone.pdf\n";
    raster_test::write_file(dir.path() / "sound.pdf", "abc");
    raster_test::write_file(dir.path() / "damaged.pdf", "abd");
    raster_test::write_file(dir.path() / "extra.pdf", "abc");
    EXPECT_EQ(raster_test::corpus_problem(dir.path(), "sound.pdf"), "");
    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"damaged.pdf", "is damaged"},
        {"gone.pdf", "is missing"},
        {"extra.pdf", "is not listed in SHA256SUMS"},
    };
    for (const auto& c : cases) {
        const std::string problem = raster_test::corpus_problem(dir.path(), c.name);
        EXPECT_NE(problem.find((dir.path() / c.name).string()), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
    fs::remove(dir.path() / "SHA256SUMS");
    EXPECT_NE(raster_test::corpus_problem(dir.path(), "sound.pdf").find("SHA256SUMS is missing"),
              std::string::npos);
}

}  // namespace

// The agent's page images against the reference pipeline's, on the corpus. The reference runs
// here, with the interpreter that has its modules; without them these tests fail, saying what
// to install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"
#include "tools/raster/image_files.h"

namespace {

namespace fs = std::filesystem;
namespace raster = print_engine::raster;
using raster_test::corpus;

const char* const REFERENCE_PYTHON = ORVANTIS_REFERENCE_PYTHON;

bool reference_available() {
    static const bool available = [] {
        const std::string cmd =
            std::string(REFERENCE_PYTHON) + " -c \"import fitz, PIL, numpy\" > /dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }();
    return available;
}

#define REQUIRE_REFERENCE()                                                        \
    ASSERT_TRUE(reference_available())                                             \
        << REFERENCE_PYTHON                                                        \
        << " cannot import fitz, PIL and numpy (Debian: python3-fitz python3-pil " \
           "python3-numpy), so the reference pipeline cannot run"

struct RefResult {
    bool ok = false;
    std::vector<imaging::Gray8> pages;
};

// Runs the reference pipeline on doc and reads back its page images.
RefResult run_reference(const fs::path& out, const std::string& doc, const raster::Route& route,
                        const std::string& pages = "") {
    const std::string cmd = std::string(REFERENCE_PYTHON) + " \"" +
                            raster_test::reference_pipeline().string() + "\" --quiet --route " +
                            (route.is_pos ? "pos" : "gdi") + " --pw " + std::to_string(route.pw) +
                            " --ph " + std::to_string(route.ph) +
                            (pages.empty() ? "" : " --pages " + pages) + " \"" +
                            corpus(doc).string() + "\" \"" + out.string() + "\" > /dev/null 2>&1";
    RefResult r;
    r.ok = std::system(cmd.c_str()) == 0;
    if (!r.ok) return r;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".pgm") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) r.pages.push_back(tools::read_pgm(f.string()));
    return r;
}

struct Agreement {
    std::size_t pixels = 0;
    std::size_t differing = 0;
    double fraction() const { return pixels ? 1.0 - static_cast<double>(differing) / pixels : 1.0; }
};

// Compares page by page; sizes must be equal.
Agreement compare(const std::vector<imaging::Gray8>& ours, const std::vector<imaging::Gray8>& ref) {
    Agreement a;
    EXPECT_EQ(ours.size(), ref.size());
    for (std::size_t i = 0; i < std::min(ours.size(), ref.size()); ++i) {
        EXPECT_EQ(ours[i].width, ref[i].width) << "page " << i + 1;
        EXPECT_EQ(ours[i].height, ref[i].height) << "page " << i + 1;
        if (ours[i].pixels.size() != ref[i].pixels.size()) continue;
        a.pixels += ours[i].pixels.size();
        for (std::size_t k = 0; k < ours[i].pixels.size(); ++k)
            a.differing += ours[i].pixels[k] != ref[i].pixels[k];
    }
    return a;
}

const raster::Route POS = raster::decide_route(std::nullopt);
const raster::Route GDI_300 = raster::decide_route(raster::DeviceCaps{300, 300, 2480, 3508});
const raster::Route GDI_600 = raster::decide_route(raster::DeviceCaps{600, 600, 4960, 7016});

raster::Settings banded() {
    raster::Settings s;
    s.band_threshold_px = 0;
    return s;
}

struct CorpusCase {
    std::string doc;
    raster::Route route;
    const char* route_name;
};

void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << c.doc << ", " << c.route_name;
}

class CorpusAgreement : public testing::TestWithParam<CorpusCase> {};

// Whole-page rendering (the rule for these sizes) must give the reference's images exactly;
// the figure is printed. Banded rendering must still agree on 99.9 % of the pixels.
TEST_P(CorpusAgreement, PageImagesMatchTheReference) {
    REQUIRE_REFERENCE();
    const CorpusCase& c = GetParam();
    raster_test::ScratchDir dir;
    const RefResult ref = run_reference(dir.path(), c.doc, c.route);
    ASSERT_TRUE(ref.ok) << "reference failed on " << c.doc;
    const auto ours = raster::render_pdf_pages(corpus(c.doc).string(), c.route);
    const Agreement whole = compare(ours, ref.pages);
    const Agreement bands =
        compare(raster::render_pdf_pages(corpus(c.doc).string(), c.route, banded()), ref.pages);
    std::cout << "[ figure ] " << c.doc << " " << c.route_name << ": " << whole.differing << " of "
              << whole.pixels << " pixels differ (whole page), " << bands.differing
              << " in bands\n";
    EXPECT_EQ(whole.differing, 0u);
    EXPECT_GE(bands.fraction(), 0.999);
}

std::vector<CorpusCase> corpus_cases() {
    std::vector<CorpusCase> cases;
    for (const char* doc : {"receipt_80mm.pdf", "a4_text_3p.pdf", "a4_landscape.pdf",
                            "edge_pages.pdf", "zero_width.pdf", "a4_20p.pdf"}) {
        cases.push_back({doc, POS, "POS 576"});
        cases.push_back({doc, GDI_300, "GDI 2480x3508"});
    }
    cases.push_back({"strip_page.pdf", GDI_300, "GDI 2480x3508"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusAgreement, testing::ValuesIn(corpus_cases()),
                         [](const testing::TestParamInfo<CorpusCase>& info) {
                             std::string name = info.param.doc.substr(0, info.param.doc.find('.')) +
                                                (info.param.route.is_pos ? "_pos" : "_gdi300");
                             return name;
                         });

// One A4 page at 600 dpi: whole page, and by the rule at this size (bands cut exactly between
// lines of text, so the same pixels).
TEST(CorpusAgreement600, TextPageAt600DpiMatchesTheReference) {
    REQUIRE_REFERENCE();
    raster_test::ScratchDir dir;
    const RefResult ref = run_reference(dir.path(), "a4_text_3p.pdf", GDI_600, "1");
    ASSERT_TRUE(ref.ok);
    const pdf::Document doc = pdf::Document::open(corpus("a4_text_3p.pdf").string());
    raster::Settings whole_page;
    whole_page.band_threshold_px = static_cast<std::size_t>(-1);
    raster::PageRasterizer whole(whole_page), by_rule;
    raster::PageStats stats;
    std::vector<imaging::Gray8> ours;
    ours.push_back(whole.render_page(doc, 0, GDI_600));
    const Agreement a = compare(ours, ref.pages);
    ours[0] = by_rule.render_page(doc, 0, GDI_600, &stats);
    EXPECT_FALSE(stats.banded);
    EXPECT_GT(stats.bands, 1);
    const Agreement b = compare(ours, ref.pages);
    std::cout << "[ figure ] a4_text_3p.pdf page 1 GDI 4960x7016: " << a.differing << " of "
              << a.pixels << " pixels differ (whole page), " << b.differing << " in bands\n";
    EXPECT_EQ(a.differing, 0u);
    EXPECT_EQ(b.differing, 0u);
}

TEST(CorpusAgreementFailure, ThePageTooThinToReduceFailsInBothPipelines) {
    REQUIRE_REFERENCE();
    raster_test::ScratchDir dir;
    EXPECT_FALSE(run_reference(dir.path(), "strip_page.pdf", POS).ok);
    EXPECT_THROW(raster::render_pdf_pages(corpus("strip_page.pdf").string(), POS),
                 std::runtime_error);
}

// Two printers at once: each thread its own document, context and buffers, the same images as
// when they run one after the other.
TEST(Concurrency, TwoThreadsRenderTheSameImagesAsOneAtATime) {
    struct Job {
        std::string doc;
        raster::Route route;
        raster::Settings settings;
    };
    const Job jobs[2] = {{"a4_20p.pdf", POS, {}}, {"a4_text_3p.pdf", GDI_300, banded()}};
    std::vector<imaging::Gray8> alone[2];
    for (int i = 0; i < 2; ++i)
        alone[i] =
            raster::render_pdf_pages(corpus(jobs[i].doc).string(), jobs[i].route, jobs[i].settings);
    for (int round = 0; round < 2; ++round) {
        std::vector<imaging::Gray8> together[2];
        std::string errors[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            // In the second round both threads render the same file.
            const Job& job = jobs[round == 0 ? i : 0];
            threads[i] = std::thread([&, i, job] {
                try {
                    together[i] =
                        raster::render_pdf_pages(corpus(job.doc).string(), job.route, job.settings);
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " thread " + std::to_string(i));
            EXPECT_EQ(errors[i], "");
            const auto& expected = alone[round == 0 ? i : 0];
            ASSERT_EQ(together[i].size(), expected.size());
            for (std::size_t p = 0; p < expected.size(); ++p) {
                EXPECT_EQ(together[i][p].pixels, expected[p].pixels) << "page " << p + 1;
            }
        }
    }
}

}  // namespace

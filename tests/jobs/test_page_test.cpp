// The test page the agent writes itself, read back by a real PDF reader, and the job history
// the status page shows.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "modules/job_poller/job_history.h"
#include "modules/job_poller/job_history_internal.h"
#include "modules/tray_icon/test_page.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

const test_page::PageText TEXT{"Panadería (Ñandú)", "1.4.0", "Caja_1", "21/12/2026 11:35:02"};

// Every object the cross-reference table names starts exactly at its offset, and startxref
// points at the table: the file is whole without any reader repairing it.
void expect_exact_xref(const std::string& pdf) {
    const size_t start = pdf.rfind("startxref\n");
    ASSERT_NE(start, std::string::npos);
    const size_t xref = std::stoul(pdf.substr(start + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    std::smatch m;
    const std::string table = pdf.substr(xref);
    ASSERT_TRUE(std::regex_search(table, m, std::regex("^xref\n0 (\\d+)\n")));
    const int count = std::stoi(m[1]);
    for (int i = 1; i < count; ++i) {
        const size_t entry = xref + m[0].length() + static_cast<size_t>(i) * 20;
        const size_t offset = std::stoul(pdf.substr(entry, 10));
        EXPECT_EQ(pdf.compare(offset, std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"),
                  0)
            << "object " << i;
    }
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
}

std::string pdftotext(const std::string& pdf) {
    testsupport::Sandbox box;
    box.write("page.pdf", pdf);
    const auto r = platform::run(
        {"pdftotext", "-layout", "-enc", "UTF-8", box.path("page.pdf").string(), "-"}, "", 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string pdfinfo(const std::string& pdf) {
    testsupport::Sandbox box;
    box.write("page.pdf", pdf);
    const auto r = platform::run({"pdfinfo", box.path("page.pdf").string()}, "", 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no "Syntax Error", no repaired table
    return r.out;
}

TEST(TestPagePdf, ReadsBackWithItsAccentsAndSymbolsAndAnExactXref) {
    const std::string pdf = test_page::make_pdf(TEXT, {});
    expect_exact_xref(pdf);
    // WinAnsi bytes in the content: Ñ á é € º.
    for (const char* bytes : {"\xD1", "\xE1", "\xE9", "\x80", "\xBA"})
        EXPECT_NE(pdf.find(bytes), std::string::npos);
    const std::string text = pdftotext(pdf);
    for (const char* shown :
         {"Orvantis Print Agent — Página de prueba", "Panadería (Ñandú)", "Versión: 1.4.0",
          "Impresora: Caja_1", "21/12/2026 11:35:02", "Ñ ñ á é í ó ú ü ¿ ¡ € º ª"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
    const std::string info = pdfinfo(pdf);
    EXPECT_TRUE(std::regex_search(info, std::regex(R"(Page size:\s+595.28 x 841.89 pts \(A4\))")))
        << info;
}

TEST(TestPagePdf, ARollGetsANarrowPageAsLongAsItsTextAndLongNamesWrapInsideIt) {
    test_page::PageText text = TEXT;
    text.printer = "Impresora de tickets de la barra del fondo junto a la cocina numero 2";
    text.agent_name = "Caja \xFF rota";  // not UTF-8: one unknown character
    const std::string pdf = test_page::make_pdf(text, {204.09, 0, true});
    expect_exact_xref(pdf);
    const std::string info = pdfinfo(pdf);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")));
    EXPECT_DOUBLE_EQ(std::stod(m[1]), 204.09);
    EXPECT_LT(std::stod(m[2]), 400.0);
    const std::string shown = pdftotext(pdf);
    EXPECT_NE(shown.find("Caja ? rota"), std::string::npos) << shown;
    // The name is cut at blanks into lines that fit the frame, none of it lost.
    for (const char* word : {"Impresora: Impresora de", "cocina", "numero 2"})
        EXPECT_NE(shown.find(word), std::string::npos) << word << "\n" << shown;
    const size_t widest = [&] {
        size_t w = 0, at = 0;
        for (size_t nl; (nl = shown.find('\n', at)) != std::string::npos; at = nl + 1)
            w = std::max(w, nl - at);
        return w;
    }();
    EXPECT_LE(widest, 40u) << shown;
}

job_poller::Job job(int64_t id) {
    job_poller::Job j;
    j.id = id;
    j.printer = "Caja_1";
    j.title = "Ticket " + std::to_string(id);
    return j;
}

TEST(JobHistory, KeepsTheLastHundredNewestFirstAndEndsTheRightExecution) {
    job_history::internal::_reset();
    for (int64_t id = 1; id <= 105; ++id) job_history::started(job(id));
    auto jobs = job_history::snapshot();
    ASSERT_EQ(jobs.size(), job_history::MAX_ENTRIES);
    EXPECT_EQ(jobs.front().id, 105);
    EXPECT_EQ(jobs.back().id, 6);

    // A job executed again: its newest execution still printing is the one that ends.
    job_history::finished_job(7, 3, "Reintentos agotados");
    job_history::started(job(7));
    job_history::finished_job(7, 1);
    job_history::finished_job(999, 1);  // unknown: nothing changes
    jobs = job_history::snapshot();
    EXPECT_EQ(jobs[0].id, 7);
    EXPECT_EQ(jobs[0].outcome, job_history::Outcome::printed);
    EXPECT_EQ(jobs[0].attempts, 1);
    const auto old = std::find_if(jobs.begin() + 1, jobs.end(), [](auto& e) { return e.id == 7; });
    ASSERT_NE(old, jobs.end());
    EXPECT_EQ(old->outcome, job_history::Outcome::failed);
    EXPECT_EQ(old->error, "Reintentos agotados");
    EXPECT_TRUE(old->finished.has_value());
}

}  // namespace

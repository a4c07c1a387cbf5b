#pragma once
// The test page: one page the agent writes itself (no PDF library), printed on a chosen local
// printer by the same route as a job for it, its outcome notified and kept in the job history.
// It is never a cloud job: nothing about it is reported.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_page {

constexpr const char* TITLE = "Página de prueba";

// The sheet the page is laid out on, in points (1/72 inch).
struct Paper {
    double width_pt = 595.28;  // A4
    double height_pt = 841.89;
    bool receipt = false;  // a roll: the page is as long as its text
};

struct PageText {
    std::string agent_name;
    std::string version;
    std::string printer;
    std::string date_time;  // as shown, "21/12/2026 11:35:02"
};

// The lines the page shows, UTF-8, top to bottom.
std::vector<std::string> page_lines(const PageText& text);

// A complete one-page PDF: Helvetica in WinAnsiEncoding (characters it lacks become "?"),
// the lines wrapped to the paper, and a frame at the paper's edges.
std::string make_pdf(const PageText& text, const Paper& paper);

// What printing a test page needs from the rest of the agent; empty members keep the real
// ones.
struct Hooks {
    std::string agent_name;
    std::string version;
    // print_engine::print_job.
    std::function<void(const std::string& printer, const std::string& content_type, int copies,
                       const std::optional<std::string>& content_url,
                       const std::optional<std::string>& raw_bytes)>
        print;
    // print_engine::paper_for; none known: A4.
    std::function<std::optional<Paper>(const std::string& printer)> paper;
    std::function<void(const std::string& title, const std::string& message)> notify;
};
void configure(Hooks hooks);

// Prints a test page on `printer` and waits for the outcome: empty when printed, else the
// error's text. Records it in the job history and notifies it, as a job's.
std::string print_now(const std::string& printer);

// The same on a thread of its own. False, and nothing started, when a test page for this
// printer is still under way or no thread could be had.
bool print_in_background(const std::string& printer);

}  // namespace test_page

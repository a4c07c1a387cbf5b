// Small PDFs written by the tests themselves, for shapes the corpus does not hold.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace raster_test {

// A form XObject of a page, named /F0, /F1 … in its resources in the order given.
struct TestForm {
    std::string entries;  // of its dictionary besides the type and length: /BBox, /Group …
    std::string content;
};

struct TestPage {
    double width_pt, height_pt;
    std::string content;       // content stream
    std::string entries = {};  // more of the page's dictionary, such as its /Group
    std::vector<TestForm> forms = {};
};

// A PDF with the given pages, objects and cross-reference table written out by hand.
inline std::string make_pdf(const std::vector<TestPage>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    const int first_page = 3;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        kids += std::to_string(first_page + 2 * i) + " 0 R ";
    }
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size()) + " >>");
    // The forms follow every page's two objects.
    std::size_t next_form = first_page + 2 * pages.size();
    std::vector<std::string> forms;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        char box[96];
        std::snprintf(box, sizeof box, "0 0 %.2f %.2f", pages[i].width_pt, pages[i].height_pt);
        std::string xobjects;
        for (std::size_t k = 0; k < pages[i].forms.size(); ++k) {
            const TestForm& f = pages[i].forms[k];
            xobjects += "/F" + std::to_string(k) + " " + std::to_string(next_form++) + " 0 R ";
            forms.push_back("<< /Type /XObject /Subtype /Form " + f.entries + " /Length " +
                            std::to_string(f.content.size()) + " >>\nstream\n" + f.content +
                            "endstream");
        }
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + std::string(box) +
                          "] /Contents " + std::to_string(first_page + 2 * i + 1) +
                          " 0 R /Resources << /XObject << " + xobjects + ">> >> " +
                          pages[i].entries + " >>");
        objects.push_back("<< /Length " + std::to_string(pages[i].content.size()) +
                          " >>\nstream\n" + pages[i].content + "endstream");
    }
    objects.insert(objects.end(), forms.begin(), forms.end());
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A black square near the bottom-left corner.
inline const std::string SQUARE = "0 g 10 10 50 50 re f\n";

}  // namespace raster_test

// Generated PDFs for the large-document tests: many pages of text, pages of odd shapes among
// them, a page tree that claims more pages than it holds, and a page that takes MuPDF long.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace raster_test {

// Objects numbered from 1 in the order added, with a cross-reference table written out.
class PdfBuilder {
  public:
    int add(std::string body) {
        objects_.push_back(std::move(body));
        return static_cast<int>(objects_.size());
    }
    void set(int number, std::string body) { objects_[number - 1] = std::move(body); }
    static std::string ref(int number) { return std::to_string(number) + " 0 R"; }
    static std::string stream(const std::string& dict, const std::string& data) {
        return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream";
    }

    std::string build(int root) const {
        std::string out = "%PDF-1.4\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (std::size_t off : offsets) {
            char line[24];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + ref(root) +
               " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

  private:
    std::vector<std::string> objects_;
};

// A page of a generated document: its size in points and its content stream; an empty
// content means lines of text that differ from page to page.
struct GenPage {
    double width_pt = 595.28, height_pt = 841.89;
    std::string content;
};

inline const std::string SQUARE_CONTENT = "0 g 10 10 50 50 re f\n";

// Lines of Helvetica down an A4 page, numbered with the page.
inline std::string text_content(int page, int lines = 40) {
    std::string s = "BT /F1 11 Tf 14 TL 56 790 Td\n";
    for (int l = 0; l < lines; ++l) {
        s += "(Pagina " + std::to_string(page + 1) + ", linea " + std::to_string(l + 1) +
             ": factura 000" + std::to_string((page * 37 + l * 11) % 997) +
             " importe total con impuestos incluidos) Tj T*\n";
    }
    return s + "ET\n0 g 56 60 " + std::to_string(40 + page % 400) + " 8 re f\n";
}

// `count` pages, A4 text unless `odd` gives a page of its own; claimed_count, when above 0,
// is what the page tree says it holds.
inline std::string text_pdf(int count, const std::map<int, GenPage>& odd = {},
                            int claimed_count = 0, const std::string& extra_resources = "",
                            const std::vector<std::string>& extra_objects = {}) {
    PdfBuilder b;
    const int catalog = b.add("");
    const int pages = b.add("");
    const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (const auto& o : extra_objects) b.add(o);
    std::string kids;
    for (int i = 0; i < count; ++i) {
        const auto it = odd.find(i);
        const GenPage page = it != odd.end() ? it->second : GenPage{};
        const std::string content = page.content.empty() ? text_content(i) : page.content;
        const int contents = b.add(PdfBuilder::stream("", content));
        char box[96];
        std::snprintf(box, sizeof box, "0 0 %.2f %.2f", page.width_pt, page.height_pt);
        kids += PdfBuilder::ref(b.add(
                    "<< /Type /Page /Parent " + PdfBuilder::ref(pages) + " /MediaBox [" + box +
                    "] /Contents " + PdfBuilder::ref(contents) + " /Resources << /Font << /F1 " +
                    PdfBuilder::ref(font) + " >> " + extra_resources + " >> >>")) +
                " ";
    }
    b.set(catalog, "<< /Type /Catalog /Pages " + PdfBuilder::ref(pages) + " >>");
    b.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                     std::to_string(claimed_count > 0 ? claimed_count : count) + " >>");
    return b.build(catalog);
}

// Forms nested `depth` deep, each drawing the one below it twice: 2^depth tiny squares, which
// keeps MuPDF busy for a very long time. Objects 4 .. 4 + depth of text_pdf; the resource
// entry names the top form /Deep.
struct DeepForms {
    std::vector<std::string> objects;
    std::string resources;
};
inline DeepForms deep_forms(int depth) {
    DeepForms d;
    const int first = 4;  // after catalog, pages and font
    d.objects.push_back(
        PdfBuilder::stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 g 0 0 1 1 re f"));
    for (int k = 1; k <= depth; ++k) {
        const std::string below = PdfBuilder::ref(first + k - 1);
        d.objects.push_back(PdfBuilder::stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F " +
                below + " >> >>",
            "q /F Do Q q 1 0 0 1 0.01 0 cm /F Do Q"));
    }
    d.resources = "/XObject << /Deep " + PdfBuilder::ref(first + depth) + " >>";
    return d;
}

}  // namespace raster_test

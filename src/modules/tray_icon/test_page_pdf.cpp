// The test page as a PDF written by hand: one page, one standard font, text and a frame.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "modules/tray_icon/test_page.h"

namespace test_page {
namespace {

constexpr double FONT_SIZE = 11;
constexpr double TITLE_SIZE = 14;
constexpr double LEADING = 1.45;  // line pitch in font sizes
// Helvetica's average advance is about 0.52 em for Spanish text; 0.56 keeps wrapped lines
// inside the frame also when they hold wide letters.
constexpr double AVERAGE_ADVANCE = 0.56;

// Code points of WinAnsiEncoding's 0x80..0x9F; 0 where the encoding has a hole.
constexpr uint16_t WIN_ANSI_80[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Printable ASCII and 0xA0..0xFF keep their number, because WinAnsi agrees with Latin-1 there; the
// rest goes through the table, where € (0x20AC) sits at index 0 and becomes 0x80.
char win_ansi(uint32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return static_cast<char>(cp);
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i)
        if (WIN_ANSI_80[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

// UTF-8 to one WinAnsi byte per character; broken sequences count as one unknown character.
std::string to_win_ansi(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. A stray continuation byte such as 0x80
        // falls through to 4 here and is refused two lines below by the 0xC2 test.
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For "Ñ" (C3 91) that leaves 3, and the loop makes it 3 << 6 | 0x11 = 0xD1.
        uint32_t cp = len == 1 ? b : b & (0x3F >> (len - 1));
        // 0xC0 and 0xC1 could only start overlong forms. The length test keeps the loop from
        // reading past the end of a cut string.
        bool ok = (len == 1 || b >= 0xC2) && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        out += ok ? win_ansi(cp) : '?';
        // After a failure one byte is skipped, not the announced length, so that a good character
        // behind a cut sequence is still read: C3 41 gives "?A".
        i += ok ? len : 1;
    }
    return out;
}

// A literal string: the three characters with a meaning inside "(...)" escaped.
std::string pdf_string(std::string_view bytes) {
    std::string out = "(";
    for (char c : bytes) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

// Splits at blanks so that no line is longer than `max_chars`; a longer word is cut.
std::vector<std::string> wrap(const std::string& line, size_t max_chars) {
    std::vector<std::string> out;
    std::string current;
    size_t pos = 0;
    // With <= an empty line makes one pass with an empty word and yields no lines, which is why
    // lay_out adds blank lines itself.
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(pos, end - pos);
        pos = end + 1;
        // max_chars must not be 0, or this loop would not end; lay_out passes 8 or more. The tail
        // of a cut word stays in `word` and can share its line with the next one: at 8,
        // "abcdefghij kl" gives "abcdefgh" and "ij kl".
        while (word.size() > max_chars) {
            // The clear() is needed because a moved-from string has unspecified content.
            if (!current.empty()) out.push_back(std::move(current)), current.clear();
            out.push_back(word.substr(0, max_chars));
            word.erase(0, max_chars);
        }
        // The 1 counts the blank that would join the word to the line.
        if (!current.empty() && current.size() + 1 + word.size() > max_chars)
            out.push_back(std::move(current)), current.clear();
        current += (current.empty() ? "" : " ") + word;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The page ready to draw, in points. A blank line is an entry with empty text, so that it still
// takes up its height.
struct Layout {
    double width, height, margin;
    std::vector<std::pair<double, std::string>> lines;  // font size, WinAnsi text
};

Layout lay_out(const PageText& text, const Paper& paper) {
    Layout l;
    l.width = paper.width_pt > 0 ? paper.width_pt : Paper{}.width_pt;
    // 4 % of the width, at most 18 pt: A4 gets 18 (4 % would be 23.8), a roll 200 pt wide gets 8.
    l.margin = std::min(18.0, l.width * 0.04);
    // Besides the margins, one FONT_SIZE on either side separates the text from the frame;
    // content_stream indents by the same amount.
    const double inner = l.width - 2 * l.margin - 2 * FONT_SIZE;
    bool first = true;
    for (const std::string& line : page_lines(text)) {
        const double size = first ? TITLE_SIZE : FONT_SIZE;
        first = false;
        // On A4 the inner width is 537.28 pt, which gives 68 characters at title size and 87 at
        // text size. The floor of 8 keeps wrap supplied with a usable length on very narrow paper.
        const auto max_chars =
            static_cast<size_t>(std::max(8.0, std::floor(inner / (size * AVERAGE_ADVANCE))));
        // Converted before wrapping, so that one byte is one character and wrap can neither
        // miscount nor split an accented letter.
        const std::string bytes = to_win_ansi(line);
        if (bytes.empty()) l.lines.push_back({size, ""});
        for (auto& part : wrap(bytes, max_chars)) l.lines.push_back({size, std::move(part)});
    }
    // Computed after wrapping, from the final number of lines. The extra pitch leaves the last
    // baseline 28.9 pt above the bottom of the frame on a roll, however many lines there are.
    const double text_height = (l.lines.size() + 1) * FONT_SIZE * LEADING + 2 * FONT_SIZE;
    l.height = paper.receipt || paper.height_pt <= 0 ? text_height + 2 * l.margin : paper.height_pt;
    return l;
}

std::string content_stream(const Layout& l) {
    std::string s = "0.8 w\n" + num(l.margin) + " " + num(l.margin) + " " +
                    num(l.width - 2 * l.margin) + " " + num(l.height - 2 * l.margin) + " re S\n";
    // PDF coordinates start at the bottom left and Td places the baseline, so the first line sits
    // a title's height below the inner edge and y falls from there.
    double y = l.height - l.margin - FONT_SIZE - TITLE_SIZE;
    for (const auto& [size, bytes] : l.lines) {
        if (!bytes.empty())
            s += "BT /F1 " + num(size) + " Tf " + num(l.margin + FONT_SIZE) + " " + num(y) +
                 " Td " + pdf_string(bytes) + " Tj ET\n";
        // Title and text share this pitch of 15.95 pt. lay_out computes the height of a roll from
        // the same one, so the two must change together.
        y -= FONT_SIZE * LEADING;
    }
    return s;
}

}  // namespace

// lay_out sets the first entry in title size, so the title must stay first. The line of accents
// tries both paths of win_ansi: "€" comes from the table, the other signs keep their Latin-1
// number.
std::vector<std::string> page_lines(const PageText& t) {
    return {
        "Orvantis Print Agent — " + std::string(TITLE),
        "",
        "Agente: " + t.agent_name,
        "Versión: " + t.version,
        "Impresora: " + t.printer,
        "Fecha y hora: " + t.date_time,
        "",
        "Acentos y símbolos: Ñ ñ á é í ó ú ü ¿ ¡ € º ª",
        "",
        "Si lee esta página, la impresora recibe los trabajos del agente.",
        "El marco muestra los bordes de la zona imprimible.",
    };
}

std::string make_pdf(const PageText& text, const Paper& paper) {
    const Layout l = lay_out(text, paper);
    const std::string content = content_stream(l);
    // The position decides the object number: index 0 becomes object 1. References such as "4 0 R"
    // (font) and "5 0 R" (contents) are written by hand and must follow any reordering. /Length
    // counts the content alone, which ends in a line break of its own.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(l.width) + " " + num(l.height) +
            "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    // The binary comment tells readers the file holds 8-bit text.
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so that it is the byte where "N 0 obj" begins. The
        // header takes 15 bytes, hence object 1 starts at 15.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Entry 0 is the head of the free list that the format requires, so the table has one entry
    // more than there are objects.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char entry[24];
        // A cross-reference entry must be exactly 20 bytes, since readers compute its place; the
        // blank before the line break is part of that. Offset 15 gives "0000000015 00000 n ".
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace test_page

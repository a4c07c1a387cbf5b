#include "printing_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"

namespace printing_test {
namespace fs = std::filesystem;

ScopedPath::ScopedPath(const fs::path& dir, bool keep_rest) : old_(platform::get_env("PATH")) {
    std::string value = dir.string();
    if (keep_rest && old_) value += ":" + *old_;
    platform::set_env("PATH", value);
}

ScopedPath::~ScopedPath() {
    if (old_)
        platform::set_env("PATH", *old_);
    else
        platform::unset_env("PATH");
}

void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    {
        // The block closes the stream before chmod, so the script is complete and no longer open
        // for writing when a test runs it.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    ::chmod(p.c_str(), 0755);
}

void write_lp(const fs::path& dir, const std::string& body) {
    write_script(dir, "lp",
                 "[ \"$1\" = -i ] && exit 0\n" + body +
                     "\nprintf 'request id is %s-1 (0 file(s))\\n' \"$2\"\n");
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    // Text after the last NUL is dropped: "a\0b" gives only "a".
    return out;
}

std::string sample_pdf() {
    // Offsets in the cross-reference table are those of this exact text.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
        "<< /Length 18 >>\nstream\n0 0 m 200 100 l S\n\nendstream",
    };
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 4; ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each entry must be exactly 20 bytes; the first object follows 15 header bytes, so its
        // entry starts 0000000015.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

bool process_ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    // The program name may itself contain ')', so the state letter is looked for after the last
    // one.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace printing_test

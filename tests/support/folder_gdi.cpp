// A folder that plays GDI for tests: a subfolder with a file `caps` ("dpi_x dpi_y pw ph" in
// decimal) is a printer that reports those capabilities. Each document claims a number from 0001
// with a file "NNNN-{document}.gdi", which holds its page count once the document ends, and each
// drawn page lands beside it as "NNNN-page-PPP.ppm" (binary PPM). For a folder without `caps` no
// device context is created, as for an unknown printer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/folder_gdi.h"

namespace testsupport {
namespace {

using namespace platform;

namespace fs = std::filesystem;

// The codes Windows answers with in the same situations.
constexpr unsigned long INVALID_PRINTER_NAME = 1801;
constexpr unsigned long WRITE_FAULT = 29;

std::string number(int n, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", digits, n);
    return buf;
}

[[noreturn]] void fail(const char* call, const std::string& why) {
    throw GdiError(call, WRITE_FAULT, failed_call_text(call, WRITE_FAULT, why));
}

void write_whole(const fs::path& p, const std::string& data, const char* call) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) fail(call, "no se pudo escribir " + p.string());
}

class FolderDevice final : public GdiDevice {
  public:
    FolderDevice(fs::path dir, const int caps[4]) : dir_(std::move(dir)) {
        for (int i = 0; i < 4; ++i) caps_[i] = caps[i];
    }

    int device_caps(int index) override {
        switch (index) {
            case GDI_LOGPIXELSX:
                return caps_[0];
            case GDI_LOGPIXELSY:
                return caps_[1];
            case GDI_HORZRES:
                return caps_[2];
            case GDI_VERTRES:
                return caps_[3];
            default:
                return 0;
        }
    }

    // A number no other document holds, claimed by creating its file exclusively.
    StartDocResult start_doc(const std::string& doc_name) override {
        for (int n = 1; n < 10000; ++n) {
            const fs::path p = dir_ / (number(n, 4) + "-" + doc_name + ".gdi");
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return {0, WRITE_FAULT};
            }
            ::close(fd);
            doc_ = DocState{n, p, 0};
            return {n, 0};
        }
        return {0, WRITE_FAULT};
    }

    void start_page() override {
        if (!doc_) fail("StartPage", "sin documento");
        ++doc_->pages;
    }

    void draw(const Dib24& image) override {
        if (!doc_ || doc_->pages == 0) fail("StretchDIBits", "sin página");
        std::string ppm =
            "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
        ppm.reserve(ppm.size() + std::size_t(image.width) * 3 * std::size_t(image.height));
        for (int y = 0; y < image.height; ++y) {
            const uint8_t* row = image.bits.data() + std::size_t(y) * image.stride;
            for (int x = 0; x < image.width; ++x) {
                const uint8_t* bgr = row + std::size_t(x) * 3;
                ppm.push_back(static_cast<char>(bgr[2]));
                ppm.push_back(static_cast<char>(bgr[1]));
                ppm.push_back(static_cast<char>(bgr[0]));
            }
        }
        write_whole(dir_ / (number(doc_->number, 4) + "-page-" + number(doc_->pages, 3) + ".ppm"),
                    ppm, "StretchDIBits");
    }

    void end_page() override {
        if (!doc_) fail("EndPage", "sin documento");
    }

    void end_doc() override {
        if (!doc_) fail("EndDoc", "sin documento");
        write_whole(doc_->marker, std::to_string(doc_->pages) + "\n", "EndDoc");
        doc_.reset();
    }

  private:
    struct DocState {
        int number;
        fs::path marker;
        int pages;
    };
    fs::path dir_;
    int caps_[4] = {};
    std::optional<DocState> doc_;
};

class FolderGdi final : public Gdi {
  public:
    explicit FolderGdi(fs::path dir) : dir_(std::move(dir)) {}

    CreatedDc create_dc(const std::string& printer_name) override {
        CreatedDc out;
        out.last_error = INVALID_PRINTER_NAME;
        if (printer_name.empty() || printer_name.find('/') != std::string::npos ||
            printer_name == "." || printer_name == "..")
            return out;
        const fs::path p = dir_ / printer_name;
        std::ifstream in(p / "caps");
        int caps[4];
        if (!(in >> caps[0] >> caps[1] >> caps[2] >> caps[3])) return out;
        out.device = std::make_unique<FolderDevice>(p, caps);
        out.last_error = 0;
        return out;
    }

  private:
    fs::path dir_;
};

}  // namespace

std::shared_ptr<platform::Gdi> make_folder_gdi(const std::filesystem::path& dir) {
    return std::make_shared<FolderGdi>(dir);
}

}  // namespace testsupport

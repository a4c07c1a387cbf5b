// A folder that plays the Windows spooler for tests: every subfolder is a printer (its name is
// the printer's name, a file `driver` in it holds the driver name, a file `status` the status
// bits in decimal), and every completed document lands in the printer's folder as
// "NNNN-{document}.{datatype}", numbered from 0001.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/folder_spooler.h"
#include "util/text.h"

namespace testsupport {
namespace {

using namespace platform;

namespace fs = std::filesystem;

// The codes the real spooler answers with in the same situations.
constexpr unsigned long INVALID_HANDLE = 6;
constexpr unsigned long NOT_SUPPORTED = 50;
constexpr unsigned long INVALID_PRINTER_NAME = 1801;
constexpr unsigned long WRITE_FAULT = 29;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return util::trim(s.str());
}

class FolderPrinter final : public SpoolerPrinter {
  public:
    explicit FolderPrinter(fs::path dir) : dir_(std::move(dir)) {}

    SpoolerPrinterInfo info() override {
        SpoolerPrinterInfo out;
        std::error_code ec;
        if (fs::exists(dir_ / "driver", ec)) out.driver_name = read_text(dir_ / "driver");
        int status = 0;
        if (fs::exists(dir_ / "status", ec) &&
            util::parse_decimal_int(read_text(dir_ / "status"), status))
            out.status = static_cast<uint32_t>(status);
        return out;
    }

    void start_doc(const std::string& doc_name, const std::string& datatype) override {
        if (doc_)
            throw spooler_error("StartDocPrinter", INVALID_HANDLE, "ya hay un documento abierto");
        doc_ = Doc{doc_name, datatype, {}, false};
    }
    void start_page() override {
        if (!doc_ || doc_->in_page)
            throw spooler_error("StartPagePrinter", INVALID_HANDLE, "sin documento");
        doc_->in_page = true;
    }
    void write(std::string_view bytes) override {
        if (!doc_ || !doc_->in_page)
            throw spooler_error("WritePrinter", INVALID_HANDLE, "sin página");
        doc_->data.append(bytes);
    }
    void end_page() override {
        if (!doc_ || !doc_->in_page)
            throw spooler_error("EndPagePrinter", INVALID_HANDLE, "sin página");
        doc_->in_page = false;
    }
    void end_doc() override {
        if (!doc_) throw spooler_error("EndDocPrinter", INVALID_HANDLE, "sin documento");
        Doc doc = std::move(*doc_);
        doc_.reset();
        store(doc);
    }

  private:
    struct Doc {
        std::string name, datatype, data;
        bool in_page;
    };

    // A new file per document, never one that exists: concurrent printers and agents each get
    // their own number.
    void store(const Doc& doc) {
        std::string type = util::utf8_to_lower(doc.datatype);
        for (int n = 1; n < 100000; ++n) {
            char num[16];
            std::snprintf(num, sizeof num, "%04d", n);
            const fs::path p = dir_ / (std::string(num) + "-" + doc.name + "." + type);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                throw spooler_error("EndDocPrinter", WRITE_FAULT, std::strerror(errno));
            }
            std::string_view rest = doc.data;
            while (!rest.empty()) {
                const ssize_t w = ::write(fd, rest.data(), rest.size());
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    const int e = errno;
                    ::close(fd);
                    throw spooler_error("EndDocPrinter", WRITE_FAULT, std::strerror(e));
                }
                rest.remove_prefix(static_cast<size_t>(w));
            }
            ::close(fd);
            return;
        }
        throw spooler_error("EndDocPrinter", WRITE_FAULT, "demasiados documentos");
    }

    fs::path dir_;
    std::optional<Doc> doc_;
};

class FolderSpooler final : public Spooler {
  public:
    explicit FolderSpooler(fs::path dir) : dir_(std::move(dir)) {}

    std::vector<std::string> enum_printers() override {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec)) names.push_back(it->path().filename().string());
        if (ec)
            throw spooler_error("EnumPrinters", NOT_SUPPORTED,
                                "no se pudo leer " + dir_.string() + ": " + ec.message());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<SpoolerPrinter> open(const std::string& printer_name) override {
        std::error_code ec;
        const fs::path p = dir_ / printer_name;
        if (printer_name.empty() || printer_name.find('/') != std::string::npos ||
            printer_name == "." || printer_name == ".." || !fs::is_directory(p, ec))
            throw spooler_error("OpenPrinter", INVALID_PRINTER_NAME,
                                "El nombre de la impresora no es válido");
        return std::make_unique<FolderPrinter>(p);
    }

  private:
    fs::path dir_;
};

}  // namespace

std::shared_ptr<platform::Spooler> make_folder_spooler(const std::filesystem::path& dir) {
    return std::make_shared<FolderSpooler>(dir);
}

}  // namespace testsupport

#include <windows.h>
// After windows.h, which it needs.
#include <winspool.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/spooler.h"
#include "platform/win_text.h"

namespace platform {
namespace {

[[noreturn]] void fail(const char* call) {
    const DWORD code = GetLastError();
    throw SpoolerError(call, code, win::error_text(call, code));
}

// An open printer handle, closed on every path.
class PrinterHandle {
  public:
    explicit PrinterHandle(HANDLE h) : h_(h) {}
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;
    ~PrinterHandle() {
        if (h_) ClosePrinter(h_);
    }
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

class WinPrinter final : public SpoolerPrinter {
  public:
    explicit WinPrinter(HANDLE h) : handle_(h) {}

    SpoolerPrinterInfo info() override {
        DWORD needed = 0;
        std::vector<BYTE> buf;
        // The information can grow between the size query and the read; ask again then.
        for (int attempt = 0;; ++attempt) {
            if (GetPrinterW(handle_.get(), 2, buf.empty() ? nullptr : buf.data(),
                            static_cast<DWORD>(buf.size()), &needed))
                break;
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 3) fail("GetPrinter");
            buf.assign(needed, 0);
        }
        SpoolerPrinterInfo out;
        if (buf.empty()) return out;
        const auto* pi = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
        out.status = pi->Status;
        if (pi->pDriverName) out.driver_name = win::narrow(pi->pDriverName);
        return out;
    }

    void start_doc(const std::string& doc_name, const std::string& datatype) override {
        std::wstring name = win::widen(doc_name), type = win::widen(datatype);
        DOC_INFO_1W di{};
        di.pDocName = name.data();
        di.pOutputFile = nullptr;
        di.pDatatype = type.data();
        if (StartDocPrinterW(handle_.get(), 1, reinterpret_cast<LPBYTE>(&di)) == 0)
            fail("StartDocPrinter");
    }

    void start_page() override {
        if (!StartPagePrinter(handle_.get())) fail("StartPagePrinter");
    }

    void write(std::string_view bytes) override {
        if (bytes.size() > std::numeric_limits<DWORD>::max())
            throw spooler_error("WritePrinter", ERROR_ARITHMETIC_OVERFLOW,
                                "documento demasiado grande para una sola escritura");
        DWORD written = 0;
        if (!WritePrinter(handle_.get(), const_cast<char*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()), &written))
            fail("WritePrinter");
    }

    void end_page() override {
        if (!EndPagePrinter(handle_.get())) fail("EndPagePrinter");
    }

    void end_doc() override {
        if (!EndDocPrinter(handle_.get())) fail("EndDocPrinter");
    }

  private:
    PrinterHandle handle_;
};

class WinSpooler final : public Spooler {
  public:
    std::vector<std::string> enum_printers() override {
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0, returned = 0;
        std::vector<BYTE> buf;
        for (int attempt = 0;; ++attempt) {
            if (EnumPrintersW(flags, nullptr, 1, buf.empty() ? nullptr : buf.data(),
                              static_cast<DWORD>(buf.size()), &needed, &returned))
                break;
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 3) fail("EnumPrinters");
            buf.assign(needed, 0);
        }
        std::vector<std::string> names;
        if (buf.empty()) return names;
        const auto* entries = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
        for (DWORD i = 0; i < returned; ++i)
            names.push_back(entries[i].pName ? win::narrow(entries[i].pName) : std::string());
        return names;
    }

    std::unique_ptr<SpoolerPrinter> open(const std::string& printer_name) override {
        std::wstring name = win::widen(printer_name);
        HANDLE h = nullptr;
        if (!OpenPrinterW(name.data(), &h, nullptr)) fail("OpenPrinter");
        try {
            return std::make_unique<WinPrinter>(h);
        } catch (...) {
            ClosePrinter(h);
            throw;
        }
    }
};

}  // namespace

std::shared_ptr<Spooler> make_spooler() {
    return std::make_shared<WinSpooler>();
}

}  // namespace platform

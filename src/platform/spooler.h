#pragma once
// The Windows print spooler, in the agent's terms: list the printers, open one, read its facts,
// and hand it spool documents. The real spooler lives in spooler_win.cpp; other systems get a
// dummy without printers (spooler_dummy.cpp), and tests fakes of their own.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_call_error.h"

namespace platform {

// A failed spooler call.
class SpoolerError : public SystemCallError {
  public:
    using SystemCallError::SystemCallError;
};

// The error of a call that failed with `code`, whose text the system gives as `message`; the
// fakes use it to word their errors as the real spooler's are worded.
inline SpoolerError spooler_error(const std::string& call, unsigned long code,
                                  const std::string& message) {
    return SpoolerError(call, code, failed_call_text(call, code, message));
}

// What the level-2 printer information says about a printer.
struct SpoolerPrinterInfo {
    uint32_t status = 0;      // PRINTER_STATUS_* bits; 0 when the spooler gives none
    std::string driver_name;  // empty when there is none
};

// An open printer. Destroying it closes it (ClosePrinter), on every path.
class SpoolerPrinter {
  public:
    virtual ~SpoolerPrinter() = default;

    virtual SpoolerPrinterInfo info() = 0;  // GetPrinter, level 2

    // The calls of one spool document, in this order. Each throws SpoolerError; after a
    // failure the caller makes no further call of the document (a started document is not
    // ended) and lets the printer close.
    virtual void start_doc(const std::string& doc_name, const std::string& datatype) = 0;
    virtual void start_page() = 0;
    virtual void write(std::string_view bytes) = 0;  // one WritePrinter call with all of them
    virtual void end_page() = 0;
    virtual void end_doc() = 0;
};

class Spooler {
  public:
    virtual ~Spooler() = default;

    // Names of the local printers and printer connections (EnumPrinters, flags
    // PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, level 1), in the spooler's order.
    virtual std::vector<std::string> enum_printers() = 0;

    // OpenPrinter with default access and no defaults record. Throws SpoolerError.
    virtual std::unique_ptr<SpoolerPrinter> open(const std::string& printer_name) = 0;
};

// One document of one page holding `bytes`: StartDocPrinter (level 1, no output file),
// StartPagePrinter, WritePrinter, EndPagePrinter, EndDocPrinter. The first failing call
// ends it with its error.
inline void write_raw_document(SpoolerPrinter& printer, const std::string& doc_name,
                               const std::string& datatype, std::string_view bytes) {
    printer.start_doc(doc_name, datatype);
    printer.start_page();
    printer.write(bytes);
    printer.end_page();
    printer.end_doc();
}

// The spooler of this system: the real one on Windows, the dummy elsewhere.
std::shared_ptr<Spooler> make_spooler();

// The one spooler of this system that the whole program lists printers and prints through,
// made on first use.
inline std::shared_ptr<Spooler> system_spooler() {
    static const std::shared_ptr<Spooler> spooler = make_spooler();
    return spooler;
}

}  // namespace platform

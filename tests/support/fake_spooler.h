#pragma once
// A spooler of the tests' own: printers added by hand, every call recorded in order, any call
// made to fail, finished documents kept.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace testsupport {

class FakeSpooler : public platform::Spooler {
  public:
    struct Document {
        std::string printer, name, datatype, data;
    };
    struct Call {
        std::string name;     // "OpenPrinter", "StartDocPrinter", ... "ClosePrinter"
        std::string printer;  // empty for EnumPrinters
    };

    void add_printer(const std::string& name, const std::string& driver = "", uint32_t status = 0) {
        std::lock_guard lock(mutex_);
        printers_.push_back(name);
        info_[name] = {status, driver};
    }

    // The next call named `call` (for `printer` only, when given), after `skip` such calls
    // went through, fails with the system error `code` and `message`.
    void fail_next(const std::string& call, const std::string& printer = "", int skip = 0,
                   unsigned long code = 5, const std::string& message = "Acceso denegado") {
        std::lock_guard lock(mutex_);
        failures_.push_back({call, printer, skip, code, message});
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> call_names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& c : calls_) out.push_back(c.name);
        return out;
    }
    std::vector<Document> documents() const {
        std::lock_guard lock(mutex_);
        return documents_;
    }
    int open_handles() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    std::vector<std::string> enum_printers() override {
        std::lock_guard lock(mutex_);
        record("EnumPrinters", "");
        return printers_;
    }

    std::unique_ptr<platform::SpoolerPrinter> open(const std::string& name) override {
        std::lock_guard lock(mutex_);
        record("OpenPrinter", name);
        if (!info_.count(name))
            throw platform::spooler_error("OpenPrinter", 1801,
                                          "El nombre de impresora no es válido");
        ++open_;
        return std::make_unique<Printer>(*this, name);
    }

  private:
    struct Failure {
        std::string call, printer;
        int skip;
        unsigned long code;
        std::string message;
    };

    class Printer final : public platform::SpoolerPrinter {
      public:
        Printer(FakeSpooler& s, std::string name) : s_(s), name_(std::move(name)) {}
        ~Printer() override {
            std::lock_guard lock(s_.mutex_);
            s_.calls_.push_back({"ClosePrinter", name_});
            --s_.open_;
        }
        platform::SpoolerPrinterInfo info() override {
            std::lock_guard lock(s_.mutex_);
            s_.record("GetPrinter", name_);
            return s_.info_[name_];
        }
        void start_doc(const std::string& doc_name, const std::string& datatype) override {
            std::lock_guard lock(s_.mutex_);
            s_.record("StartDocPrinter", name_);
            doc_ = Document{name_, doc_name, datatype, {}};
        }
        void start_page() override {
            std::lock_guard lock(s_.mutex_);
            s_.record("StartPagePrinter", name_);
        }
        void write(std::string_view bytes) override {
            std::lock_guard lock(s_.mutex_);
            s_.record("WritePrinter", name_);
            if (doc_) doc_->data.append(bytes);
        }
        void end_page() override {
            std::lock_guard lock(s_.mutex_);
            s_.record("EndPagePrinter", name_);
        }
        void end_doc() override {
            std::lock_guard lock(s_.mutex_);
            s_.record("EndDocPrinter", name_);
            if (doc_) s_.documents_.push_back(std::move(*doc_));
            doc_.reset();
        }

      private:
        FakeSpooler& s_;
        std::string name_;
        std::optional<Document> doc_;
    };

    // Records the call, then throws if a failure was set for it. Called with the lock held.
    void record(const std::string& call, const std::string& printer) {
        calls_.push_back({call, printer});
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->call != call || (!it->printer.empty() && it->printer != printer)) continue;
            if (it->skip-- > 0) return;
            const auto error = platform::spooler_error(call, it->code, it->message);
            failures_.erase(it);
            throw error;
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> printers_;
    std::map<std::string, platform::SpoolerPrinterInfo> info_;
    std::vector<Failure> failures_;
    std::vector<Call> calls_;
    std::vector<Document> documents_;
    int open_ = 0;
};

}  // namespace testsupport

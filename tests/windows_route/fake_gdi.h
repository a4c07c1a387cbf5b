#pragma once
// A GDI of the tests' own: printers with the capabilities a test gives them, every call
// recorded in order, any call made to fail, drawn pages kept.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace windows_route_test {

class FakeGdi : public platform::Gdi {
  public:
    struct Caps {
        int dpi_x, dpi_y, pw, ph;
    };
    struct Page {
        std::string printer, document;
        platform::Dib24 dib;
    };

    void add_printer(const std::string& name, Caps caps) {
        std::lock_guard lock(mutex_);
        caps_[name] = caps;
    }

    // The next call named `call` ("CreateDC", "StartDoc", "StartPage", "StretchDIBits",
    // "EndPage", "EndDoc"), after `skip` such calls went through, fails with the system error
    // `code`.
    void fail_next(const std::string& call, int skip = 0, unsigned long code = 5) {
        std::lock_guard lock(mutex_);
        failures_.push_back({call, skip, code});
    }

    // "CreateDC", "GetDeviceCaps 88", "StartDoc", "StartPage", "StretchDIBits", "EndPage",
    // "EndDoc", "DeleteDC".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Page> pages() const {
        std::lock_guard lock(mutex_);
        return pages_;
    }
    std::vector<std::string> documents() const {
        std::lock_guard lock(mutex_);
        return documents_;
    }
    int open_dcs() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

    platform::CreatedDc create_dc(const std::string& printer) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("CreateDC");
        platform::CreatedDc out;
        if (unsigned long code = 0; failing("CreateDC", code)) {
            out.last_error = code;
            return out;
        }
        auto it = caps_.find(printer);
        if (it == caps_.end()) {
            out.last_error = 1801;
            return out;
        }
        ++open_;
        out.device = std::make_unique<Device>(*this, printer, it->second);
        return out;
    }

  private:
    struct Failure {
        std::string call;
        int skip;
        unsigned long code;
    };

    class Device final : public platform::GdiDevice {
      public:
        Device(FakeGdi& g, std::string printer, Caps caps)
            : g_(g), printer_(std::move(printer)), caps_(caps) {}
        ~Device() override {
            std::lock_guard lock(g_.mutex_);
            g_.calls_.push_back("DeleteDC");
            --g_.open_;
        }
        int device_caps(int index) override {
            std::lock_guard lock(g_.mutex_);
            g_.calls_.push_back("GetDeviceCaps " + std::to_string(index));
            switch (index) {
                case platform::GDI_LOGPIXELSX:
                    return caps_.dpi_x;
                case platform::GDI_LOGPIXELSY:
                    return caps_.dpi_y;
                case platform::GDI_HORZRES:
                    return caps_.pw;
                case platform::GDI_VERTRES:
                    return caps_.ph;
                default:
                    return 0;
            }
        }
        platform::StartDocResult start_doc(const std::string& doc_name) override {
            std::lock_guard lock(g_.mutex_);
            g_.calls_.push_back("StartDoc");
            if (unsigned long code = 0; g_.failing("StartDoc", code)) return {0, code};
            document_ = doc_name;
            return {1, 0};
        }
        void start_page() override { record("StartPage"); }
        void draw(const platform::Dib24& image) override {
            std::lock_guard lock(g_.mutex_);
            g_.calls_.push_back("StretchDIBits");
            if (unsigned long code = 0; g_.failing("StretchDIBits", code))
                throw error("StretchDIBits", code);
            g_.pages_.push_back({printer_, document_, image});
        }
        void end_page() override { record("EndPage"); }
        void end_doc() override {
            std::lock_guard lock(g_.mutex_);
            g_.calls_.push_back("EndDoc");
            if (unsigned long code = 0; g_.failing("EndDoc", code)) throw error("EndDoc", code);
            g_.documents_.push_back(document_);
        }

      private:
        static platform::GdiError error(const char* call, unsigned long code) {
            return platform::GdiError(call, code, platform::failed_call_text(call, code, "prueba"));
        }
        void record(const char* call) {
            std::lock_guard lock(g_.mutex_);
            g_.calls_.push_back(call);
            if (unsigned long code = 0; g_.failing(call, code)) throw error(call, code);
        }
        FakeGdi& g_;
        std::string printer_, document_;
        Caps caps_;
    };

    // Called with the lock held.
    bool failing(const std::string& call, unsigned long& code) {
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->call != call) continue;
            if (it->skip-- > 0) return false;
            code = it->code;
            failures_.erase(it);
            return true;
        }
        return false;
    }

    mutable std::mutex mutex_;
    std::map<std::string, Caps> caps_;
    std::vector<Failure> failures_;
    std::vector<std::string> calls_;
    std::vector<Page> pages_;
    std::vector<std::string> documents_;
    int open_ = 0;
};

}  // namespace windows_route_test

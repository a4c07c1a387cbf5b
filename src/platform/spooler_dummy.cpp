// Systems without a Windows spooler: no printers, and nothing opens.
#include "platform/spooler.h"

namespace platform {
namespace {

constexpr unsigned long NOT_SUPPORTED = 50;  // ERROR_NOT_SUPPORTED

class NoSpooler final : public Spooler {
  public:
    std::vector<std::string> enum_printers() override { return {}; }
    std::unique_ptr<SpoolerPrinter> open(const std::string&) override {
        throw spooler_error("OpenPrinter", NOT_SUPPORTED,
                            "este sistema no tiene el spooler de Windows");
    }
};

}  // namespace

std::shared_ptr<Spooler> make_spooler() {
    return std::make_shared<NoSpooler>();
}

}  // namespace platform

// Systems without GDI: no printer has a device context, as for an unknown printer.
#include "platform/gdi.h"

namespace platform {
namespace {

constexpr unsigned long INVALID_PRINTER_NAME = 1801;  // ERROR_INVALID_PRINTER_NAME

class NoGdi final : public Gdi {
  public:
    CreatedDc create_dc(const std::string&) override {
        CreatedDc out;
        out.last_error = INVALID_PRINTER_NAME;
        return out;
    }
};

}  // namespace

std::shared_ptr<Gdi> make_gdi() {
    return std::make_shared<NoGdi>();
}

}  // namespace platform

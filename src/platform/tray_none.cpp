// Builds without a tray (other systems, or -DORVANTIS_TRAY=none): the agent runs idle.
#include <stdexcept>

#include "platform/tray.h"

namespace platform {
namespace {

constexpr const char* REASON = "bandeja del sistema no incluida en esta compilación";

class NoTray : public Tray {
  public:
    std::optional<std::string> unavailable_reason() override { return REASON; }
    std::shared_ptr<TrayIcon> create(TrayIconOptions) override { throw std::runtime_error(REASON); }
    bool confirm(const std::string&, const std::string&) override { return true; }
};

}  // namespace

std::shared_ptr<Tray> make_tray() {
    return std::make_shared<NoTray>();
}

}  // namespace platform

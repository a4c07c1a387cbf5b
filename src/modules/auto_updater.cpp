#include "modules/auto_updater.h"

namespace auto_updater {

void check_and_update(const std::string&, const std::string&) {}

}  // namespace auto_updater

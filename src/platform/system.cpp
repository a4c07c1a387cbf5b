// The system name as the routes see it: the running system's, unless a test has set another.
#include <utility>

#include "platform/system.h"

namespace platform {
namespace {

util::SeamSlot<std::optional<std::string>> g_override;

}  // namespace

std::string system_name() {
    if (auto name = g_override.get()) return *name;
    return native_system_name();
}

ScopedSystemNameForTesting::ScopedSystemNameForTesting(std::string name)
    : ScopedSeam(g_override, std::move(name)) {}

}  // namespace platform

#include "config/base_dir.h"

#include <utility>

#include "platform/system.h"

namespace config {
namespace {
util::SeamSlot<std::optional<std::filesystem::path>> g_test_dir;
}  // namespace

std::filesystem::path base_dir() {
    if (auto dir = g_test_dir.get()) return *dir;
    static const std::filesystem::path executable_dir = platform::executable_path().parent_path();
    return executable_dir;
}

ScopedBaseDirForTesting::ScopedBaseDirForTesting(std::filesystem::path dir)
    : ScopedSeam(g_test_dir, std::move(dir)) {}

std::filesystem::path env_path() {
    return base_dir() / ".env";
}

}  // namespace config

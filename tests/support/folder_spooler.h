#pragma once
// A folder that plays the Windows spooler, for tests of the Windows routes on any system.
#include <filesystem>
#include <memory>

#include "platform/spooler.h"

namespace testsupport {

std::shared_ptr<platform::Spooler> make_folder_spooler(const std::filesystem::path& dir);

}  // namespace testsupport

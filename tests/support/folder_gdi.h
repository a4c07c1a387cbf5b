#pragma once
// A folder that plays GDI, for tests of the Windows page output on any system.
#include <filesystem>
#include <memory>

#include "platform/gdi.h"

namespace testsupport {

std::shared_ptr<platform::Gdi> make_folder_gdi(const std::filesystem::path& dir);

}  // namespace testsupport

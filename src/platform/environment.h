#pragma once
// The process environment, in UTF-8 on every platform.
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace platform

#pragma once
// The user's default web browser.

#include <filesystem>
#include <string>

namespace platform {

// Asks the default browser to open `url` and returns at once; whether a browser appeared is
// not known and not reported. Never throws.
void open_browser(const std::string& url);

// Opens a file or folder with the program the desktop has for it (a text viewer for a log,
// the file manager for a folder) and returns at once. Never throws.
void open_with_system(const std::filesystem::path& path);

}  // namespace platform

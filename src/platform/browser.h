#pragma once
// The user's default web browser.

#include <string>

namespace platform {

// Asks the default browser to open `url` and returns at once; whether a browser appeared is
// not known and not reported. Never throws.
void open_browser(const std::string& url);

}  // namespace platform

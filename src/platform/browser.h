#pragma once
// The user's default web browser.

#include <string>

namespace platform {

// Asks the default browser to open `url` and returns at once; whether a browser appeared is
// not known and not reported. Does nothing when ORVANTIS_NO_BROWSER is "1", so that tests
// of the whole agent never open windows. Never throws.
void open_browser(const std::string& url);

}  // namespace platform

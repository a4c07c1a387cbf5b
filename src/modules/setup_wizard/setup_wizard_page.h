#pragma once
// What the setup service shows: the page with its markers replaced, the page that closes the
// window after the done signal, and the rules the browser is given for them.
#include <string>
#include <string_view>

namespace setup_wizard {

// The page template, embedded at build time from setup_page.html.
extern const std::string_view SETUP_HTML;

struct ComputerIdentity {
    std::string host_name;
    std::string os;  // platform name, a blank, the release text: "Linux 6.1.0-18-amd64"
};

// Taken from the platform once per setup run.
ComputerIdentity _computer_identity();

// The template with every marker replaced in one pass (an inserted value is never searched
// for markers): host name and OS HTML-escaped, the API URL as a JavaScript string literal.
std::string _page_text(std::string_view page_template, const ComputerIdentity& identity,
                       const std::string& api_url);

// The reply of GET /setup/done.
extern const char* const DONE_PAGE;

// What GET /setup shows once the setup has ended.
extern const std::string_view CONFIGURED_PAGE;

// Inline script and style only, requests only to this service, never inside a frame.
extern const char* const PAGE_POLICY;

}  // namespace setup_wizard

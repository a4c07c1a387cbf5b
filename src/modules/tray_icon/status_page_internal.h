#pragma once
// The parts of the status page its tests reach beside its interface.
#include <chrono>
#include <string>

namespace status_page {
struct Snapshot;
}

namespace status_page::internal {

// The page's HTML, every outside text escaped; `token` authorises its test prints.
std::string _render(const Snapshot& s, const std::string& token);
std::string _json(const Snapshot& s);
std::string _time_text(std::chrono::system_clock::time_point t);
void _reset();  // tests only

}  // namespace status_page::internal

#pragma once
// The Windows side of print_engine: the spooler its Windows routes print through, and the PDF
// route, which renders each page itself (print_engine_raster.cpp and its outputs).
#include <filesystem>
#include <memory>
#include <string>

namespace platform {
class Spooler;
}

namespace print_engine {

// The spooler of the Windows routes; main sets the system's, tests a fake. Until set, the
// system's (the stand-in on other systems).
void set_spooler(std::shared_ptr<platform::Spooler> spooler);
std::shared_ptr<platform::Spooler> spooler();

// One copy of the PDF file at `path` on `printer_name`, as one print document. Reads the file,
// neither changes nor removes it, and has closed it when it returns or throws.
void _windows_print_pdf(const std::string& printer_name, const std::filesystem::path& path);

}  // namespace print_engine

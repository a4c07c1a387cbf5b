// Page images as files: binary PGM (P5) and 8-bit greyscale PNG.
#pragma once

#include <string>

#include "imaging/image.h"

namespace tools {

// Throw std::runtime_error when the file cannot be written or read.
void write_pgm(const std::string& path, const imaging::Gray8& img);
void write_png(const std::string& path, const imaging::Gray8& img);
imaging::Gray8 read_pgm(const std::string& path);

}  // namespace tools

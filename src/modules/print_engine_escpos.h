// The ESC/POS raster stream of a list of page images: ESC @, one GS v 0 raster bit image per
// page followed by LF, then GS V 65 0 (feed to the cutter and cut).
#pragma once

#include <string>
#include <vector>

#include "imaging/image.h"

namespace print_engine::detail {

// Throws PrintError when a page needs 65536 or more bytes per row or rows: the
// header fields are 16 bits wide.
std::string escpos_stream(const std::vector<imaging::Gray8>& pages);

}  // namespace print_engine::detail

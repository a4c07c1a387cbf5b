// The ESC/POS raster stream of a list of page images: ESC @, one GS v 0 raster bit image per
// page followed by LF, then GS V 65 0 (feed to the cutter and cut).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/page_store.h"

namespace print_engine {

// Throws PrintError when a page needs 65536 or more bytes per row or rows: the
// header fields are 16 bits wide.
std::string escpos_stream(const std::vector<imaging::Gray8>& pages);
std::string escpos_stream(const imaging::PageStore& pages);

// The stream is built whole before the printer opens and written in one call; past this size
// the job fails instead (a 576-dot receipt of over 200 m).
inline constexpr std::size_t MAX_ESCPOS_BYTES = std::size_t{128} << 20;

}  // namespace print_engine

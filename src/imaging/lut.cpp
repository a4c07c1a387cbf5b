#include "imaging/lut.h"

namespace imaging {

void apply_lut(MutView img, const Lut& lut) {
    bool identity = true;
    for (int v = 0; v < 256; ++v) identity &= lut[v] == v;
    if (identity) return;
    for (int y = 0; y < img.height; ++y) {
        std::uint8_t* p = img.row(y);
        for (int x = 0; x < img.width; ++x) p[x] = lut[p[x]];
    }
}

}  // namespace imaging

#include <gtest/gtest.h>

#include <optional>

#include "modules/print_engine/raster/print_engine_raster.h"

namespace {

namespace raster = print_engine::raster;
using raster::DeviceCaps;
using raster::Route;

TEST(Route, DecidedFromTheProbeValuesAfterTheirDefaults) {
    struct Case {
        const char* name;
        std::optional<DeviceCaps> caps;
        Route expected;
    };
    const Case cases[] = {
        {"203 dpi with a printable height: POS",
         DeviceCaps{203, 203, 576, 3000},
         {203, 203, 576, 3000, true}},
        {"204 dpi: GDI", DeviceCaps{204, 204, 1600, 3000}, {204, 204, 1600, 3000, false}},
        {"600 dpi and height 0: POS", DeviceCaps{600, 600, 4960, 0}, {600, 600, 4960, 0, true}},
        {"width 0 becomes 576", DeviceCaps{600, 600, 0, 7016}, {600, 600, 576, 7016, false}},
        {"dpi_x 0 becomes 203: POS", DeviceCaps{0, 600, 4960, 7016}, {203, 600, 4960, 7016, true}},
        {"dpi_y 0 becomes 203", DeviceCaps{300, 0, 2480, 3508}, {300, 203, 2480, 3508, false}},
        {"negative values take the defaults too",
         DeviceCaps{-1, -1, -5, -3},
         {203, 203, 576, -3, true}},
        {"no device context", std::nullopt, {203, 203, 576, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raster::decide_route(c.caps), c.expected);
    }
}

TEST(Route, MarginIsEightPercentOfTheWidthButAtLeast30) {
    const std::pair<int, int> cases[] = {{576, 46}, {384, 30}, {320, 30},
                                         {640, 51}, {0, 30},   {4960, 396}};
    for (auto [width, margin] : cases) EXPECT_EQ(raster::margin_px(width), margin) << width;
}

TEST(Route, ScaleFillsTheWidthOnPosAndFitsThePageOnGdi) {
    const Route pos{203, 203, 576, 0, true};
    const Route gdi{600, 600, 4960, 7016, false};
    struct Case {
        Route route;
        double w, h, scale;
    };
    const Case cases[] = {
        {pos, 226.77, 850.39, 576 * 72 / 226.77},  // height follows, unlimited
        {pos, 0, 100, 1.0},                        // a page without width
        {pos, -5, 100, 1.0},
        {gdi, 595.28, 841.89, 4960 * 72 / 595.28},  // portrait A4: the width ratio is smaller
        {gdi, 841.89, 595.28, 4960 * 72 / 841.89},  // landscape on portrait: fitted by width
        {gdi, 100, 1000, 7016 * 72 / 1000.0},       // tall page: fitted by height
        {gdi, 0, 1000, 1.0},                        // sx = 1.0 is the smaller ratio
        {gdi, 0, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        EXPECT_DOUBLE_EQ(raster::page_scale(c.route, c.w, c.h), c.scale);
    }
}

}  // namespace

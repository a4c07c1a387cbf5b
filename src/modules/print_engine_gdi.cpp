// The GDI page output of the Windows PDF route: one print document, a page per image.
#include <mutex>
#include <string>
#include <utility>

#include "imaging/image.h"
#include "modules/print_engine.h"
#include "modules/print_engine_windows.h"
#include "platform/gdi.h"

namespace print_engine {
namespace {

constexpr const char* GDI_DOCUMENT_NAME = "OrvantisJob";

std::mutex g_gdi_mutex;
std::shared_ptr<platform::Gdi> g_gdi;

// Grey to 24-bit colour: each grey value becomes equal blue, green and red bytes.
platform::Dib24 to_dib(const imaging::Gray8& page) {
    platform::Dib24 dib;
    dib.width = page.width;
    dib.height = page.height;
    if (page.empty()) return dib;
    dib.stride = (static_cast<std::size_t>(page.width) * 3 + 3) & ~std::size_t{3};
    dib.bits.assign(dib.stride * static_cast<std::size_t>(page.height), 0);
    for (int y = 0; y < page.height; ++y) {
        const std::uint8_t* src = page.row(y);
        std::uint8_t* dst = dib.bits.data() + static_cast<std::size_t>(y) * dib.stride;
        for (int x = 0; x < page.width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = src[x];
    }
    return dib;
}

}  // namespace

void set_gdi(std::shared_ptr<platform::Gdi> g) {
    std::lock_guard lock(g_gdi_mutex);
    g_gdi = std::move(g);
}

std::shared_ptr<platform::Gdi> gdi() {
    std::lock_guard lock(g_gdi_mutex);
    if (!g_gdi) g_gdi = platform::make_gdi();
    return g_gdi;
}

void _windows_gdi_images(const std::string& printer_name,
                         const std::vector<imaging::Gray8>& pages) {
    // The device context is deleted when `dc` goes, on every path; a failed page leaves the
    // document unended.
    auto created = gdi()->create_dc(printer_name);
    if (!created.device)
        throw PrintError("CreateDC falló para '" + printer_name + "' (error Windows " +
                         std::to_string(created.last_error) + ")");
    auto& dc = *created.device;

    const auto started = dc.start_doc(GDI_DOCUMENT_NAME);
    if (started.result <= 0)
        throw PrintError("StartDoc falló para '" + printer_name + "' (error Windows " +
                         std::to_string(started.last_error) + ")");

    for (const auto& page : pages) {
        const platform::Dib24 dib = to_dib(page);
        dc.start_page();
        dc.draw(dib);
        dc.end_page();
    }
    dc.end_doc();
}

}  // namespace print_engine

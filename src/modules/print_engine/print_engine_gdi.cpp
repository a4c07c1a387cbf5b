// The GDI page output of the Windows PDF route: one print document, a page per image.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "imaging/image.h"
#include "imaging/pack.h"
#include "imaging/page_store.h"
#include "modules/print_engine/print_engine_windows.h"
#include "modules/print_engine/print_error.h"
#include "platform/gdi.h"

namespace print_engine {
namespace {

constexpr const char* GDI_DOCUMENT_NAME = "OrvantisJob";

// Stored page `index` widened into the buffers' bitmap: each pixel as equal blue, green and red
// bytes, rows padded to four bytes.
void widen_into(const imaging::PageStore& pages, int index, GdiPageBuffers& buffers) {
    platform::Dib24& dib = buffers.dib;
    const int width = pages.width(index), height = pages.height(index);
    // What is known of the bitmap's rows holds for a bitmap of the same shape only.
    if (width != dib.width || height != dib.height) buffers.white_rows.clear();
    dib.width = width;
    dib.height = height;
    if (dib.width <= 0 || dib.height <= 0) {
        dib.stride = 0;
        dib.bits.clear();
        return;
    }
    dib.stride = (static_cast<std::size_t>(dib.width) * 3 + 3) & ~std::size_t{3};
    dib.bits.resize(dib.stride * static_cast<std::size_t>(dib.height));
    imaging::widen_stored_page_bgr24(pages, index, dib.bits.data(), dib.stride,
                                     imaging::widen_threads(), &buffers.white_rows);
}

// The device context is deleted when `dc` goes, on every path. A failed GDI call throws its
// GdiError out of here and leaves the document unended. `draw_page(i, dc)` draws page i.
template <typename DrawPage>
void print_document(const std::string& printer_name, int count, DrawPage draw_page) {
    auto created = gdi()->create_dc(printer_name);
    if (!created.device)
        throw PrintError("CreateDC falló para '" + printer_name + "' (error Windows " +
                         std::to_string(created.last_error) + ")");
    auto& dc = *created.device;

    const auto started = dc.start_doc(GDI_DOCUMENT_NAME);
    if (started.result <= 0)
        throw PrintError("StartDoc falló para '" + printer_name + "' (error Windows " +
                         std::to_string(started.last_error) + ")");

    for (int i = 0; i < count; ++i) draw_page(i, dc);
    dc.end_doc();
}

}  // namespace

void _windows_gdi_images(const std::string& printer_name, const imaging::PageStore& pages,
                         GdiPageBuffers& buffers) {
    // One page at a time is widened to colour: a 600-dpi A4 sheet is some 100 MB of it.
    print_document(printer_name, pages.size(), [&](int i, platform::GdiDevice& dc) {
        widen_into(pages, i, buffers);
        dc.start_page();
        dc.draw(buffers.dib);
        dc.end_page();
    });
}

}  // namespace print_engine

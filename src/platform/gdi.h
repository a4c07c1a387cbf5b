#pragma once
// The Windows graphics device interface, in the agent's terms: a device context on a printer,
// its capabilities, and one print document of bitmap pages. The real GDI lives in gdi_win.cpp;
// other systems get a dummy without printers (gdi_dummy.cpp), and tests fakes of their own.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system_call_error.h"

namespace platform {

// A failed GDI call.
class GdiError : public SystemCallError {
  public:
    using SystemCallError::SystemCallError;
};

// GetDeviceCaps indexes the agent reads.
inline constexpr int GDI_HORZRES = 8;
inline constexpr int GDI_VERTRES = 10;
inline constexpr int GDI_LOGPIXELSX = 88;
inline constexpr int GDI_LOGPIXELSY = 90;

// A 24-bit device-independent bitmap as StretchDIBits takes it: rows from the top, three bytes
// per pixel in blue, green, red order, each row padded to a multiple of 4 bytes (`stride`).
struct Dib24 {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<uint8_t> bits;  // stride × height bytes
};

// What StartDocW answered: its result (0 or less is a failure) and GetLastError right after.
struct StartDocResult {
    int result = 0;
    unsigned long last_error = 0;
};

// A device context on one printer. Destroying it deletes it (DeleteDC), on every path.
class GdiDevice {
  public:
    virtual ~GdiDevice() = default;

    virtual int device_caps(int index) = 0;  // GetDeviceCaps

    // StartDocW with a DOCINFOW of `doc_name`, no output file and no data type.
    virtual StartDocResult start_doc(const std::string& doc_name) = 0;
    // StartPage, EndPage and EndDoc; each throws GdiError when the call fails.
    virtual void start_page() = 0;
    // The whole bitmap at device point (0, 0), one pixel per device pixel, source copy.
    // Throws GdiError when the transfer fails.
    virtual void draw(const Dib24& image) = 0;
    virtual void end_page() = 0;
    virtual void end_doc() = 0;
};

// CreateDCW's outcome: the device context, or none and GetLastError's code.
struct CreatedDc {
    std::unique_ptr<GdiDevice> device;
    unsigned long last_error = 0;
};

class Gdi {
  public:
    virtual ~Gdi() = default;

    // CreateDCW with the driver "WINSPOOL", the printer as the device, no output name and no
    // device mode (the printer's default settings).
    virtual CreatedDc create_dc(const std::string& printer_name) = 0;
};

// The GDI of this system: the real one on Windows, the dummy elsewhere.
std::shared_ptr<Gdi> make_gdi();

// The one GDI of this system that the whole program prints through, made on first use.
inline std::shared_ptr<Gdi> system_gdi() {
    static const std::shared_ptr<Gdi> gdi = make_gdi();
    return gdi;
}

}  // namespace platform

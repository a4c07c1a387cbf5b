#include <windows.h>

#include <limits>
#include <string>

#include "platform/gdi.h"
#include "platform/win_text.h"

namespace platform {
namespace {

class WinDevice final : public GdiDevice {
  public:
    explicit WinDevice(HDC dc) : dc_(dc) {}
    WinDevice(const WinDevice&) = delete;
    WinDevice& operator=(const WinDevice&) = delete;
    ~WinDevice() override { DeleteDC(dc_); }

    int device_caps(int index) override { return GetDeviceCaps(dc_, index); }

    StartDocResult start_doc(const std::string& doc_name) override {
        const std::wstring name = win::widen(doc_name);
        DOCINFOW di{};
        di.cbSize = sizeof(DOCINFOW);
        di.lpszDocName = name.c_str();
        di.lpszOutput = nullptr;
        di.lpszDatatype = nullptr;
        di.fwType = 0;
        StartDocResult out;
        out.result = StartDocW(dc_, &di);
        out.last_error = out.result <= 0 ? GetLastError() : 0;
        return out;
    }

    void start_page() override {
        if (StartPage(dc_) <= 0) fail("StartPage");
    }

    void draw(const Dib24& image) override {
        if (image.stride > static_cast<std::size_t>(std::numeric_limits<LONG>::max()) ||
            image.bits.size() < image.stride * static_cast<std::size_t>(image.height))
            throw GdiError("StretchDIBits", ERROR_INVALID_PARAMETER,
                           win::error_text("StretchDIBits", ERROR_INVALID_PARAMETER));
        BITMAPINFO bmi{};
        bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bmi.bmiHeader.biWidth = image.width;
        bmi.bmiHeader.biHeight = -image.height;  // negative: rows from the top
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 24;
        bmi.bmiHeader.biCompression = BI_RGB;
        const int lines =
            StretchDIBits(dc_, 0, 0, image.width, image.height, 0, 0, image.width, image.height,
                          image.bits.data(), &bmi, DIB_RGB_COLORS, SRCCOPY);
        // A page with no rows copies none and is not a failure.
        if ((lines == 0 && image.height > 0) || lines == static_cast<int>(GDI_ERROR))
            fail("StretchDIBits");
    }

    void end_page() override {
        if (EndPage(dc_) <= 0) fail("EndPage");
    }
    void end_doc() override {
        if (EndDoc(dc_) <= 0) fail("EndDoc");
    }

  private:
    // The error of `call`, which has just failed; some drivers fail without setting a code.
    [[noreturn]] static void fail(const char* call) {
        DWORD code = GetLastError();
        if (code == 0) code = ERROR_GEN_FAILURE;
        throw GdiError(call, code, win::error_text(call, code));
    }

    HDC dc_;
};

class WinGdi final : public Gdi {
  public:
    CreatedDc create_dc(const std::string& printer_name) override {
        const std::wstring device = win::widen(printer_name);
        CreatedDc out;
        HDC dc = CreateDCW(L"WINSPOOL", device.c_str(), nullptr, nullptr);
        if (!dc) {
            out.last_error = GetLastError();
            return out;
        }
        out.device = std::make_unique<WinDevice>(dc);
        return out;
    }
};

}  // namespace

std::shared_ptr<Gdi> make_gdi() {
    return std::make_shared<WinGdi>();
}

}  // namespace platform

#pragma once
// What the Wine tests share: the queues scripts/wine-tests.sh made for them, their capture
// files (reached through Wine's Z: drive, the Unix file system), Windows printers of any name
// that print into those queues, and counts of what the process holds.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wine_test {

// The CUPS queue of a role ("raw", "gdi", "pos", "refusing", "paused", "deleted", "bulk"), under
// the name Wine gives it.
std::string queue(std::string_view role);

// Every CUPS queue, in the order `lpstat -a` lists them when the run began.
std::vector<std::string> cups_queues();

// The file the queue of `role` prints into, as a Windows path.
std::filesystem::path capture_path(std::string_view role);

// Removes the capture file, so that the next document is the only content it can hold.
void clear_capture(std::string_view role);

// The capture file's content once `done` holds for it; what it held at the time-out (nullopt
// when it never appeared) otherwise. CUPS writes the file after the spooler call returned.
std::optional<std::string> wait_for_capture(std::string_view role,
                                            const std::function<bool(const std::string&)>& done,
                                            std::chrono::milliseconds timeout);
std::optional<std::string> wait_for_bytes(std::string_view role, size_t size,
                                          std::chrono::milliseconds timeout);

// The temporary PDF files print_job has left in its folder (there should be none).
std::vector<std::filesystem::path> temporary_pdfs();

// The driver name the spooler reports for a printer (GetPrinterW level 2).
std::string driver_of(const std::wstring& printer);

// A Windows printer named `name` whose documents go to the CUPS queue `target` (Wine's
// "CUPS:" port), removed again when the object goes. Lets the tests use names that CUPS
// itself refuses (non-ASCII letters, blanks, 200 characters).
class WinePrinter {
  public:
    WinePrinter(std::wstring name, const std::string& target);
    ~WinePrinter();
    WinePrinter(const WinePrinter&) = delete;
    WinePrinter& operator=(const WinePrinter&) = delete;

    const std::wstring& wide_name() const { return name_; }
    std::string name() const;  // UTF-8

  private:
    std::wstring name_;
};

// What the process holds that a leak would make grow.
struct Resources {
    long kernel_handles = 0;       // handles of this process in the system's handle table
    long gdi_objects = 0;          // live GDI objects (device contexts, bitmaps, ...)
    uintptr_t printer_handle = 0;  // the value the next OpenPrinter hands out
    friend bool operator==(const Resources&, const Resources&) = default;
};
Resources resources();
std::string describe(const Resources& r);

// The system's text for an error code, as FormatMessageW gives it, without the line break and
// full stop it ends with (empty where the system knows none).
std::string system_message(DWORD code);

// UTF-8 of a wide string, and back.
std::string utf8(std::wstring_view s);
std::wstring wide(std::string_view s);

// Runs a program of the Unix side (Wine starts ELF programs too) and waits for it. Its exit
// code does not come back through Wine.
void run_unix(const std::vector<std::wstring>& argv);

}  // namespace wine_test

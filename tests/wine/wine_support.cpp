#include "wine/wine_support.h"

#include <winspool.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wine_test {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(
            std::string(name) + " no está definida: ejecute las pruebas con scripts/wine-tests.sh");
    return v;
}

// A Unix path as Wine's Z: drive shows it.
fs::path unix_to_windows(const std::string& unix_path) {
    std::wstring w = L"Z:";
    for (wchar_t c : std::filesystem::path(unix_path).wstring()) w += c == L'/' ? L'\\' : c;
    return fs::path(w);
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring widen_utf8(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The system's handle table (NtQuerySystemInformation, SystemHandleInformation): Wine's
// GetProcessHandleCount always reports 0, this one is real.
struct HandleEntry {
    USHORT pid;
    USHORT creator_back_trace_index;
    UCHAR object_type;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

long kernel_handles() {
    static const auto query = reinterpret_cast<NtQuerySystemInformationFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) throw std::runtime_error("NtQuerySystemInformation no disponible");
    constexpr ULONG SYSTEM_HANDLE_INFORMATION = 16;
    constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
    std::vector<char> buf(1 << 20);
    LONG status;
    ULONG needed = 0;
    while ((status = query(SYSTEM_HANDLE_INFORMATION, buf.data(), static_cast<ULONG>(buf.size()),
                           &needed)) == STATUS_INFO_LENGTH_MISMATCH)
        buf.resize(buf.size() * 2);
    if (status != 0) throw std::runtime_error("NtQuerySystemInformation falló");
    const auto* table = reinterpret_cast<const HandleTable*>(buf.data());
    const auto self = static_cast<USHORT>(GetCurrentProcessId());
    long n = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].pid == self) ++n;
    return n;
}

// Wine's GetGuiResources is a stub too. Its GDI handles are a 16-bit index with a generation
// in the upper word, and a handle whose upper word is 0 names whatever object lives at that
// index, so walking the indexes counts the live objects.
long gdi_objects() {
    long n = 0;
    for (uintptr_t i = 1; i <= 0xFFFF; ++i)
        if (GetObjectType(reinterpret_cast<HGDIOBJ>(i)) != 0) ++n;
    return n;
}

// Wine hands out printer handles as the lowest free slot of its table: a printer handle left
// open makes the next one larger.
uintptr_t next_printer_handle() {
    std::wstring name = widen_utf8(queue("raw"));
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, nullptr))
        throw std::runtime_error("OpenPrinterW de la cola de captura falló");
    const auto value = reinterpret_cast<uintptr_t>(h);
    ClosePrinter(h);
    return value;
}

}  // namespace

std::string utf8(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring wide(std::string_view s) {
    return widen_utf8(s);
}

void run_unix(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + a;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        throw std::runtime_error("no se pudo ejecutar " + utf8(argv[0]));
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

std::string queue(std::string_view role) {
    return env("ORVANTIS_WINE_QUEUE_PREFIX") + std::string(role);
}

std::vector<std::string> cups_queues() {
    std::vector<std::string> out;
    std::istringstream in(env("ORVANTIS_WINE_QUEUES"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

fs::path capture_path(std::string_view role) {
    return unix_to_windows(env("ORVANTIS_WINE_CAPTURE_DIR")) / (queue(role) + ".prn");
}

void clear_capture(std::string_view role) {
    std::error_code ec;
    fs::remove(capture_path(role), ec);
    if (ec) throw std::runtime_error("no se pudo borrar " + capture_path(role).string());
}

std::optional<std::string> wait_for_capture(std::string_view role,
                                            const std::function<bool(const std::string&)>& done,
                                            std::chrono::milliseconds timeout) {
    const auto path = capture_path(role);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> content;
    for (;;) {
        content = read_file(path);
        if (content && done(*content)) return content;
        if (std::chrono::steady_clock::now() >= deadline) return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> wait_for_bytes(std::string_view role, size_t size,
                                          std::chrono::milliseconds timeout) {
    return wait_for_capture(
        role, [size](const std::string& c) { return c.size() >= size; }, timeout);
}

std::vector<fs::path> temporary_pdfs() {
    std::vector<fs::path> found;
    const char* local = std::getenv("LOCALAPPDATA");
    std::error_code ec;
    const fs::path dir = fs::path(local ? local : "") / "Orvantis" / "PrintAgent" / "tmp";
    for (const auto& e : fs::directory_iterator(dir, ec)) found.push_back(e.path());
    return found;
}

std::string driver_of(const std::wstring& printer) {
    std::wstring name = printer;
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, nullptr)) return {};
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    std::string driver;
    if (needed && GetPrinterW(h, 2, buf.data(), needed, &needed)) {
        const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
        if (info->pDriverName) driver = utf8(info->pDriverName);
    }
    ClosePrinter(h);
    return driver;
}

WinePrinter::WinePrinter(std::wstring name, const std::string& target) : name_(std::move(name)) {
    const std::wstring wtarget = widen_utf8(target);
    std::wstring port = L"CUPS:" + wtarget;
    std::wstring driver = widen_utf8(driver_of(wtarget));
    std::wstring processor = L"WinPrint", datatype = L"RAW";
    PRINTER_INFO_2W info{};
    info.pPrinterName = name_.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pPrintProcessor = processor.data();
    info.pDatatype = datatype.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    if (!h)
        throw std::runtime_error("AddPrinterW falló (error Windows " +
                                 std::to_string(GetLastError()) + ") para '" + utf8(name_) + "'");
    ClosePrinter(h);
}

WinePrinter::~WinePrinter() {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = nullptr;
    if (OpenPrinterW(name_.data(), &h, &defaults)) {
        DeletePrinter(h);
        ClosePrinter(h);
    }
}

std::string WinePrinter::name() const {
    return utf8(name_);
}

Resources resources() {
    return {kernel_handles(), gdi_objects(), next_printer_handle()};
}

std::string describe(const Resources& r) {
    return "handles del núcleo=" + std::to_string(r.kernel_handles) +
           ", objetos GDI=" + std::to_string(r.gdi_objects) +
           ", siguiente handle de impresora=" + std::to_string(r.printer_handle);
}

std::string system_message(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = len ? utf8(std::wstring_view(buf, len)) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace wine_test

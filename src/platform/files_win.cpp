#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/win_text.h"

namespace platform {
namespace {

std::wstring random_part() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const wchar_t alphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring s;
    for (int i = 0; i < 12; ++i) s += alphabet[rng() % (sizeof alphabet / sizeof(wchar_t) - 1)];
    return s;
}

// The current user's SID as text ("S-1-5-21-..."), or empty when it cannot be read.
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::wstring result;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
            result = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return result;
}

// Protected DACL: full access for the current user and for SYSTEM, nobody else.
struct OwnerOnlySecurity {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    OwnerOnlySecurity() {
        const std::wstring sid = current_user_sid();
        const std::wstring sddl =
            L"D:P(A;;FA;;;" + (sid.empty() ? std::wstring(L"OW") : sid) + L")(A;;FA;;;SY)";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                 nullptr))
            sa.lpSecurityDescriptor = sd;
    }
    ~OwnerOnlySecurity() {
        if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
    }
};

[[noreturn]] void fail(const char* call, const std::filesystem::path& p) {
    throw std::runtime_error(win::error_text(call, GetLastError()) + " ('" +
                             win::narrow(p.wstring()) + "')");
}

}  // namespace

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& dir, const std::string& prefix,
                                    const std::string& suffix) {
    OwnerOnlySecurity security;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / (win::widen(prefix) + random_part() + win::widen(suffix));
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, &security.sa, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return ExclusiveFile(p, reinterpret_cast<intptr_t>(h));
        if (GetLastError() != ERROR_FILE_EXISTS) fail("CreateFileW", p);
    }
    throw std::runtime_error("No se pudo crear un archivo nuevo en '" + win::narrow(dir.wstring()) +
                             "'");
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

ExclusiveFile::~ExclusiveFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void ExclusiveFile::write(std::string_view data) {
    if (handle_ == -1) throw std::runtime_error("Archivo ya cerrado");
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr))
            fail("WriteFile", path_);
        data.remove_prefix(written);
    }
}

void ExclusiveFile::close() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    handle_ = -1;
    FlushFileBuffers(h);
    if (!CloseHandle(h)) fail("CloseHandle", path_);
}

void write_file_owner_only(const std::filesystem::path& path, std::string_view data) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = L".";
    auto tmp =
        ExclusiveFile::create(dir, "." + win::narrow(path.filename().wstring()) + ".", ".tmp");
    try {
        tmp.write(data);
        tmp.close();
        if (!MoveFileExW(tmp.path().c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            fail("MoveFileExW", path);
    } catch (...) {
        DeleteFileW(tmp.path().c_str());
        throw;
    }
}

std::filesystem::path temp_directory() {
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

void add_owner_execute(const std::filesystem::path&) {
    // Windows has no execute bit: any file may be started.
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) fail("MoveFileExW", to);
}

std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), win::widen(mode).c_str());
}

}  // namespace platform

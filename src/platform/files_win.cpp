/*
 * Creates, holds, writes, reads and replaces files and folders through Win32 calls, with rights
 * limited to the current user and SYSTEM where a caller needs that. New names come from a random
 * part combined with a create call that refuses an existing name, so a clash leads to another try,
 * up to 100 times. The file classes keep a raw handle as an integer, with -1 for none, and give it
 * up when moved from, so one object closes it. Failed system calls mostly end in one helper that
 * turns the thread's last error into an exception carrying the path.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/win_owned.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Builds 12 characters from a to z and 0 to 9. Each thread has its own generator, so no lock is
// needed. Uniqueness is not promised here: callers rely on the create call failing when the name
// exists.
std::wstring random_part() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const wchar_t alphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring s;
    // The array holds 37 elements counting the terminating null, so the modulus is 36 and the null
    // is never picked.
    for (int i = 0; i < 12; ++i) s += alphabet[rng() % (sizeof alphabet / sizeof(wchar_t) - 1)];
    return s;
}

// The current user's SID as text ("S-1-5-21-..."), or empty when it cannot be read.
std::wstring current_user_sid() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return {};
    const win::UniqueHandle token(opened);
    DWORD size = 0;
    // With no buffer this call fails but stores the needed byte count in size. If it could not
    // even do that, size stays 0 and the function returns empty below.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (!size || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
    wchar_t* converted = nullptr;
    // The SID pointer points into buf, so buf has to stay alive until the conversion is done.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &converted))
        return {};
    const win::LocalPtr<wchar_t> text(converted);
    return text.get();
}

// Protected DACL: full access for the current user and for SYSTEM, nobody else.
struct OwnerOnlySecurity {
    // FALSE keeps child processes from inheriting handles created with these attributes.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // Builds the descriptor from SDDL text. For a SID of S-1-5-21-7 the text is
    // D:P(A;;FA;;;S-1-5-21-7)(A;;FA;;;SY), where P blocks entries inherited from the parent
    // folder. When the SID cannot be read, OW (owner rights) stands in for it, so the owner of the
    // new object gets the access.
    OwnerOnlySecurity() {
        const std::wstring sid = current_user_sid();
        const std::wstring sddl =
            L"D:P(A;;FA;;;" + (sid.empty() ? std::wstring(L"OW") : sid) + L")(A;;FA;;;SY)";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                 nullptr))
            sa.lpSecurityDescriptor = sd;
    }
    // The conversion call allocates the descriptor and leaves freeing it with LocalFree to the
    // caller. The object must therefore outlive each create call that is given its sa, and must
    // not be copied, or the descriptor would be freed twice.
    ~OwnerOnlySecurity() {
        if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
    }
};

// Reads the last error itself, so call it straight after the failed call; another system call in
// between could replace the code.
[[noreturn]] void fail(const char* call, const std::filesystem::path& p) {
    throw std::runtime_error(win::error_text(call, GetLastError()) + " ('" +
                             win::narrow(p.wstring()) + "')");
}

}  // namespace

// Share mode 0 means nobody else can open the file until this handle is closed. CREATE_NEW never
// opens an existing file, so the caller knows the file is its own.
ExclusiveFile ExclusiveFile::create(const std::filesystem::path& dir, const std::string& prefix,
                                    const std::string& suffix, FileAccess access) {
    OwnerOnlySecurity security;
    // Default permissions: the rights the folder hands down.
    SECURITY_ATTRIBUTES* sa = access == FileAccess::owner_only ? &security.sa : nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / (win::widen(prefix) + random_part() + win::widen(suffix));
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h != INVALID_HANDLE_VALUE) return ExclusiveFile(p, reinterpret_cast<intptr_t>(h));
        // Only a name clash is worth another random name. Other errors, such as a missing folder,
        // would repeat, so they are thrown at once.
        if (GetLastError() != ERROR_FILE_EXISTS) fail("CreateFileW", p);
    }
    throw std::runtime_error("No se pudo crear un archivo nuevo en '" + win::narrow(dir.wstring()) +
                             "'");
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    // INVALID_HANDLE_VALUE is -1 as an integer, so the same value marks an object that owns
    // nothing and its destructor skips the close.
    other.handle_ = -1;
}

ExclusiveFile::~ExclusiveFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void ExclusiveFile::write(std::string_view data) {
    if (handle_ == -1) throw std::runtime_error("Archivo ya cerrado");
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5
        // GiB becomes 1, 1 and 0.5 GiB when each write completes in full.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr))
            fail("WriteFile", path_);
        // Advances by what was really written, so a short write resumes at the right byte.
        data.remove_prefix(written);
    }
}

// Closing twice is harmless. Unlike the destructor, this reports a failed close, so call it when
// the result matters.
void ExclusiveFile::close() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before the handle is closed, so that the destructor does not close it again if fail
    // throws below.
    handle_ = -1;
    FlushFileBuffers(h);
    if (!CloseHandle(h)) fail("CloseHandle", path_);
}

// Unlike ExclusiveFile, the file is readable as well as writable and always gets the owner-only
// rights. Nobody else can open it while it exists, as the share mode is 0.
ScratchFile ScratchFile::create(const std::filesystem::path& dir) {
    OwnerOnlySecurity security;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / (L"scratch-" + random_part() + L".tmp");
        // Deleted by the system when the handle closes, also when the process dies.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &security.sa, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) return ScratchFile(p, reinterpret_cast<intptr_t>(h));
        if (GetLastError() != ERROR_FILE_EXISTS) fail("CreateFileW", p);
    }
    throw std::runtime_error("No se pudo crear un archivo temporal en '" +
                             win::narrow(dir.wstring()) + "'");
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), size_(other.size_) {
    other.handle_ = -1;
}

ScratchFile::~ScratchFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {
// Splits a 64-bit position into the two halves Win32 expects: 0x100000005 gives Offset 5 and
// OffsetHigh 1. The scratch handle is not opened for overlapped I/O, so calls still block and the
// structure only supplies the position.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}
}  // namespace

// Writes at the tracked end and returns where the data starts, which is the offset to pass to read
// later. With size_ at 100, appending 20 bytes returns 100 and leaves size_ at 120. Empty data
// returns the current end and writes nothing.
std::uint64_t ScratchFile::append(std::string_view data) {
    const std::uint64_t start = size_;
    std::uint64_t at = start;
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        OVERLAPPED o = at_offset(at);
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, &o))
            fail("WriteFile", path_);
        data.remove_prefix(written);
        at += written;
    }
    // Updated only after all pieces are written. If one throws, size_ keeps its old value and the
    // next append overwrites the partial data.
    size_ = at;
    return start;
}

// Fills exactly size bytes or throws, in which case out may be partly filled. The position comes
// from the offset, not the file pointer, so reads and appends can be mixed in any order.
void ScratchFile::read(std::uint64_t offset, void* out, std::size_t size) const {
    auto* dst = static_cast<char*>(out);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD got = 0;
        OVERLAPPED o = at_offset(offset);
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), dst, chunk, &got, &o))
            fail("ReadFile", path_);
        // Zero bytes would leave size unchanged and the loop would never end. A successful call
        // sets no error code, so end of file is set by hand for fail to report.
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            fail("ReadFile", path_);
        }
        dst += got;
        size -= got;
        offset += got;
    }
}

// Writes a temporary file beside the target and then renames it over the target, so a reader of
// path does not see half-written data. For report.txt the temporary name is .report.txt. followed
// by the random part and .tmp. Using the same folder keeps the rename on one volume.
void write_file_owner_only(const std::filesystem::path& path, std::string_view data) {
    auto dir = path.parent_path();
    // A bare file name has no parent path, so the current folder is used.
    if (dir.empty()) dir = L".";
    auto tmp =
        ExclusiveFile::create(dir, "." + win::narrow(path.filename().wstring()) + ".", ".tmp");
    try {
        tmp.write(data);
        // The handle shares nothing, so the rename would be refused while it is open.
        tmp.close();
        if (!MoveFileExW(tmp.path().c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            fail("MoveFileExW", path);
    } catch (...) {
        DeleteFileW(tmp.path().c_str());
        throw;
    }
}

// A missing file is a normal outcome and gives a default result; folders, links and devices give
// FoundFile::other. Backup semantics let a folder be opened at all, so that it reaches the
// attribute check instead of failing here. The checks use the open handle, so they describe the
// very object that is read.
RegularFileContent read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened itself, not followed.
    const HANDLE opened = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        // Puts the saved code back because fail reads the last error again.
        SetLastError(error);
        fail("CreateFileW", path);
    }
    const win::UniqueHandle file(opened);
    BY_HANDLE_FILE_INFORMATION info{};
    // Comes first because pipes and devices may not support the file information call below.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return {FoundFile::other, {}};
    if (!GetFileInformationByHandle(file.get(), &info)) fail("GetFileInformationByHandle", path);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return {FoundFile::other, {}};
    RegularFileContent out{FoundFile::regular, {}};
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) fail("ReadFile", path);
        if (n == 0) return out;
        // Others may write to the file meanwhile, so the limit counts bytes read rather than a
        // size taken earlier. With max_bytes 10, a file of 10 bytes is returned and one of 11
        // throws before the excess is stored.
        if (out.data.size() + n > max_bytes)
            throw std::runtime_error("'" + win::narrow(path.wstring()) + "' supera " +
                                     std::to_string(max_bytes) + " bytes");
        out.data.append(buf, n);
    }
}

std::filesystem::path temp_directory() {
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
    // On success n counts the characters without the terminating null.
    return std::filesystem::path(std::wstring(buf, n));
}

std::filesystem::path user_temp_directory() {
    return temp_directory();  // under the user's own profile
}

// The folders the agent uses on Windows lie in the user's profile, whose rights keep other
// users out; what is checked is that the folder is a real one.
void check_safe_directory(const std::filesystem::path& dir) {
    // For a link these are the attributes of the link itself, not of its target, which is why the
    // reparse bit can reveal it.
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail("GetFileAttributesW", dir);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        throw std::runtime_error("Carpeta no segura '" + win::narrow(dir.wstring()) +
                                 "': no es una carpeta");
}

void check_private_directory(const std::filesystem::path& dir) {
    check_safe_directory(dir);
}

void make_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a level made at the same instant is fine
    // The error code above is ignored because this check decides: an existing folder passes, and a
    // folder that could not be made throws here.
    check_safe_directory(dir);
}

// Windows has no file-size signal: a write past a quota already fails with an error.
void fail_writes_past_size_limit() {}

namespace {

// A folder opened as itself (a junction or link is not followed), shared for everything but
// deletion: while it is held nobody can rename or replace it.
HANDLE open_folder_held(const std::filesystem::path& p, bool first_private) {
    // Opening a folder needs backup semantics, and the reparse flag makes a link show its own
    // attributes below.
    HANDLE h = CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("CreateFileW", p);
    // Owns the handle during the checks, so that a throw closes it; release at the end passes
    // ownership to the caller.
    win::UniqueHandle held(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) fail("GetFileInformationByHandle", p);
    const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const std::string shown = win::narrow(p.wstring());
    // The flag only changes the exception type: links and non-folders are refused either way.
    // FolderTaken lets a caller tell an occupied first level from other failures, so this test
    // must precede the general ones.
    if ((link || !folder) && first_private)
        throw FolderTaken("Carpeta ocupada '" + shown + "': no es una carpeta de este usuario");
    if (link)
        throw std::runtime_error("Carpeta no segura '" + shown + "': es un punto de reanálisis");
    if (!folder) throw std::runtime_error("Carpeta no segura '" + shown + "': no es una carpeta");
    return held.release();
}

}  // namespace

// The base folder must already exist; each level below it is created if needed. For levels x and
// y, base is held while x is made and opened, then x is held while y is made and opened, and y
// stays held with the file. With no levels, the base itself stays held.
HeldFile HeldFile::create(const std::filesystem::path& base, const std::vector<std::string>& levels,
                          const std::string& prefix, const std::string& suffix) {
    win::UniqueHandle folder(open_folder_held(base, false));
    std::filesystem::path dir = base;
    OwnerOnlySecurity security;
    for (size_t i = 0; i < levels.size(); ++i) {
        dir /= win::widen(levels[i]);
        // An existing entry is accepted at this point because open_folder_held then refuses it if
        // it is a link or not a folder.
        if (!CreateDirectoryW(dir.c_str(), &security.sa) && GetLastError() != ERROR_ALREADY_EXISTS)
            fail("CreateDirectoryW", dir);
        // The next level is held before the one above it is let go.
        win::UniqueHandle next(open_folder_held(dir, i == 0));
        folder = std::move(next);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / (win::widen(prefix) + random_part() + win::widen(suffix));
        // Readers may open it to read; nobody may change, rename or delete it while it is held.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                               &security.sa, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // The folder is released only once the file exists. On the error paths the local owner
        // still closes it.
        if (h != INVALID_HANDLE_VALUE)
            return HeldFile(p, reinterpret_cast<intptr_t>(folder.release()),
                            reinterpret_cast<intptr_t>(h));
        if (GetLastError() != ERROR_FILE_EXISTS) fail("CreateFileW", p);
    }
    throw std::runtime_error("No se pudo crear un archivo nuevo en '" + win::narrow(dir.wstring()) +
                             "'");
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), folder_(other.folder_), file_(other.file_) {
    other.folder_ = -1;
    other.file_ = -1;
}

// The order matters: the file handle does not share deletion, so it must be closed before the
// delete, and the folder stays held until the delete is done. A moved-from object has both handles
// at -1 and deletes nothing.
HeldFile::~HeldFile() {
    if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
    // While the folder is held its name still leads to it.
    if (folder_ != -1) {
        DeleteFileW(path_.c_str());
        CloseHandle(reinterpret_cast<HANDLE>(folder_));
    }
}

std::string HeldFile::name() const {
    return win::narrow(path_.filename().wstring());
}

// Writes from the current file pointer, so successive calls follow one another, while a call after
// rewind overwrites from the first byte.
void HeldFile::write(std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file_), data.data(), chunk, &written, nullptr))
            fail("WriteFile", path_);
        data.remove_prefix(written);
    }
}

void HeldFile::rewind() {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file_), start, nullptr, FILE_BEGIN))
        fail("SetFilePointerEx", path_);
}

// The parent must exist, since CreateDirectoryW makes one level only. A clash is reported here as
// ERROR_ALREADY_EXISTS, not the ERROR_FILE_EXISTS that CreateFileW gives.
std::filesystem::path make_fresh_private_directory(const std::filesystem::path& parent,
                                                   const std::string& prefix) {
    OwnerOnlySecurity security;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = parent / (win::widen(prefix) + random_part());
        if (CreateDirectoryW(p.c_str(), &security.sa)) return p;  // never an existing one
        if (GetLastError() != ERROR_ALREADY_EXISTS) fail("CreateDirectoryW", p);
    }
    throw std::runtime_error("No se pudo crear una carpeta nueva en '" +
                             win::narrow(parent.wstring()) + "'");
}

void add_owner_execute(const std::filesystem::path&) {
    // Windows has no execute bit: any file may be started.
}

// Without the copy flag, a move to another volume fails instead of turning into a copy. The error
// names the target path.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) fail("MoveFileExW", to);
}

// Returns null on failure instead of throwing, so the caller must check the result, and must also
// fclose the stream.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), win::widen(mode).c_str());
}

}  // namespace platform

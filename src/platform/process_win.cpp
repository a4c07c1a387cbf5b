#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/process.h"
#include "platform/process_common.h"
#include "platform/win_owned.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// A kernel handle closed when it goes out of scope.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

[[noreturn]] void fail(const char* call) {
    throw std::runtime_error(win::error_text(call, GetLastError()));
}

// Our environment without the agent's secrets and with `changes`, as CreateProcessW's block.
std::wstring child_environment(const EnvironmentChanges& changes = {}) {
    std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> env(GetEnvironmentStringsW(),
                                                                     FreeEnvironmentStringsW);
    if (!env) fail("GetEnvironmentStringsW");
    std::wstring block;
    for (const wchar_t* e = env.get(); *e; e += wcslen(e) + 1) {
        const std::wstring_view entry(e);
        const std::wstring name(entry.substr(0, entry.find(L'=', 1)));  // "=C:" names exist
        bool secret = false;
        for (const auto s : SECRET_VARIABLES)
            secret = secret || CompareStringOrdinal(name.c_str(), -1, win::widen(s).c_str(), -1,
                                                    TRUE) == CSTR_EQUAL;
        for (const auto& [n, v] : changes)
            secret = secret || CompareStringOrdinal(name.c_str(), -1, win::widen(n).c_str(), -1,
                                                    TRUE) == CSTR_EQUAL;
        if (secret) continue;
        block.append(entry);
        block.push_back(L'\0');
    }
    for (const auto& [n, v] : changes) {
        block.append(win::widen(n + "=" + v));
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds a
// blank, a tab or a quote (or is empty), backslashes doubled only before a quote.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring command_line(const std::vector<std::string>& argv, size_t first = 0) {
    std::wstring line;
    for (size_t i = first; i < argv.size(); ++i) {
        if (i > first) line += L' ';
        line += quote_argument(win::widen(argv[i]));
    }
    return line;
}

bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_BAD_PATHNAME || code == ERROR_INVALID_NAME;
}

[[noreturn]] void fail_create(const std::string& program, DWORD code) {
    if (is_not_found(code)) throw program_not_found(program);
    throw std::runtime_error(win::error_text("CreateProcessW", code) + " (" + program + ")");
}

// A thread of our own (not std::thread), so that a read or write stuck on a pipe that some
// descendant of the program still holds can be cancelled with CancelSynchronousIo.
class IoThread {
  public:
    template <typename F>
    explicit IoThread(F body) : body_(std::make_unique<std::function<void()>>(std::move(body))) {
        thread_ = Handle(CreateThread(nullptr, 0, &IoThread::entry, body_.get(), 0, nullptr));
        if (!thread_) fail("CreateThread");
    }
    ~IoThread() { cancel_and_join(); }
    bool wait(DWORD ms) { return WaitForSingleObject(thread_.get(), ms) == WAIT_OBJECT_0; }
    void cancel_and_join() {
        if (!thread_) return;
        while (!wait(50)) CancelSynchronousIo(thread_.get());
        thread_.reset();
    }

  private:
    static DWORD WINAPI entry(void* p) {
        try {
            (*static_cast<std::function<void()>*>(p))();
        } catch (...) {
        }
        return 0;
    }
    std::unique_ptr<std::function<void()>> body_;
    Handle thread_;
};

void read_all(HANDLE h, std::string& sink) {
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return;
        sink.append(buf, n);
    }
}

void write_all(HANDLE h, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 16));
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return;  // the program closed it
        done += n;
    }
}

// An inheritable pipe end for the child and a private end for us.
struct ChildPipe {
    Handle ours, theirs;
};

ChildPipe make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) fail("CreatePipe");
    Handle read(r), write(w);
    ChildPipe p;
    p.ours = child_reads ? std::move(write) : std::move(read);
    p.theirs = child_reads ? std::move(read) : std::move(write);
    if (!SetHandleInformation(p.ours.get(), HANDLE_FLAG_INHERIT, 0)) fail("SetHandleInformation");
    return p;
}

// The child inherits exactly these handles, whatever else is inheritable in this process.
class HandleList {
  public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
            fail("InitializeProcThreadAttributeList");
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            fail("UpdateProcThreadAttribute");
        }
    }
    ~HandleList() { DeleteProcThreadAttributeList(list_); }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::string base64(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::wstring powershell_quoted(const std::wstring& s) {
    std::wstring out = L"'";
    for (wchar_t c : s) {
        out += c;
        if (c == L'\'') out += L'\'';
    }
    return out + L"'";
}

// The delay of spawn_detached is measured by a hidden PowerShell that outlives us, sleeps,
// then starts the program with our own exactly quoted command line. The script travels as
// -EncodedCommand, so no quoting of the script itself can go wrong.
std::wstring delayed_command_line(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds delay) {
    std::wstring script = L"Start-Sleep -Milliseconds " + std::to_wstring(delay.count()) +
                          L"\n$i = New-Object System.Diagnostics.ProcessStartInfo\n"
                          L"$i.FileName = " +
                          powershell_quoted(win::widen(argv[0])) + L"\n$i.Arguments = " +
                          powershell_quoted(command_line(argv, 1)) +
                          L"\n$i.UseShellExecute = $false\n$i.CreateNoWindow = $true\n"
                          L"[void][System.Diagnostics.Process]::Start($i)\n";
    const std::string utf16le(reinterpret_cast<const char*>(script.data()),
                              script.size() * sizeof(wchar_t));
    wchar_t system_dir[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    std::wstring powershell =
        (n > 0 && n < MAX_PATH) ? std::wstring(system_dir, n) : L"C:\\Windows\\System32";
    powershell += L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    return quote_argument(powershell) +
           L" -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden "
           L"-EncodedCommand " +
           win::widen(base64(utf16le));
}

std::vector<std::string> g_arguments;

}  // namespace

namespace {

struct Started {
    Handle job, process, thread;
};

// Starts argv suspended with the given standard handles, in a job of its own: the program and
// whatever it starts live in that job, so a time-out ends all of them.
Started start_suspended(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
                        const EnvironmentChanges& changes) {
    HandleList inherit({in, out, err});

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = inherit.get();

    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) fail("CreateJobObjectW");

    std::wstring cmd = command_line(argv);
    std::wstring env = child_environment(changes);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                        env.data(), nullptr, &si.StartupInfo, &pi))
        fail_create(argv[0], GetLastError());
    return {std::move(job), Handle(pi.hProcess), Handle(pi.hThread)};
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout, const EnvironmentChanges& changes) {
    require_program(argv);
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    ChildPipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);
    Started started =
        start_suspended(argv, in.theirs.get(), out.theirs.get(), err.theirs.get(), changes);
    Handle job = std::move(started.job), process = std::move(started.process),
           thread = std::move(started.thread);
    AssignProcessToJobObject(job.get(), process.get());  // may fail inside a foreign job: fine
    // Whatever goes wrong from here on, the program does not outlive this call.
    struct EndOnUnwind {
        HANDLE job, process;
        bool armed = true;
        void end() {
            if (!armed) return;
            armed = false;
            TerminateJobObject(job, 1);
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
        ~EndOnUnwind() { end(); }
    } end_on_unwind{job.get(), process.get()};
    ResumeThread(thread.get());
    thread.reset();
    in.theirs.reset();
    out.theirs.reset();
    err.theirs.reset();

    RunResult result;
    std::unique_ptr<IoThread> writer;
    if (input.empty()) {
        in.ours.reset();
    } else {
        writer = std::make_unique<IoThread>([&] {
            write_all(in.ours.get(), input);
            in.ours.reset();
        });
    }
    IoThread out_reader([&] { read_all(out.ours.get(), result.out); });
    IoThread err_reader([&] { read_all(err.ours.get(), result.err); });

    auto ms_left = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<DWORD>(std::max<long long>(left.count(), 0));
    };
    if (WaitForSingleObject(process.get(), ms_left()) != WAIT_OBJECT_0) {
        end_on_unwind.end();
        throw program_timed_out(argv[0], timeout);
    }
    end_on_unwind.armed = false;
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    result.exit_code = static_cast<int>(code);
    // The outputs end when the last holder of the pipes ends; a descendant that keeps them
    // open is not waited for beyond the allowance, but what the program itself wrote before
    // it ended is always read (a second at least).
    const DWORD drain_ms = std::max<DWORD>(ms_left(), 1000);
    out_reader.wait(drain_ms);
    err_reader.wait(drain_ms);
    out_reader.cancel_and_join();
    err_reader.cancel_and_join();
    if (writer) writer->cancel_and_join();
    return result;
}

RunResult run(const std::vector<std::string>& argv, HeldFile& input,
              std::chrono::milliseconds timeout) {
    // Read through the held handle, never by name; the program gets the bytes on a pipe.
    input.rewind();
    std::string data;
    read_all(reinterpret_cast<HANDLE>(input.handle()), data);
    return run(argv, data, timeout);
}

void spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds delay) {
    require_program(argv);
    std::wstring cmd = delay.count() > 0 ? delayed_command_line(argv, delay) : command_line(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CREATE_NO_WINDOW gives a console program a hidden console of its own (DETACHED_PROCESS
    // would cancel it); the new process group keeps our Ctrl+C away from it. Breaking away
    // from our job, where the job allows it, keeps it alive when a launcher ends our job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    std::wstring env = child_environment();
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, env.data(), nullptr, &si, &pi);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
        ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, env.data(),
                            nullptr, &si, &pi);
    if (!ok) fail_create(delay.count() > 0 ? std::string("powershell") : argv[0], GetLastError());
    const win::UniqueHandle thread(pi.hThread), process(pi.hProcess);
}

void replace_process_image(const std::filesystem::path& path, const std::vector<std::string>&) {
    // Windows cannot run another image in the same process; its update starts an installer.
    throw std::runtime_error("No se puede reemplazar el programa en ejecución en Windows (" +
                             win::narrow(path.wstring()) + ")");
}

long current_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool process_running(long pid) {
    if (pid <= 0) return false;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to see
    DWORD code = 0;
    return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

const std::vector<std::string>& process_arguments() {
    return g_arguments;
}

void set_process_arguments(std::vector<std::string> argv) {
    // main's argv is in the ANSI code page; the same arguments in UTF-8 come from the wide
    // command line.
    int count = 0;
    const win::LocalPtr<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (wide && count == static_cast<int>(argv.size())) {
        for (int i = 0; i < count; ++i) argv[static_cast<size_t>(i)] = win::narrow(wide.get()[i]);
    }
    g_arguments = std::move(argv);
}

}  // namespace platform

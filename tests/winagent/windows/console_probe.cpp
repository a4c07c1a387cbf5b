// Runs a program in a console of its own, as a till computer's console window holds the agent,
// and records what that console's screen shows.
//
//   console_probe.exe SCREEN_FILE ACTION WAIT_TEXT PROGRAM [ARG...]
//
// SCREEN_FILE receives the screen's text (UTF-8, a line per row), rewritten as it changes.
// ACTION, once the screen shows WAIT_TEXT:
//   wait     nothing; the program ends by itself
//   ctrl-c   sends Ctrl+C to the console, as the user typing it does
//   close    closes the console's window, as the user does with its close button
// Exits with the program's exit code; 90 when WAIT_TEXT never came, 91 when the program did not
// end in time, 92 when the console or the program could not be made, 93 when the close event
// could not be delivered. The console has the
// system's OEM code page, as a new console window does.
#include <windows.h>

#include <chrono>
#include <string>

namespace {

std::string utf8(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
        } else if (c == L'"') {
            out.append(slashes * 2 + 1, L'\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// Rows 0 to the cursor's, trailing blanks cut.
std::string screen_text(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out, &info)) return {};
    std::string text;
    std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        DWORD n = 0;
        ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), {0, y}, &n);
        std::wstring_view line(row.data(), n);
        while (!line.empty() && line.back() == L' ') line.remove_suffix(1);
        text += utf8(line) + "\n";
    }
    return text;
}

void save(const std::wstring& path, const std::string& text) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

BOOL WINAPI keep_running(DWORD) {
    return TRUE;
}  // the probe outlives the program's stop

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) return 2;
    const std::wstring screen_path = argv[1];
    const std::wstring action = argv[2];
    const std::string wait_text = utf8(argv[3]);
    std::wstring command;
    for (int i = 4; i < argc; ++i) command += (i > 4 ? L" " : L"") + quoted(argv[i]);

    FreeConsole();
    if (!AllocConsole()) return 92;
    SetConsoleCtrlHandler(keep_running, TRUE);
    HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 92;
    // The program gets the console's handles, not the files or pipes this probe was given.
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 92;
    CloseHandle(pi.hThread);

    std::string shown;
    const auto refresh = [&] {
        std::string now = screen_text(out);
        if (now != shown) {
            shown = std::move(now);
            save(screen_path, shown);
        }
    };
    int code = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool found = false;
    for (;;) {
        refresh();
        found = shown.find(wait_text) != std::string::npos;
        if (found || std::chrono::steady_clock::now() > until ||
            WaitForSingleObject(pi.hProcess, 100) != WAIT_TIMEOUT)
            break;
    }
    if (!found) {
        code = 90;
    } else if (action == L"ctrl-c") {
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    } else if (action == L"close") {
        // What Windows does when the window closes: CTRL_CLOSE_EVENT on a new thread of every
        // attached process (kernelbase's CtrlRoutine, at the same address in every process),
        // then, after at most 5 s, the end. Wine's console ends the programs at once without
        // the event, so the probe delivers it as Windows would before closing the window.
        const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
        HANDLE thread =
            routine ? CreateRemoteThread(pi.hProcess, nullptr, 0, routine,
                                         reinterpret_cast<void*>(CTRL_CLOSE_EVENT), 0, nullptr)
                    : nullptr;
        if (!thread) {
            code = 93;
        } else {
            CloseHandle(thread);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        const HWND window = GetConsoleWindow();
        FreeConsole();  // the probe itself stays, to tell how the program ended
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    for (int i = 0; i < 300 && WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT; ++i)
        if (action != L"close") refresh();
    if (action != L"close") refresh();
    if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        if (code == 0) code = 91;
    } else if (code == 0) {
        DWORD exit_code = 0;
        GetExitCodeProcess(pi.hProcess, &exit_code);
        code = static_cast<int>(exit_code);
    }
    CloseHandle(pi.hProcess);
    return code;
}

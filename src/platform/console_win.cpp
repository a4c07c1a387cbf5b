#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/win_text.h"

namespace platform {
namespace {

std::function<void()>* g_on_interrupt = nullptr;

BOOL WINAPI console_handler(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (g_on_interrupt) (*g_on_interrupt)();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void write_text(Stream stream, std::string_view utf8) {
    std::FILE* f = stream == Stream::out ? stdout : stderr;
    HANDLE h = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !h || !GetConsoleMode(h, &mode)) {
        std::fwrite(utf8.data(), 1, utf8.size(), f);
        std::fflush(f);
        return;
    }
    // A console: past the C runtime, which would translate the bytes through its locale.
    std::fflush(f);
    const std::wstring text = win::widen(utf8);
    for (size_t done = 0; done < text.size();) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size() - done, 8192));
        if (!WriteConsoleW(h, text.data() + done, n, &written, nullptr) || written == 0) return;
        done += written;
    }
}

void prepare_console() {
    // Without a console (the packaged GUI program, output redirected) this changes nothing.
    SetConsoleOutputCP(CP_UTF8);
}

bool stderr_supports_colour() {
    SetConsoleOutputCP(CP_UTF8);
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void watch_interrupts(std::function<void()> on_interrupt) {
    // Lives for the rest of the process, as the handler may run at any moment.
    g_on_interrupt = new std::function<void()>(std::move(on_interrupt));
    SetConsoleCtrlHandler(console_handler, TRUE);
}

}  // namespace platform

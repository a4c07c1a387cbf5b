#include <windows.h>

#include <utility>

#include "platform/console.h"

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

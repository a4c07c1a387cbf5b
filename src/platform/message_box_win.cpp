#include <windows.h>

#include "platform/message_box.h"
#include "platform/win_text.h"

namespace platform {

void show_message_box(BoxKind kind, const std::string& title, const std::string& text) {
    const UINT icon = kind == BoxKind::error ? MB_ICONERROR : MB_ICONINFORMATION;
    // No owner window: the box would open behind the user's windows without these flags.
    MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(),
                MB_OK | icon | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace platform

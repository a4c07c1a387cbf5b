// Right-clicks the agent's tray icon as the shell reports it (NOTIFYICON_VERSION_4: the mouse
// messages of the click, then WM_CONTEXTMENU), counts the menus that open, and then picks a
// menu item the way a user does, with the keyboard.
//
//   tray_probe.exe count          one right click; prints "menus=N", the menus it opened
//   tray_probe.exe choose N       one right click, then picks the N-th item (separators not
//                                 counted) with the arrow keys and Enter
//   tray_probe.exe choose N M     the same into the N-th item's submenu: its M-th entry
//
// Exit code 0, or 2 when the agent's tray window is not there, 3 when no menu opened, 4 for a
// bad N.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;  // the agent's callback message
constexpr UINT ICON_ID = 1;

// The visible popup menus of the agent's process.
std::vector<HWND> open_menus(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t cls[16] = {};
            GetClassNameW(w, cls, 16);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid && std::wstring(cls) == L"#32768" && IsWindowVisible(w))
                s->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void right_click(HWND tray) {
    // Version 4: the event in LOWORD(lParam), the icon in HIWORD, the anchor point in wParam.
    const WPARAM at = MAKEWPARAM(400, 300);
    for (UINT event : {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU})
        PostMessageW(tray, WM_TRAY_CALLBACK, at, MAKELPARAM(event, ICON_ID));
}

HWND wait_for_menu(DWORD pid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        const auto menus = open_menus(pid);
        if (!menus.empty()) return menus.front();
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

void key(HWND menu, UINT vk) {
    PostMessageW(menu, WM_KEYDOWN, vk, 0);
    PostMessageW(menu, WM_KEYUP, vk, 0xC0000000);
    std::this_thread::sleep_for(50ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    HWND tray = nullptr;
    for (int i = 0; i < 200 && !tray; ++i) {
        tray = FindWindowW(L"OrvantisTrayWindow", nullptr);
        if (!tray) std::this_thread::sleep_for(50ms);
    }
    if (!tray) return 2;
    DWORD pid = 0;
    GetWindowThreadProcessId(tray, &pid);
    right_click(tray);
    const std::string mode = argv[1];
    if (mode == "count") {
        // Every menu that opens within three seconds is counted and closed again.
        int menus = 0;
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            if (HWND menu = wait_for_menu(pid, 100ms)) {
                ++menus;
                key(menu, VK_ESCAPE);
                for (int i = 0; i < 100 && !open_menus(pid).empty(); ++i)
                    std::this_thread::sleep_for(10ms);
            }
        }
        std::printf("menus=%d\n", menus);
        return menus > 0 ? 0 : 3;
    }
    if (mode == "choose" && argc > 2) {
        // Another process cannot read a menu's items under Wine, so the item is given by its
        // place: the N-th item that is no separator.
        HWND menu = wait_for_menu(pid, 5s);
        if (!menu) return 3;
        const int downs = std::atoi(argv[2]);
        if (downs <= 0) return 4;
        for (int i = 0; i < downs; ++i) key(menu, VK_DOWN);
        if (argc > 3) {
            // Right opens the submenu on its first entry.
            const int entry = std::atoi(argv[3]);
            if (entry <= 0) return 4;
            key(menu, VK_RIGHT);
            std::this_thread::sleep_for(200ms);
            for (int i = 1; i < entry; ++i) key(menu, VK_DOWN);
        }
        key(menu, VK_RETURN);
        return 0;
    }
    return 1;
}

// The tray on Windows: a notification-area icon owned by a hidden window on the thread that
// runs it, a popup menu built anew on each right click, and balloon notifications.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/win_text.h"

namespace platform {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;  // from the shell: clicks on the icon
constexpr UINT WM_TRAY_BALLOON = WM_APP + 2;   // lParam: a Balloon* handed over by notify()
constexpr UINT WM_TRAY_STOP = WM_APP + 3;
constexpr UINT ICON_ID = 1;
constexpr UINT FIRST_COMMAND = 1;  // the first clickable entry; the others follow in order
constexpr int MAX_WAITING_BALLOONS = 16;
constexpr const wchar_t* WINDOW_CLASS = L"OrvantisTrayWindow";

static_assert((MB_YESNO | MB_ICONWARNING) == 52);

struct Balloon {
    std::wstring title, message;
};

struct GdiObject {
    HGDIOBJ handle;
    ~GdiObject() {
        if (handle) DeleteObject(handle);
    }
};

struct IconDeleter {
    void operator()(HICON icon) const {
        if (icon) DestroyIcon(icon);
    }
};
using IconPtr = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct MenuDeleter {
    void operator()(HMENU menu) const {
        if (menu) DestroyMenu(menu);
    }
};
using MenuPtr = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// Copies at most `capacity - 1` UTF-16 units into a fixed shell buffer, never splitting a
// surrogate pair, and terminates it.
template <size_t N>
void copy_truncated(wchar_t (&dest)[N], const std::wstring& text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    text.copy(dest, n);
    dest[n] = L'\0';
}

// A 32-bit top-down DIB with alpha, and an all-zero mask: the shell draws the alpha channel.
IconPtr icon_from(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw std::runtime_error("imagen del icono con tamaño incorrecto");
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = image.width;
    header.bV5Height = -image.height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;

    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    GdiObject color{CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0)};
    if (screen) ReleaseDC(nullptr, screen);
    if (!color.handle || !bits)
        throw std::runtime_error(win::error_text("CreateDIBSection", GetLastError()));
    auto* out = static_cast<uint8_t*>(bits);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        out[i + 0] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i + 0];
        out[i + 3] = image.pixels[i + 3];
    }
    GdiFlush();

    const std::vector<uint8_t> zeros(
        static_cast<size_t>((image.width + 15) / 16) * 2 * image.height, 0);
    GdiObject mask{CreateBitmap(image.width, image.height, 1, 1, zeros.data())};
    if (!mask.handle) throw std::runtime_error(win::error_text("CreateBitmap", GetLastError()));

    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = static_cast<HBITMAP>(mask.handle);
    info.hbmColor = static_cast<HBITMAP>(color.handle);
    IconPtr icon(CreateIconIndirect(&info));  // copies both bitmaps
    if (!icon) throw std::runtime_error(win::error_text("CreateIconIndirect", GetLastError()));
    return icon;
}

// Menus read "&" as the mark of a shortcut letter.
std::wstring menu_text(const std::string& label) {
    std::wstring out;
    for (wchar_t c : win::widen(label)) {
        if (c == L'&') out += L'&';
        out += c;
    }
    return out;
}

class WinTrayIcon : public TrayIcon {
  public:
    explicit WinTrayIcon(TrayIconOptions options)
        : options_(std::move(options)),
          icon_(icon_from(options_.image)),
          thread_(GetCurrentThreadId()) {
        register_class();
        window_ = CreateWindowExW(0, WINDOW_CLASS, win::widen(options_.name).c_str(), WS_OVERLAPPED,
                                  0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (!window_) throw std::runtime_error(win::error_text("CreateWindowExW", GetLastError()));
    }

    ~WinTrayIcon() override {
        if (window_) {
            remove_icon();
            DestroyWindow(window_);
        }
    }

    void run() override {
        if (!window_) return;
        add_icon();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    void stop() override {
        if (GetCurrentThreadId() == thread_)
            do_stop();
        else if (HWND w = window_)
            PostMessageW(w, WM_TRAY_STOP, 0, 0);
    }

    void notify(const std::string& title, const std::string& message) override {
        HWND w = window_;
        if (!w) return;
        if (waiting_.fetch_add(1, std::memory_order_relaxed) >= MAX_WAITING_BALLOONS) {
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        auto balloon = std::make_unique<Balloon>(Balloon{win::widen(title), win::widen(message)});
        if (PostMessageW(w, WM_TRAY_BALLOON, 0, reinterpret_cast<LPARAM>(balloon.get())))
            balloon.release();
        else
            waiting_.fetch_sub(1, std::memory_order_relaxed);
    }

    // The menu is built on each right click, so its labels are always current.
    void refresh_menu() override {}

  private:
    static void register_class() {
        static const ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = WINDOW_CLASS;
            return RegisterClassExW(&wc);
        }();
        if (!atom) throw std::runtime_error(win::error_text("RegisterClassExW", GetLastError()));
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WinTrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) return self->handle(hwnd, msg, wp, lp);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // Explorer broadcasts this when it (re)starts: the icon must be added again.
        static const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
        if (msg == taskbar_created && taskbar_created != 0) {
            if (shown_) add_icon();
            return 0;
        }
        switch (msg) {
            case WM_TRAY_CALLBACK:
                // NOTIFYICON_VERSION_4: the event in LOWORD(lParam), the anchor point in wParam.
                // A right click sends WM_RBUTTONUP and then WM_CONTEXTMENU (also sent for the
                // keyboard's menu key): the menu answers the latter only, so it opens once.
                if (LOWORD(lp) == WM_CONTEXTMENU)
                    show_menu(static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp)));
                return 0;
            case WM_TRAY_BALLOON: {
                std::unique_ptr<Balloon> balloon(reinterpret_cast<Balloon*>(lp));
                waiting_.fetch_sub(1, std::memory_order_relaxed);
                show_balloon(*balloon);
                return 0;
            }
            case WM_TRAY_STOP:
                do_stop();
                return 0;
            case WM_DESTROY:
                drop_waiting_balloons(hwnd);
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                window_ = nullptr;
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

    NOTIFYICONDATAW base_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = ICON_ID;
        return data;
    }

    void add_icon() {
        NOTIFYICONDATAW data = base_data();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = WM_TRAY_CALLBACK;
        data.hIcon = icon_.get();
        copy_truncated(data.szTip, win::widen(options_.tooltip));
        // Without a taskbar yet (early at log-on) this fails; TaskbarCreated adds it later.
        if (Shell_NotifyIconW(NIM_ADD, &data)) {
            data.uVersion = NOTIFYICON_VERSION_4;
            Shell_NotifyIconW(NIM_SETVERSION, &data);
        }
        shown_ = true;
    }

    void remove_icon() {
        if (!shown_) return;
        NOTIFYICONDATAW data = base_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
        shown_ = false;
    }

    void show_balloon(const Balloon& balloon) {
        if (!shown_) return;
        NOTIFYICONDATAW data = base_data();
        data.uFlags = NIF_INFO;
        data.dwInfoFlags = NIIF_INFO;
        copy_truncated(data.szInfoTitle, balloon.title);
        copy_truncated(data.szInfo, balloon.message);
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    // Appends `item` to `menu`; each clickable entry gets the command FIRST_COMMAND + its
    // place in `actions`.
    static void append_item(HMENU menu, const TrayMenuItem& item,
                            std::vector<std::function<void()>>& actions) {
        if (item.separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            return;
        }
        if (item.submenu) {
            std::vector<TrayMenuItem> entries;
            try {
                entries = item.submenu();
            } catch (...) {
            }
            HMENU sub = CreatePopupMenu();  // owned by `menu` once appended
            if (!sub) return;
            for (const auto& e : entries) append_item(sub, e, actions);
            const bool on = item.enabled && !entries.empty();
            if (!AppendMenuW(menu, MF_POPUP | (on ? MF_ENABLED : MF_GRAYED),
                             reinterpret_cast<UINT_PTR>(sub),
                             menu_text(item.shown_label()).c_str()))
                DestroyMenu(sub);
            return;
        }
        UINT_PTR command = 0;
        if (item.enabled && item.on_click) {
            actions.push_back(item.on_click);
            command = FIRST_COMMAND + actions.size() - 1;
        }
        AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), command,
                    menu_text(item.shown_label()).c_str());
    }

    void show_menu(int x, int y) {
        MenuPtr menu(CreatePopupMenu());
        if (!menu) return;
        std::vector<std::function<void()>> actions;
        for (const TrayMenuItem& item : options_.menu) append_item(menu.get(), item, actions);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window_);
        const UINT command = TrackPopupMenu(
            menu.get(), TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, x, y, 0, window_, nullptr);
        PostMessageW(window_, WM_NULL, 0, 0);
        menu.reset();
        if (command < FIRST_COMMAND || command - FIRST_COMMAND >= actions.size()) return;
        try {
            actions[command - FIRST_COMMAND]();
        } catch (...) {
        }
    }

    void do_stop() {
        remove_icon();
        if (window_) DestroyWindow(window_);
    }

    void drop_waiting_balloons(HWND hwnd) {
        MSG msg;
        while (PeekMessageW(&msg, hwnd, WM_TRAY_BALLOON, WM_TRAY_BALLOON, PM_REMOVE)) {
            delete reinterpret_cast<Balloon*>(msg.lParam);
            waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    TrayIconOptions options_;
    IconPtr icon_;
    DWORD thread_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<int> waiting_{0};
    bool shown_ = false;  // on the icon's thread only
};

class WinTray : public Tray {
  public:
    std::optional<std::string> unavailable_reason() override {
        // A service runs in a window station that no one sees: no notification area there.
        HWINSTA station = GetProcessWindowStation();
        USEROBJECTFLAGS flags{};
        DWORD needed = 0;
        if (!station ||
            !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed))
            return win::error_text("GetUserObjectInformationW", GetLastError());
        if (!(flags.dwFlags & WSF_VISIBLE)) return "sin escritorio interactivo en esta sesión";
        return std::nullopt;
    }

    std::shared_ptr<TrayIcon> create(TrayIconOptions options) override {
        if (auto reason = unavailable_reason()) throw std::runtime_error(*reason);
        return std::make_shared<WinTrayIcon>(std::move(options));
    }

    bool confirm(const std::string& text, const std::string& caption) override {
        return MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(),
                           MB_YESNO | MB_ICONWARNING) == IDYES;
    }
};

}  // namespace

std::shared_ptr<Tray> make_tray() {
    return std::make_shared<WinTray>();
}

}  // namespace platform

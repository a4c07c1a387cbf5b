#pragma once
// The system tray: one icon with a tooltip and a menu, desktop notifications, and the yes/no
// question of the change of account. One implementation per desktop toolkit, picked by CMake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Straight (not premultiplied) RGBA, 4 bytes per pixel, rows from the top, no padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

struct TrayMenuItem {
    std::string label;                           // used when dynamic_label is empty
    std::function<std::string()> dynamic_label;  // computed each time the menu is built
    bool enabled = true;
    bool separator = false;
    std::function<void()> on_click;  // runs on the tray's own thread
    // Set for an item that opens a submenu: its entries, computed each time the menu is built
    // (entries of their own without submenus). An empty list shows the item disabled.
    std::function<std::vector<TrayMenuItem>()> submenu;

    // The label as the menu shows it now; a dynamic label that fails shows `label`.
    std::string shown_label() const {
        if (!dynamic_label) return label;
        try {
            return dynamic_label();
        } catch (...) {
            return label;
        }
    }

    static TrayMenuItem separator_line() {
        TrayMenuItem item;
        item.separator = true;
        item.enabled = false;
        return item;
    }
};

struct TrayIconOptions {
    std::string name;  // the identifier by which the desktop knows the icon
    RgbaImage image;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
};

// A created icon. Every member may be called from any thread: where the toolkit needs it, the
// request is handed to the thread that runs the icon.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;

    // Shows the icon and runs it on the calling thread (the one that created it) until stop().
    virtual void run() = 0;

    // Removes the icon; run() returns once the current action has finished.
    virtual void stop() = 0;

    // Shows a desktop notification; never waits for the desktop. Notifications that find too
    // many others still waiting are dropped, so a burst never queues without bound.
    virtual void notify(const std::string& title, const std::string& message) = 0;

    // Computes the dynamic labels anew.
    virtual void refresh_menu() = 0;
};

class Tray {
  public:
    virtual ~Tray() = default;

    // Empty when an icon can be shown here; otherwise why not (a Spanish text). Call it from
    // the thread that will run the icon: toolkits start there.
    virtual std::optional<std::string> unavailable_reason() = 0;
    bool available() { return !unavailable_reason(); }

    // Creates the icon, not yet shown. Throws std::runtime_error when the tray is unavailable
    // or the icon cannot be made.
    virtual std::shared_ptr<TrayIcon> create(TrayIconOptions options) = 0;

    // A modal yes/no question with a warning sign; true only for "yes". Desktops without such
    // a box answer true without asking.
    virtual bool confirm(const std::string& text, const std::string& caption) = 0;
};

// The tray of the desktop this build was made for (each implementation file defines it).
std::shared_ptr<Tray> make_tray();

}  // namespace platform

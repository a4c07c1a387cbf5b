/*
 * Shows the tray icon with its menu and passes notifications and status changes from other threads
 * on to it. start takes one snapshot of the hooks, builds the image and the menu, creates the
 * icon, publishes its pointer and then blocks in run(). notify and set_status go through that
 * pointer, so before publication they reach no icon. Menu actions hold their own copies of what
 * they need, because they run after build_menu has returned. Exit and change of account share an
 * order: go offline, stop the icon, call on_exit last.
 */
#include "modules/tray_icon/tray_icon.h"
#include "modules/tray_icon/tray_icon_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "modules/api_client/api_client.h"
#include "modules/job_poller/job_poller.h"
#include "modules/logger/logger.h"
#include "modules/tray_icon/status_page.h"
#include "modules/tray_icon/test_page.h"
#include "platform/browser.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/text.h"

namespace tray_icon {
namespace {

// Created at the first call, so that no logger is requested while the program's static objects are
// still being set up.
logger::Logger& log() {
    static logger::Logger l = logger::get_logger("tray_icon");
    return l;
}

// Published once the icon is fully created; readers on other threads load it with acquire.
// A published icon is never destroyed (a reader may hold the pointer at any moment), so
// its owner is kept in _published for the life of the process.
std::atomic<platform::TrayIcon*> _tray{nullptr};
// Guards _published alone; _tray is atomic and is read without it.
std::mutex _published_lock;
std::vector<std::shared_ptr<platform::TrayIcon>> _published;

void publish(std::shared_ptr<platform::TrayIcon> icon) {
    // Taken before the move below, which leaves `icon` empty.
    platform::TrayIcon* raw = icon.get();
    {
        std::lock_guard lock(_published_lock);
        _published.push_back(std::move(icon));
    }
    // Stored last: the owner is already kept, and the release order makes the finished icon
    // visible to a thread that loads the pointer with acquire.
    _tray.store(raw, std::memory_order_release);
}

util::SeamSlot<Hooks> _hooks;

constexpr auto RELAUNCH_DELAY = std::chrono::milliseconds(1500);
constexpr auto CONNECTED_NOTICE_DELAY = std::chrono::seconds(2);

const char* const CONFIRM_TEXT =
    "¿Seguro que deseas cambiar de cuenta?\n\n"
    "El agente se cerrará y pedirá las credenciales la próxima vez que lo abras.";
const char* const CONFIRM_CAPTION = "Cambiar cuenta — Orvantis Agent";

void open_status_page() {
    if (auto address = status_page::served_address())
        platform::open_browser(*address);
    else
        notify("Orvantis Print Agent",
               "La página de estado no está disponible: el puerto del "
               "agente lo usa otro programa.");
}

void open_log_file() {
    const auto file = logger::log_file();
    std::error_code ec;
    // The overload with `ec` does not throw; a check that fails counts as "no file" and opens the
    // folder.
    platform::open_with_system(std::filesystem::exists(file, ec) ? file : file.parent_path());
}

// One facility for the life of the process.
std::shared_ptr<platform::Tray> system_tray() {
    static const std::shared_ptr<platform::Tray> tray = platform::make_tray();
    return tray;
}

// Copies the hooks in force and fills the empty members with the real functions, so that callers
// can use them without testing. The menu keeps the copy start took: hooks set later do not reach
// an icon that already exists.
Hooks current_hooks() {
    Hooks h = _hooks.get();
    // The real tray is made only when none was given, so a fake one keeps the desktop untouched.
    if (!h.tray) h.tray = system_tray();
    if (!h.open_url) h.open_url = platform::open_browser;
    if (!h.relaunch) {
        h.relaunch = [] {
            platform::spawn_detached({util::path_utf8(platform::executable_path())},
                                     RELAUNCH_DELAY);
        };
    }
    if (!h.printers) h.printers = status_page::printer_names;
    if (!h.print_test_page) h.print_test_page = test_page::print_in_background;
    if (!h.open_status) h.open_status = open_status_page;
    if (!h.open_log) h.open_log = open_log_file;
    return h;
}

// --- the icon image ---------------------------------------------------------------------

struct Rgb {
    uint8_t r, g, b;
};

// Fills the pixels (x0, y0)..(x1, y1), both included, with an opaque colour. A corner of
// radius r is the quarter of a circle 2r+1 pixels across, as an inclusive-pixel ellipse is
// drawn; edge pixels get the colour in the share of their area that the shape covers,
// measured on a 16 × 16 grid of samples, and are blended "over" what lies beneath.
void fill_rounded(platform::RgbaImage& img, int x0, int y0, int x1, int y1, int r, Rgb c) {
    constexpr int GRID = 16;
    // Half a pixel more than r gives the 2r+1 pixels: r = 12 makes a circle 25 across.
    const double radius = r + 0.5;
    // The centre lines of the corner circles. Pixel x covers x..x+1, hence the + 1 on the far
    // side: for 0..63 and r = 12 they lie at 12.5 and 51.5.
    const double left = x0 + radius, right = x1 + 1 - radius;
    const double top = y0 + radius, bottom = y1 + 1 - radius;
    // Distance from the sample to the rectangle between the four centres; a sample inside that
    // rectangle has distance 0.
    auto inside = [&](double sx, double sy) {
        const double dx = std::max({left - sx, 0.0, sx - right});
        const double dy = std::max({top - sy, 0.0, sy - bottom});
        return dx * dx + dy * dy <= radius * radius;
    };
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            int covered = GRID * GRID;
            // Only a pixel reaching beyond the centre lines on both axes can be partly covered.
            // The others stay at full coverage without sampling, and with r = 0 that is all of
            // them.
            const bool in_corner =
                r > 0 && (x < left || x + 1 > right) && (y < top || y + 1 > bottom);
            if (in_corner) {
                covered = 0;
                for (int j = 0; j < GRID; ++j)
                    for (int i = 0; i < GRID; ++i)
                        covered += inside(x + (i + 0.5) / GRID, y + (j + 0.5) / GRID);
            }
            // Besides saving work this keeps a_out above 0 for the division below, where an
            // uncovered pixel on a transparent ground would divide 0 by 0.
            if (covered == 0) continue;
            // Four bytes per pixel, row by row. The index is used as it is, so the rectangle must
            // lie inside the image.
            uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
            const double a_src = static_cast<double>(covered) / (GRID * GRID);
            const double a_dst = p[3] / 255.0;
            const double a_out = a_src + a_dst * (1 - a_src);
            const uint8_t src[3] = {c.r, c.g, c.b};
            // Colours are stored without their alpha multiplied in, hence the division by a_out.
            // White covering half of an opaque (26, 86, 219) gives (141, 171, 237); over a
            // transparent pixel the colour stays pure and only the alpha drops, to 128.
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<uint8_t>(
                    std::lround((src[k] * a_src + p[k] * a_dst * (1 - a_src)) / a_out));
            p[3] = static_cast<uint8_t>(std::lround(a_out * 255));
        }
    }
}

// --- menu and actions ---------------------------------------------------------------------

std::string status_label() {
    return "Estado: " + get_status();
}

// A count that cannot be had shows as a dash, so that it does not cost the user the rest of the
// menu.
std::string count_label() {
    try {
        return "Impresiones esta sesión: " + std::to_string(job_poller::get_jobs_printed());
    } catch (...) {
        return "Impresiones esta sesión: —";
    }
}

// A failure to sign off must not keep the user from leaving, so it is dropped.
void go_offline_quietly() {
    try {
        api_client::go_offline();
    } catch (...) {
    }
}

// Ends the run() in which start is blocked. Without a published icon there is nothing to stop.
void stop_icon() {
    if (auto* icon = _tray.load(std::memory_order_acquire)) icon->stop();
}

// Through the icon it was started for, whatever icon is published by the time it wakes.
void _notify_connected(const std::shared_ptr<platform::TrayIcon>& icon) {
    std::this_thread::sleep_for(CONNECTED_NOTICE_DELAY);
    // An exception that left the thread's function would end the whole process, so a failed
    // greeting is dropped.
    try {
        icon->notify("Orvantis Print Agent — En línea", internal::_connected_message());
    } catch (...) {
    }
}

// on_exit is the caller's code and comes last, so that the sign-off and the stop are done whatever
// it does.
void _do_exit(const std::function<void()>& on_exit) {
    go_offline_quietly();
    stop_icon();
    on_exit();
}

// Through u8string, because a path built from a plain string would be read in the system's code
// page on Windows and spoil accented folder names.
std::filesystem::path from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Forgets the account by deleting .env, then schedules a new start of the agent and leaves.
void _do_change_account(const Hooks& hooks, const std::function<void()>& on_exit,
                        const std::optional<std::string>& base_dir) {
    // Asked before anything is changed, so a "no" leaves the agent as it was. On other systems the
    // click goes ahead without a question.
    if (platform::system_name() == "Windows" && !hooks.tray->confirm(CONFIRM_TEXT, CONFIRM_CAPTION))
        return;
    go_offline_quietly();

    // A missing or empty base_dir means the .env of the working directory.
    const auto env_path = base_dir && !base_dir->empty() ? from_utf8(*base_dir) / ".env"
                                                         : std::filesystem::path(".env");
    std::error_code ec;
    // remove returns false for an absent file and for a failure alike; `ec` tells them apart, and
    // an absent file logs nothing.
    if (std::filesystem::remove(env_path, ec)) {
        log()->info("Cuenta olvidada — .env eliminado.");
    } else if (ec) {
        log()->warn("No se pudo eliminar .env: {}", ec.message());
    }

    stop_icon();
    try {
        // Before on_exit, which may end the process. If it fails, a warning is logged and the
        // agent still leaves.
        hooks.relaunch();
    } catch (const std::exception& e) {
        log()->warn("No se pudo programar el reinicio del agente: {}", e.what());
    }
    on_exit();
}

// An entry without an action is a disabled caption, as the menu's title line is.
platform::TrayMenuItem item(std::string label, std::function<void()> on_click = {}) {
    platform::TrayMenuItem i;
    i.label = std::move(label);
    // Read before the move below, which leaves on_click unspecified.
    i.enabled = static_cast<bool>(on_click);
    i.on_click = std::move(on_click);
    return i;
}

// Takes a function instead of a text, so that the value can be read when the label is needed, not
// when the menu is built.
platform::TrayMenuItem dynamic_item(std::function<std::string()> label) {
    platform::TrayMenuItem i;
    i.dynamic_label = std::move(label);
    i.enabled = false;
    return i;
}

// Runs a menu action; what it throws changes nothing for the tray.
std::function<void()> quietly(std::function<void()> action) {
    return [action = std::move(action)] {
        try {
            action();
        } catch (...) {
        }
    };
}

platform::TrayMenuItem test_page_item(const Hooks& hooks) {
    platform::TrayMenuItem i = item("Imprimir página de prueba");
    // item() has just disabled the entry for want of an action, so this must come after it.
    i.enabled = true;  // while it has entries
    // A function, not a ready list: the printers are asked for anew at each call, so the entries
    // follow changes in the list. `hooks` is captured by value because the function outlives this
    // call.
    i.submenu = [hooks] {
        std::vector<platform::TrayMenuItem> entries;
        for (const std::string& printer : hooks.printers()) {
            entries.push_back(item(
                printer, quietly([hooks, printer] {
                    if (!hooks.print_test_page(printer))
                        notify("Página de prueba",
                               "Ya se está imprimiendo una página de prueba en " + printer + ".");
                })));
        }
        // Never an empty submenu: the item keeps its place for the keyboard and says why.
        if (entries.empty()) entries.push_back(item("Sin impresoras sincronizadas"));
        return entries;
    };
    return i;
}

// After the fixed positions and a separator, so that those keep their places.
void add_agent_tools(std::vector<platform::TrayMenuItem>& menu, const Hooks& hooks) {
    menu.push_back(platform::TrayMenuItem::separator_line());
    menu.push_back(test_page_item(hooks));
    menu.push_back(item("Ver estado", quietly(hooks.open_status)));
    menu.push_back(item("Abrir registro", quietly(hooks.open_log)));
}

// The lambdas capture by value, since the arguments are gone when the user clicks. The two dynamic
// items are given functions for the same reason that their texts change while the icon runs.
std::vector<platform::TrayMenuItem> build_menu(const Hooks& hooks, const std::string& version_label,
                                               const std::string& portal,
                                               std::function<void()> on_exit,
                                               std::optional<std::string> base_dir) {
    const auto separator = platform::TrayMenuItem::separator_line();
    std::vector<platform::TrayMenuItem> menu = {
        item("Orvantis Print Agent  " + version_label),
        dynamic_item(status_label),
        dynamic_item(count_label),
        separator,
        item("Ver mis impresoras →",
             [open = hooks.open_url, portal] {
                 try {
                     open(portal);
                 } catch (...) {
                 }
             }),
        separator,
        item("Salir", [on_exit] { _do_exit(on_exit); }),
        separator,
        item("Cambiar cuenta...",
             [hooks, on_exit, base_dir] { _do_change_account(hooks, on_exit, base_dir); }),
    };
    add_agent_tools(menu, hooks);
    return menu;
}

}  // namespace

void notify(const std::string& title, const std::string& message) {
    try {
        // The message carries a job's title, a printer's name and error texts from outside;
        // its own line breaks stay, nothing else that could disguise it does.
        if (auto* icon = _tray.load(std::memory_order_acquire))
            icon->notify(util::escape_controls(title), util::escape_controls(message, true));
    } catch (...) {
    }
}

void set_status(const std::string& status) {
    try {
        // Stored before the refresh, so that the refreshed menu reads the new text. Without an
        // icon the text is still kept, and the first menu shows it.
        store_status(status);
        if (auto* icon = _tray.load(std::memory_order_acquire)) icon->refresh_menu();
    } catch (...) {
    }
}

ScopedHooksForTesting::ScopedHooksForTesting(Hooks hooks) : ScopedSeam(_hooks, std::move(hooks)) {}

void start(const std::string& api_url, const std::string& agent_name, std::function<void()> on_exit,
           std::optional<std::string> base_dir, const std::string& version) {
    const Hooks hooks = current_hooks();
    // Checked before anything is built. The caller gets the same reason in the exception as the
    // log does.
    if (auto reason = hooks.tray->unavailable_reason()) {
        log()->warn("Tray icon deshabilitado: {}", *reason);
        throw std::runtime_error(*reason);
    }

    platform::TrayIconOptions options;
    options.name = ICON_NAME;
    options.image = internal::_draw_icon();
    const std::string version_label = internal::_version_label(version);
    const std::string portal = internal::_portal_address(api_url);
    options.tooltip = "Orvantis Agent " + version_label + " — " + agent_name;
    // on_exit and base_dir are moved into the menu and must not be used below this point.
    options.menu =
        build_menu(hooks, version_label, portal, std::move(on_exit), std::move(base_dir));

    auto icon = hooks.tray->create(std::move(options));
    // Must come before run(), which blocks: from here on notify and set_status reach the icon.
    publish(icon);
    log()->info("Tray icon iniciado.");

    try {
        // Detached, as nobody waits for it; the thread holds its own reference to the icon through
        // the delay.
        std::thread([icon] { _notify_connected(icon); }).detach();
    } catch (const std::system_error&) {
        // Without the thread there is only no greeting; the tray itself works.
    }
    icon->run();
}

namespace internal {

// The buffer starts at zero, fully transparent, so what lies outside the rounded blue corners
// stays see-through.
platform::RgbaImage _draw_icon() {
    platform::RgbaImage img{
        ICON_SIZE, ICON_SIZE,
        std::vector<uint8_t>(static_cast<size_t>(ICON_SIZE) * ICON_SIZE * 4, 0)};
    const Rgb blue{26, 86, 219}, white{255, 255, 255};
    // Painted from back to front, later shapes covering earlier ones. Bounds are inclusive, so 63
    // is the last pixel of a 64-pixel side and has to follow ICON_SIZE if that changes.
    fill_rounded(img, 0, 0, 63, 63, 12, blue);
    fill_rounded(img, 12, 24, 52, 44, 4, white);
    fill_rounded(img, 18, 14, 46, 28, 0, white);
    fill_rounded(img, 18, 38, 46, 52, 0, white);
    return img;
}

std::string _version_label(const std::string& version) {
    return version.empty() ? "" : "v" + version;
}

std::string _portal_address(const std::string& api_url) {
    // One pass from the left, as a plain text replacement does: "/api/api/v1/v1" keeps "/api/v1".
    const std::string marker = "/api/v1";
    std::string base;
    size_t from = 0;
    // Copies the text between markers and leaves the markers out. "host/api/v1/" gives "host/",
    // loses its final slash below and ends as "host/printers".
    for (size_t at; (at = api_url.find(marker, from)) != std::string::npos;
         from = at + marker.size())
        base.append(api_url, from, at - from);
    // What follows the last marker, or the whole address when there is none.
    base.append(api_url, from);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/printers";
}

// "Agente" is used when AGENT_NAME is not set. A missing or empty ACCOUNT_NAME leaves out the
// separator dot as well.
std::string _connected_message() {
    const std::string agent = platform::get_env("AGENT_NAME").value_or("Agente");
    const std::string account = platform::get_env("ACCOUNT_NAME").value_or("");
    std::string message = "✓ " + agent;
    if (!account.empty()) message += " · " + account;
    return message + "\nEsperando trabajos de impresión...";
}

platform::TrayIcon* _current_icon() {
    return _tray.load(std::memory_order_acquire);
}

void _reset() {
    _tray.store(nullptr, std::memory_order_release);  // the icons stay alive in _published
    store_status("iniciando");
}

}  // namespace internal

}  // namespace tray_icon

// The tray on Linux desktops: GTK 3 with an AppIndicator, which the desktop shows as a
// StatusNotifierItem where it has a host for them. Where it has none, the indicator's fallback
// hook gives it our own GtkStatusIcon on the classic (XEmbed) system tray, drawn from the
// pixels and with the tooltip, which the library's default fallback would not show.
// Notifications go through libnotify on a thread of their own.
// GtkStatusIcon is deprecated in GTK 3 but remains the only way onto an XEmbed tray.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <dirent.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/tray.h"
#include "util/html.h"

namespace platform {
namespace {

// Notifications accepted but not yet answered by the desktop; more than this are dropped.
constexpr int MAX_WAITING_NOTIFICATIONS = 16;
// The menu's dynamic labels are also recomputed this often, for hosts that keep a copy.
constexpr guint LABEL_REFRESH_SECONDS = 2;
constexpr const char* ICON_DIR_PREFIX = "orvantis-tray-";

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

// Runs `fn` on the thread of the default main context (the GTK thread). `fn` may run after
// the caller has gone, so it owns what it needs.
template <typename Fn>
void on_gtk_thread(Fn fn) {
    auto* boxed = new Fn(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<Fn*>(data))();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Fn*>(data); });
}

PixbufPtr pixbuf_from(const RgbaImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4)
        throw std::runtime_error("imagen del icono con tamaño incorrecto");
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    PixbufPtr pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) throw std::runtime_error("no se pudo crear la imagen del icono");
    return pixbuf;
}

// --- notifications ------------------------------------------------------------------------

// Owns libnotify: every libnotify call, and every signal it delivers, happens on this thread,
// so a desktop whose notification service hangs blocks only this thread, never a caller.
class Notifier : public std::enable_shared_from_this<Notifier> {
  public:
    static std::shared_ptr<Notifier> start(const std::string& app_name, GdkPixbuf* image) {
        auto self = std::shared_ptr<Notifier>(new Notifier(image));
        std::thread([self, app_name] { self->loop(app_name); }).detach();
        return self;
    }

    void post(const std::string& title, const std::string& message) {
        if (waiting_.fetch_add(1, std::memory_order_relaxed) >= MAX_WAITING_NOTIFICATIONS) {
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        struct Request {
            std::shared_ptr<Notifier> owner;
            std::string title, message;
        };
        auto* req = new Request{shared_from_this(), title, message};
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Request*>(data);
                r->owner->show(r->title, r->message);
                return G_SOURCE_REMOVE;
            },
            req,
            [](gpointer data) {
                auto* r = static_cast<Request*>(data);
                r->owner->waiting_.fetch_sub(1, std::memory_order_relaxed);
                delete r;
            });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

  private:
    explicit Notifier(GdkPixbuf* image)
        : context_(g_main_context_new()), image_(GDK_PIXBUF(g_object_ref(image))) {}

    void loop(const std::string& app_name) {
        g_main_context_push_thread_default(context_);
        notify_init(app_name.c_str());
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        g_main_loop_run(loop);  // for the life of the process
    }

    void show(const std::string& title, const std::string& message) {
        if (!caps_known_) {
            GList* caps = notify_get_server_caps();
            for (GList* c = caps; c; c = c->next)
                if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0)
                    markup_ = true;
            g_list_free_full(caps, g_free);
            caps_known_ = caps != nullptr;
        }
        // A job title holding "<" or "&" must show as written where the body is markup.
        // Quotes stay as they are: not every notification service knows their entities.
        const std::string body =
            markup_ ? util::html_escape(message, util::HtmlQuotes::kept) : message;
        NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        notify_notification_set_image_from_pixbuf(n, image_);
        GError* error = nullptr;
        notify_notification_show(n, &error);  // a refusal changes nothing
        g_clear_error(&error);
        g_object_unref(n);
    }

    GMainContext* context_;
    GdkPixbuf* image_;
    std::atomic<int> waiting_{0};
    bool caps_known_ = false;  // these two only on the notifier thread
    bool markup_ = false;
};

// --- the icon's private directory -----------------------------------------------------------

// A StatusNotifierItem host loads the icon by theme name from a directory, so the pixels go
// into a PNG in a directory only this user can read. The directory is named after our process,
// so that one left behind by an agent that was killed is recognised and removed later.
void remove_stale_icon_dirs(const std::filesystem::path& parent) {
    DIR* dir = opendir(parent.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(ICON_DIR_PREFIX, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + std::strlen(ICON_DIR_PREFIX), nullptr, 10);
        struct stat st {};
        const auto path = parent / name;
        if (pid <= 0 || lstat(path.c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    closedir(dir);
}

std::filesystem::path make_icon_dir() {
    // The session's runtime directory (private, emptied at log-out); GLib falls back to the
    // user's cache directory, which may not exist yet.
    const std::filesystem::path parent = g_get_user_runtime_dir();
    g_mkdir_with_parents(parent.c_str(), 0700);
    remove_stale_icon_dirs(parent);
    std::string templ =
        (parent / (ICON_DIR_PREFIX + std::to_string(getpid()) + "-XXXXXX")).string();
    if (!g_mkdtemp_full(templ.data(), 0700))
        throw std::runtime_error(std::string("no se pudo crear el directorio del icono: ") +
                                 std::strerror(errno));
    try {
        platform::check_private_directory(templ);  // and that nobody can change the folders above
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(templ, ec);
        throw;
    }
    return templ;
}

// --- the indicator with our fallback ------------------------------------------------------

class GtkTrayIcon;

struct OrvantisIndicator {
    AppIndicator parent;
};
struct OrvantisIndicatorClass {
    AppIndicatorClass parent_class;
};

GtkStatusIcon* indicator_fallback(AppIndicator* indicator);
void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* status_icon);

G_DEFINE_TYPE(OrvantisIndicator, orvantis_indicator, APP_INDICATOR_TYPE)

void orvantis_indicator_class_init(OrvantisIndicatorClass* klass) {
    auto* base = reinterpret_cast<AppIndicatorClass*>(klass);
    base->fallback = indicator_fallback;
    base->unfallback = indicator_unfallback;
}
void orvantis_indicator_init(OrvantisIndicator*) {}

constexpr const char* OWNER_KEY = "orvantis-tray-icon";

class GtkTrayIcon : public TrayIcon, public std::enable_shared_from_this<GtkTrayIcon> {
  public:
    explicit GtkTrayIcon(TrayIconOptions options) : options_(std::move(options)) {
        pixbuf_ = pixbuf_from(options_.image);
        icon_dir_ = make_icon_dir();
        GError* error = nullptr;
        const auto png = icon_dir_ / (options_.name + ".png");
        if (!gdk_pixbuf_save(pixbuf_.get(), png.c_str(), "png", &error, nullptr)) {
            const std::string why = error ? error->message : "?";
            g_clear_error(&error);
            remove_icon_dir();
            throw std::runtime_error("no se pudo guardar el icono: " + why);
        }
        build_menu();
        indicator_ = static_cast<AppIndicator*>(
            g_object_new(orvantis_indicator_get_type(), "id", options_.name.c_str(), "category",
                         "ApplicationStatus", "icon-name", options_.name.c_str(), "icon-theme-path",
                         icon_dir_.c_str(), nullptr));
        g_object_set_data(G_OBJECT(indicator_), OWNER_KEY, this);
        app_indicator_set_title(indicator_, options_.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        try {
            notifier_ = Notifier::start(options_.name, pixbuf_.get());
        } catch (const std::system_error&) {
            // No thread for notifications: the icon still works, notifications are dropped.
        }
    }

    ~GtkTrayIcon() override {
        if (status_icon_) g_object_unref(status_icon_);
        if (indicator_) {
            g_object_set_data(G_OBJECT(indicator_), OWNER_KEY, nullptr);
            g_object_unref(indicator_);
        }
        if (menu_) gtk_widget_destroy(menu_);
        remove_icon_dir();
    }

    void run() override {
        if (stopped_) return;
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        std::weak_ptr<GtkTrayIcon> weak = weak_from_this();
        timer_ = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, LABEL_REFRESH_SECONDS,
            [](gpointer data) -> gboolean {
                if (auto self = static_cast<std::weak_ptr<GtkTrayIcon>*>(data)->lock())
                    self->refresh_labels();
                return G_SOURCE_CONTINUE;
            },
            new std::weak_ptr<GtkTrayIcon>(weak),
            [](gpointer data) { delete static_cast<std::weak_ptr<GtkTrayIcon>*>(data); });
        running_ = true;
        gtk_main();
        running_ = false;
    }

    void stop() override {
        if (g_main_context_is_owner(g_main_context_default())) {
            do_stop();
            return;
        }
        std::weak_ptr<GtkTrayIcon> weak = weak_from_this();
        on_gtk_thread([weak] {
            if (auto self = weak.lock()) self->do_stop();
        });
    }

    void notify(const std::string& title, const std::string& message) override {
        if (notifier_) notifier_->post(title, message);
    }

    void refresh_menu() override {
        if (refresh_pending_.exchange(true)) return;  // one waiting refresh serves them all
        std::weak_ptr<GtkTrayIcon> weak = weak_from_this();
        on_gtk_thread([weak] {
            if (auto self = weak.lock()) {
                self->refresh_pending_ = false;
                self->refresh_labels();
            }
        });
    }

    // The fallback hooks of the indicator, on the GTK thread.
    GtkStatusIcon* make_status_icon() {
        if (!status_icon_) {
            status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_.get());
            gtk_status_icon_set_name(status_icon_, options_.name.c_str());
            gtk_status_icon_set_title(status_icon_, options_.tooltip.c_str());
            gtk_status_icon_set_tooltip_text(status_icon_, options_.tooltip.c_str());
            g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_popup), this);
        }
        gtk_status_icon_set_visible(status_icon_, !stopped_);
        // The indicator unrefs what it is given back in unfallback; we keep our own reference.
        return GTK_STATUS_ICON(g_object_ref(status_icon_));
    }

    void drop_status_icon(GtkStatusIcon* given) {
        if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
        if (given) g_object_unref(given);
    }

  private:
    struct ItemRef {
        GtkTrayIcon* owner;
        size_t index;
    };

    void build_menu() {
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        items_.assign(options_.menu.size(), nullptr);
        submenu_labels_.assign(options_.menu.size(), std::nullopt);
        refs_.reserve(options_.menu.size());
        for (size_t i = 0; i < options_.menu.size(); ++i) {
            const TrayMenuItem& item = options_.menu[i];
            GtkWidget* widget = item.separator
                                    ? gtk_separator_menu_item_new()
                                    : gtk_menu_item_new_with_label(item.shown_label().c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            items_[i] = widget;
            if (item.submenu) fill_submenu(i);
            if (!item.separator && item.on_click) {
                refs_.push_back(std::make_unique<ItemRef>(ItemRef{this, i}));
                g_signal_connect(widget, "activate", G_CALLBACK(on_activate), refs_.back().get());
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        // The classic tray shows this very menu; it is brought up to date as it opens.
        g_signal_connect(menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkTrayIcon*>(self)->refresh_labels();
                         }),
                         this);
        gtk_widget_show_all(menu_);
    }

    // The entries of a submenu, built anew only when their labels have changed (a printer
    // added or gone), so that a submenu open under the pointer is not pulled away.
    void fill_submenu(size_t i) {
        std::vector<TrayMenuItem> entries;
        try {
            entries = options_.menu[i].submenu();
        } catch (...) {
        }
        std::vector<std::string> labels;
        for (const auto& e : entries) labels.push_back(e.shown_label());
        if (submenu_labels_[i] == labels) return;
        submenu_labels_[i] = labels;
        GtkWidget* sub = gtk_menu_new();
        for (size_t k = 0; k < entries.size(); ++k) {
            GtkWidget* w = gtk_menu_item_new_with_label(labels[k].c_str());
            gtk_widget_set_sensitive(w, entries[k].enabled);
            if (entries[k].on_click) {
                g_signal_connect_data(
                    w, "activate", G_CALLBACK(on_entry_activate),
                    new std::function<void()>(std::move(entries[k].on_click)),
                    [](gpointer data, GClosure*) {
                        delete static_cast<std::function<void()>*>(data);
                    },
                    GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
        }
        gtk_widget_show_all(sub);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(items_[i]), sub);  // the old one goes
        gtk_widget_set_sensitive(items_[i], options_.menu[i].enabled && !entries.empty());
    }

    static void on_entry_activate(GtkMenuItem*, gpointer data) {
        try {
            (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
    }

    void refresh_labels() {
        for (size_t i = 0; i < options_.menu.size(); ++i) {
            const TrayMenuItem& item = options_.menu[i];
            if (item.submenu) fill_submenu(i);
            if (item.separator || !item.dynamic_label) continue;
            const std::string text = item.shown_label();
            const char* shown = gtk_menu_item_get_label(GTK_MENU_ITEM(items_[i]));
            if (!shown || text != shown)
                gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), text.c_str());
        }
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* ref = static_cast<ItemRef*>(data);
        try {
            ref->owner->options_.menu[ref->index].on_click();
        } catch (...) {
        }
    }

    static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
        auto* self = static_cast<GtkTrayIcon*>(data);
        self->refresh_labels();
        gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                       button, time);
    }

    void do_stop() {
        if (stopped_) return;
        stopped_ = true;
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
        gdk_display_flush(gdk_display_get_default());
        remove_icon_dir();
        if (running_) gtk_main_quit();
    }

    void remove_icon_dir() {
        if (icon_dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(icon_dir_, ec);
        icon_dir_.clear();
    }

    TrayIconOptions options_;
    PixbufPtr pixbuf_;
    std::filesystem::path icon_dir_;
    GtkWidget* menu_ = nullptr;
    std::vector<GtkWidget*> items_;
    std::vector<std::optional<std::vector<std::string>>> submenu_labels_;
    std::vector<std::unique_ptr<ItemRef>> refs_;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;
    std::shared_ptr<Notifier> notifier_;
    std::atomic<bool> refresh_pending_{false};
    guint timer_ = 0;
    bool running_ = false;  // these two only on the GTK thread
    bool stopped_ = false;
};

GtkTrayIcon* owner_of(AppIndicator* indicator) {
    return static_cast<GtkTrayIcon*>(g_object_get_data(G_OBJECT(indicator), OWNER_KEY));
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
    auto* owner = owner_of(indicator);
    return owner ? owner->make_status_icon() : nullptr;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* status_icon) {
    if (auto* owner = owner_of(indicator))
        owner->drop_status_icon(status_icon);
    else if (status_icon)
        g_object_unref(status_icon);
}

// --- the facility ------------------------------------------------------------------------

class GtkTray : public Tray {
  public:
    std::optional<std::string> unavailable_reason() override {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!display || !*display) && (!wayland || !*wayland))
            return "no hay sesión gráfica (DISPLAY y WAYLAND_DISPLAY sin definir)";
        std::call_once(init_once_, [this] { gtk_ready_ = gtk_init_check(nullptr, nullptr); });
        if (!gtk_ready_) return "GTK no pudo abrir la pantalla";
        return std::nullopt;
    }

    std::shared_ptr<TrayIcon> create(TrayIconOptions options) override {
        if (auto reason = unavailable_reason()) throw std::runtime_error(*reason);
        return std::make_shared<GtkTrayIcon>(std::move(options));
    }

    bool confirm(const std::string&, const std::string&) override { return true; }

  private:
    std::once_flag init_once_;
    bool gtk_ready_ = false;
};

}  // namespace

std::shared_ptr<Tray> make_tray() {
    static auto tray = std::make_shared<GtkTray>();  // GTK starts once per process
    return tray;
}

}  // namespace platform

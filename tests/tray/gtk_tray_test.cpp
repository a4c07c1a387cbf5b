// The GTK tray facility on a real display and session bus (desktop_test.sh provides both), with
// a notification service of the test's own that can answer, refuse or hang.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tray.h"

namespace {

using namespace std::chrono_literals;

const char* const NOTIFICATIONS_XML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
  </interface>
</node>)";

const char* const WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// One object under a well-known name on the session bus, served from a thread of its own
// with a connection of its own. Derived classes call start() last in their constructor and
// stop() first in their destructor.
class BusService {
  public:
    virtual ~BusService() = default;

  protected:
    void start(const char* xml, const char* path, const char* name) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([=, this] { serve(xml, path, name); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_ != 0; });
        if (ready_ < 0) {
            lock.unlock();
            stop();
            throw std::runtime_error(std::string("could not serve ") + name);
        }
    }
    void stop() {
        if (!loop_) return;
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        loop_ = nullptr;
    }
    // Runs `fn` on the service's thread.
    void invoke(std::function<void()> fn) {
        auto* boxed = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    virtual void call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv,
                      const std::string& sender) = 0;
    virtual GVariant* property(const std::string&) { return nullptr; }

    std::mutex mutex_;
    std::condition_variable changed_;

  private:
    void serve(const char* xml, const char* path, const char* name) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        GDBusConnection* conn = address ? g_dbus_connection_new_for_address_sync(
                                              address,
                                              static_cast<GDBusConnectionFlags>(
                                                  G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                              nullptr, nullptr, &error)
                                        : nullptr;
        GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(xml, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
        guint reg = node ? g_dbus_connection_register_object(conn, path, node->interfaces[0],
                                                             &vtable, this, nullptr, &error)
                         : 0;
        bool owner = false;
        if (reg) {
            GVariant* reply = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name, 0x6u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owner = result == 1;
                g_variant_unref(reply);
            }
        }
        g_clear_error(&error);
        {
            std::lock_guard lock(mutex_);
            ready_ = owner ? 1 : -1;
        }
        changed_.notify_all();
        if (owner) g_main_loop_run(loop_);
        if (reg) g_dbus_connection_unregister_object(conn, reg);
        if (node) g_dbus_node_info_unref(node);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
    }

    static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                            gpointer data) {
        static_cast<BusService*>(data)->call(method, params, inv, sender ? sender : "");
    }
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer data) {
        return static_cast<BusService*>(data)->property(name);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    int ready_ = 0;
};

// org.freedesktop.Notifications that can answer, refuse or hang.
class FakeDaemon : public BusService {
  public:
    enum class Mode { answer, hang, refuse };
    struct Received {
        std::string app, summary, body;
        bool has_image;
    };

    FakeDaemon() {
        start(NOTIFICATIONS_XML, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
    }
    ~FakeDaemon() override {
        release_held();
        stop();
    }

    void set_mode(Mode m) {
        std::lock_guard lock(mutex_);
        mode_ = m;
    }
    void set_caps(std::vector<std::string> caps) {
        std::lock_guard lock(mutex_);
        caps_ = std::move(caps);
    }
    void reset() {
        release_held();
        std::lock_guard lock(mutex_);
        received_.clear();
        mode_ = Mode::answer;
        caps_ = {"body"};
    }
    // Answers every call held while hanging.
    void release_held() {
        invoke([this] {
            std::vector<GDBusMethodInvocation*> held;
            {
                std::lock_guard lock(mutex_);
                held.swap(held_);
            }
            for (auto* inv : held)
                g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
        });
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    }

  private:
    void call(const std::string& name, GVariant* params, GDBusMethodInvocation* inv,
              const std::string&) override {
        std::unique_lock lock(mutex_);
        if (name == "GetCapabilities") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& c : caps_) g_variant_builder_add(&b, "s", c.c_str());
            g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        } else if (name == "CloseNotification") {
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariant *actions, *hints;
            gint32 timeout;
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                          &actions, &hints, &timeout);
            GVariant* image = g_variant_lookup_value(hints, "image-data", nullptr);
            if (!image) image = g_variant_lookup_value(hints, "image_data", nullptr);
            received_.push_back({app, summary, body, image != nullptr});
            if (image) g_variant_unref(image);
            g_variant_unref(actions);
            g_variant_unref(hints);
            switch (mode_) {
                case Mode::answer:
                    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
                    break;
                case Mode::hang:
                    held_.push_back(inv);
                    break;
                case Mode::refuse:
                    g_dbus_method_invocation_return_dbus_error(
                        inv, "org.freedesktop.DBus.Error.Failed", "rechazada");
                    break;
            }
            lock.unlock();
            changed_.notify_all();
        }
    }

    Mode mode_ = Mode::answer;
    std::vector<std::string> caps_{"body"};
    std::vector<Received> received_;
    std::vector<GDBusMethodInvocation*> held_;
};

// A desktop panel's StatusNotifierWatcher: it records the items that register.
class FakeWatcher : public BusService {
  public:
    struct Item {
        std::string service, path;  // where the item's properties can be read
    };
    FakeWatcher() { start(WATCHER_XML, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"); }
    ~FakeWatcher() override { stop(); }

    std::optional<Item> wait_for_item(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        return items_.front();
    }

  private:
    void call(const std::string& name, GVariant* params, GDBusMethodInvocation* inv,
              const std::string& sender) override {
        if (name == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            const std::string what = arg;
            // An item names either its object path (on the caller's connection) or a bus name.
            Item item =
                what.rfind('/', 0) == 0 ? Item{sender, what} : Item{what, "/StatusNotifierItem"};
            {
                std::lock_guard lock(mutex_);
                items_.push_back(item);
            }
            changed_.notify_all();
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    GVariant* property(const std::string& name) override {
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        std::lock_guard lock(mutex_);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
        return g_variant_builder_end(&b);
    }

    std::vector<Item> items_;
};

FakeDaemon* daemon_instance = nullptr;

class GtkTrayTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
        if (!daemon_instance) daemon_instance = new FakeDaemon();  // lives for the whole program
    }
    void SetUp() override {
        if (!daemon_instance)
            GTEST_SKIP() << "needs DISPLAY and a session bus: run desktop_test.sh";
        tray = platform::make_tray();
        ASSERT_EQ(tray->unavailable_reason(), std::nullopt);
        daemon_instance->reset();
    }

    platform::TrayIconOptions options(std::function<std::string()> dynamic = {}) {
        platform::TrayIconOptions s;
        s.name = "OrvantisAgentTest";
        s.tooltip = "Orvantis Agent v1.4.0 — Prueba";
        s.image = {2, 2, std::vector<uint8_t>(16, 0xff)};
        platform::TrayMenuItem fixed;
        fixed.label = "Fijo";
        fixed.enabled = false;
        s.menu.push_back(fixed);
        platform::TrayMenuItem live;
        live.dynamic_label = dynamic ? dynamic : [] { return std::string("Estado: Online"); };
        live.enabled = false;
        s.menu.push_back(live);
        s.menu.push_back(platform::TrayMenuItem::separator_line());
        platform::TrayMenuItem action;
        action.label = "Salir";
        action.on_click = [] {};
        s.menu.push_back(action);
        return s;
    }

    // Runs the icon on this thread while `body` runs on another; body ends by stopping it.
    void run_with(const std::shared_ptr<platform::TrayIcon>& icon, std::function<void()> body) {
        std::thread other([&] {
            body();
            icon->stop();
        });
        icon->run();
        other.join();
    }

    std::shared_ptr<platform::Tray> tray;
};

TEST_F(GtkTrayTest, NotificationsReachTheDesktopAsWritten) {
    struct Case {
        std::vector<std::string> caps;
        std::string expected_body;
    };
    const Case cases[] = {
        {{"body"}, "'Tapas & <Vino>' → Caja\nsegunda línea"},
        {{"body", "body-markup"}, "'Tapas &amp; &lt;Vino&gt;' → Caja\nsegunda línea"},
    };
    for (const auto& c : cases) {
        daemon_instance->reset();
        daemon_instance->set_caps(c.caps);
        auto icon = tray->create(options());
        bool arrived = false;
        run_with(icon, [&] {
            icon->notify("Impresión completada ✓", "'Tapas & <Vino>' → Caja\nsegunda línea");
            arrived = daemon_instance->wait_for(1, 20s);
        });
        ASSERT_TRUE(arrived);
        const auto got = daemon_instance->received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].summary, "Impresión completada ✓");
        EXPECT_EQ(got[0].body, c.expected_body);
        EXPECT_TRUE(got[0].has_image);
    }
}

TEST_F(GtkTrayTest, HangingDesktopNeitherBlocksCallersNorQueuesWithoutBound) {
    daemon_instance->set_mode(FakeDaemon::Mode::hang);
    std::atomic<int> label_builds{0};
    const auto tray_thread = std::this_thread::get_id();
    std::atomic<bool> off_thread{false};
    auto icon = tray->create(options([&] {
        if (std::this_thread::get_id() != tray_thread) off_thread = true;
        ++label_builds;
        return std::string("Estado: Online");
    }));
    size_t while_hung = 0, after = 0;
    bool menu_answered = false;
    run_with(icon, [&] {
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&] {
                for (int i = 0; i < 1000; ++i)
                    icon->notify("Impresión completada ✓", "job " + std::to_string(i));
            });
        for (auto& t : workers) t.join();  // would hang here if a caller waited for the desktop
        daemon_instance->wait_for(1, 20s);
        // While the service hangs, the tray's own thread still answers.
        const int before = label_builds;
        icon->refresh_menu();
        for (int i = 0; i < 200 && label_builds == before; ++i) std::this_thread::sleep_for(50ms);
        menu_answered = label_builds > before;
        std::this_thread::sleep_for(500ms);
        while_hung = daemon_instance->received().size();

        daemon_instance->set_mode(FakeDaemon::Mode::answer);
        daemon_instance->release_held();
        std::this_thread::sleep_for(1s);  // the accepted backlog drains
        icon->notify("Después", "del atasco");
        daemon_instance->wait_for(while_hung + 1, 20s);
        std::this_thread::sleep_for(500ms);
        after = daemon_instance->received().size();
    });
    EXPECT_TRUE(menu_answered);
    EXPECT_FALSE(off_thread) << "labels are built on the tray's thread only";
    EXPECT_EQ(while_hung, 1u) << "one call at a time reaches the service";
    EXPECT_GE(after, 2u);
    EXPECT_LE(after, 17u) << "the backlog of 8000 was dropped, not queued";
    EXPECT_EQ(daemon_instance->received().back().summary, "Después");
}

TEST_F(GtkTrayTest, RefusingDesktopChangesNothing) {
    daemon_instance->set_mode(FakeDaemon::Mode::refuse);
    auto icon = tray->create(options());
    bool all = false;
    run_with(icon, [&] {
        for (int i = 0; i < 3; ++i) {
            icon->notify("Error de impresión ✗", "intento " + std::to_string(i));
            daemon_instance->wait_for(i + 1, 20s);
        }
        all = daemon_instance->received().size() == 3;
    });
    EXPECT_TRUE(all);
}

TEST_F(GtkTrayTest, MenuRefreshesFromOtherThreadsRunOnTheTrayThread) {
    const auto tray_thread = std::this_thread::get_id();
    std::atomic<int> builds{0};
    std::atomic<bool> off_thread{false};
    std::atomic<int> status{0};
    auto icon = tray->create(options([&] {
        if (std::this_thread::get_id() != tray_thread) off_thread = true;
        ++builds;
        return "Estado: " + std::to_string(status.load());
    }));
    int seen_after = 0;
    run_with(icon, [&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    ++status;
                    icon->refresh_menu();
                }
            });
        for (auto& t : callers) t.join();
        const int before = builds;
        icon->refresh_menu();
        for (int i = 0; i < 200 && builds == before; ++i) std::this_thread::sleep_for(20ms);
        seen_after = builds - before;
    });
    EXPECT_FALSE(off_thread);
    EXPECT_GE(seen_after, 1);
    EXPECT_LT(builds, 2000) << "waiting refreshes are coalesced";
}

// Where the desktop has a StatusNotifierItem host, the icon registers with it, under its name,
// with the tooltip as its title and the pixels as a PNG in the theme path it gives.
TEST_F(GtkTrayTest, StatusNotifierHostGetsTheItemWithItsPixels) {
    FakeWatcher watcher;
    auto s = options();
    s.image = {2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 26, 86, 219, 0}};
    const auto pixels = s.image.pixels;
    auto icon = tray->create(s);
    std::optional<FakeWatcher::Item> item;
    std::map<std::string, std::string> props;
    std::vector<uint8_t> png_pixels;
    run_with(icon, [&] {
        item = watcher.wait_for_item(20s);
        if (!item) return;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        for (const char* name :
             {"Id", "Category", "Status", "Title", "IconName", "IconThemePath"}) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, item->service.c_str(), item->path.c_str(), "org.freedesktop.DBus.Properties",
                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!reply) continue;
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                props[name] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        const auto png =
            std::filesystem::path(props["IconThemePath"]) / (props["IconName"] + ".png");
        if (GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {
            const int stride = gdk_pixbuf_get_rowstride(loaded);
            const guchar* data = gdk_pixbuf_get_pixels(loaded);
            for (int y = 0; y < gdk_pixbuf_get_height(loaded); ++y)
                png_pixels.insert(png_pixels.end(), data + y * stride,
                                  data + y * stride + gdk_pixbuf_get_width(loaded) * 4);
            g_object_unref(loaded);
        }
    });
    ASSERT_TRUE(item) << "the icon never registered with the host";
    EXPECT_EQ(props["Id"], "OrvantisAgentTest");
    EXPECT_EQ(props["Category"], "ApplicationStatus");
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["Title"], "Orvantis Agent v1.4.0 — Prueba");
    EXPECT_EQ(props["IconName"], "OrvantisAgentTest");
    EXPECT_EQ(png_pixels, pixels);
}

// The labels of a dbusmenu layout node and, indented, of its children.
void collect_labels(GVariant* node, const std::string& indent, std::vector<std::string>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "type", "&s", &type);
    if (g_variant_lookup(props, "label", "&s", &label))
        out.push_back(indent + label);
    else if (type && std::string(type) == "separator")
        out.push_back(indent + "---");
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        collect_labels(child, id == 0 ? indent : indent + "  ", out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// What the desktop's host reads: the submenu's entries under their item, after the others.
TEST_F(GtkTrayTest, TheHostSeesASubmenuWithItsEntriesAndTheirChanges) {
    FakeWatcher watcher;
    auto s = options();
    std::vector<std::string> printers = {"Caja_1", "Cocina"};
    std::mutex printers_lock;
    platform::TrayMenuItem tool;
    tool.label = "Imprimir página de prueba";
    tool.submenu = [&] {
        std::lock_guard lock(printers_lock);
        std::vector<platform::TrayMenuItem> entries;
        for (const auto& p : printers) {
            platform::TrayMenuItem e;
            e.label = p;
            e.on_click = [] {};
            entries.push_back(e);
        }
        return entries;
    };
    s.menu.push_back(tool);
    auto icon = tray->create(s);
    std::vector<std::vector<std::string>> seen;
    run_with(icon, [&] {
        const auto item = watcher.wait_for_item(20s);
        if (!item) return;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* menu_prop = g_dbus_connection_call_sync(
            bus, item->service.c_str(), item->path.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::string menu_path;
        if (menu_prop) {
            GVariant* v = nullptr;
            g_variant_get(menu_prop, "(v)", &v);
            menu_path = g_variant_get_string(v, nullptr);
            g_variant_unref(v);
            g_variant_unref(menu_prop);
        }
        for (int round = 0; round < 2 && !menu_path.empty(); ++round) {
            if (round == 1) {
                {
                    std::lock_guard lock(printers_lock);
                    printers.push_back("Oficina");
                }
                icon->refresh_menu();
                std::this_thread::sleep_for(1s);
            }
            GVariant* layout = g_dbus_connection_call_sync(
                bus, item->service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!layout) break;
            guint32 revision = 0;
            GVariant* root = nullptr;
            g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
            std::vector<std::string> labels;
            collect_labels(root, "", labels);
            seen.push_back(labels);
            g_variant_unref(root);
            g_variant_unref(layout);
        }
        g_object_unref(bus);
    });
    ASSERT_EQ(seen.size(), 2u) << "the menu never reached the host";
    // dbusmenu reads a single underscore as a mnemonic: a printer's literal one goes out doubled.
    const std::vector<std::string> first = {
        "Fijo",      "Estado: Online", "---", "Salir", "Imprimir página de prueba",
        "  Caja__1", "  Cocina"};
    EXPECT_EQ(seen[0], first);
    std::vector<std::string> second = first;
    second.push_back("  Oficina");
    EXPECT_EQ(seen[1], second);
}

TEST_F(GtkTrayTest, IconDirectoryIsPrivateAndRemoved) {
    const std::filesystem::path runtime = g_get_user_runtime_dir();
    // A directory left by an agent that was killed: its process no longer exists.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    const auto stale = runtime / ("orvantis-tray-" + std::to_string(child) + "-AbCdEf");
    std::filesystem::create_directories(stale);

    auto mine = [&] {
        std::vector<std::filesystem::path> found;
        const std::string prefix = "orvantis-tray-" + std::to_string(getpid()) + "-";
        for (const auto& e : std::filesystem::directory_iterator(runtime))
            if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
        return found;
    };
    auto icon = tray->create(options());
    EXPECT_FALSE(std::filesystem::exists(stale));
    const auto dirs = mine();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(std::filesystem::status(dirs[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(dirs[0] / "OrvantisAgentTest.png"));
    run_with(icon, [] {});
    EXPECT_TRUE(mine().empty());
}

}  // namespace

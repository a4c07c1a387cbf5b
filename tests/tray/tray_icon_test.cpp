// The tray unit against a fake tray facility and the fake cloud: the icon's pixels, the menu,
// the status and notifications, and the exit and change-account actions.
#include "modules/tray_icon/tray_icon.h"
#include "modules/tray_icon/tray_icon_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud_server.h"
#include "fake_tray.h"
#include "modules/api_client/api_client.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/system_name.h"

namespace {

using namespace std::chrono_literals;
using traytest::FakeIcon;
using traytest::FakeTray;

const std::string TOKEN = "tok-bandeja";
// Built from TOKEN, so it must stay below it: namespace-scope objects in one source file are
// initialised in the order they are written.
const std::string OFFLINE_PATH = "/api/v1/agents/" + TOKEN + "/offline";

struct Rgba {
    int r, g, b, a;
    // The defaulted comparison checks all four channels, which is what lets EXPECT_EQ compare
    // whole pixels.
    bool operator==(const Rgba&) const = default;
};

Rgba pixel(const platform::RgbaImage& img, int x, int y) {
    // Rows are stored one after another with four bytes per pixel and no padding. In the 64-wide
    // icon, (12, 34) starts at byte (34 * 64 + 12) * 4 = 8752. The cast makes the sum run in
    // size_t. Nothing checks the range, so callers must keep x and y inside the image.
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// Rgba. A failed comparison then shows the channels as numbers.
void PrintTo(const Rgba& c, std::ostream* os) {
    *os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

const Rgba BLUE{26, 86, 219, 255};
const Rgba WHITE{255, 255, 255, 255};
// Comparing with CLEAR demands zero in the colour channels too, not just zero alpha.
const Rgba CLEAR{0, 0, 0, 0};

TEST(TrayIconImage, PixelsOfEachShape) {
    const auto img = tray_icon::internal::_draw_icon();
    ASSERT_EQ(img.width, 64);
    ASSERT_EQ(img.height, 64);
    // These are ASSERTs because pixel() indexes without a check: a smaller buffer must end the
    // test before the table below is read.
    ASSERT_EQ(img.pixels.size(), 64u * 64 * 4);
    struct Case {
        int x, y;
        Rgba expected;
        const char* what;
    };
    // Many points come in pairs on either side of an edge, so a shape that is one pixel off fails.
    // For the lower paper, x = 17 is blue and 18 white, 46 is white and 47 blue, and row 52 is
    // white while 53 is blue.
    const Case cases[] = {
        {0, 0, CLEAR, "top-left corner"},
        {63, 0, CLEAR, "top-right corner"},
        {0, 63, CLEAR, "bottom-left corner"},
        {63, 63, CLEAR, "bottom-right corner"},
        {2, 2, CLEAR, "outside the corner arc"},
        {12, 0, BLUE, "top edge where the arc ends"},
        {0, 32, BLUE, "left edge"},
        {63, 32, BLUE, "right edge"},
        {5, 5, BLUE, "inside the corner arc"},
        {6, 32, BLUE, "left of the body"},
        {58, 32, BLUE, "right of the body"},
        {32, 6, BLUE, "above the paper"},
        {32, 58, BLUE, "below the paper"},
        {15, 18, BLUE, "beside the upper paper"},
        {12, 24, BLUE, "the body's own rounded corner"},
        {12, 34, WHITE, "body, left edge"},
        {52, 34, WHITE, "body, right edge"},
        {32, 34, WHITE, "body, middle"},
        {16, 24, WHITE, "body, top edge past its arc"},
        {18, 14, WHITE, "upper paper, top-left (square corner)"},
        {46, 14, WHITE, "upper paper, top-right"},
        {32, 20, WHITE, "upper paper"},
        {18, 52, WHITE, "lower paper, bottom-left"},
        {46, 52, WHITE, "lower paper, bottom-right"},
        {17, 50, BLUE, "just left of the lower paper"},
        {47, 50, BLUE, "just right of the lower paper"},
        {32, 53, BLUE, "just below the lower paper"},
        {32, 13, BLUE, "just above the upper paper"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pixel(img, c.x, c.y), c.expected) << c.what << " at " << c.x << "," << c.y;
}

// Clean edges: the alpha channel, set by the blue square alone, is symmetric, grows steadily
// across each arc and covers the exact area of the rounded square.
TEST(TrayIconImage, CornersAreAntialiasedAndAreaTrue) {
    const auto img = tray_icon::internal::_draw_icon();
    double total = 0;
    int partial = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const Rgba c = pixel(img, x, y);
            // Each pixel is compared with its mirror image, column 0 with 63 and row 0 with 63.
            // Only alpha is compared, since the white shapes do not affect it.
            EXPECT_EQ(c.a, pixel(img, 63 - x, y).a) << x << "," << y;
            EXPECT_EQ(c.a, pixel(img, x, 63 - y).a) << x << "," << y;
            if (c.a > 0 && c.a < 255) {
                ++partial;
                // Alpha is replaced by 255 so that only red, green and blue are compared. An edge
                // pixel must carry the full blue and be softened by alpha alone; colours
                // multiplied by alpha would fail here.
                EXPECT_EQ((Rgba{c.r, c.g, c.b, 255}), BLUE)
                    << "edge pixel keeps the colour " << x << "," << y;
            }
            // Each pixel adds the share of it that is covered: an opaque one adds 1, one with
            // alpha 128 about 0.5. The sum is the shape's area in pixels.
            total += c.a / 255.0;
        }
    EXPECT_GT(partial, 8);  // the arcs are smoothed, not stair-stepped
    // Walks the diagonal inwards from the corner; the last pair compared is 11 and 12. Alpha may
    // stay level but must not drop.
    for (int i = 0; i + 1 < 13; ++i) EXPECT_LE(pixel(img, i, i).a, pixel(img, i + 1, i + 1).a) << i;
    // A corner of radius 12 is the quarter of a circle 25 pixels across (radius 12.5).
    const double r = 12.5;
    // The full square less four corner cut-outs. Each cut-out is a 12.5 by 12.5 square minus a
    // quarter disc, 156.25 - 122.72 = 33.53, so the expected area is 4096 - 134.13 = 3961.87.
    const double area = 64.0 * 64.0 - 4 * (r * r - 3.14159265358979 * r * r / 4);
    EXPECT_NEAR(total, area, 1.0);
}

TEST(TrayIconText, PortalAddress) {
    // Trailing slashes go and each "/api/v1" is removed, but in one pass. Taking it out of
    // "/api/api/v1/v1" joins the remains into a new "/api/v1", and that one stays in the address.
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/api/v1", "https://api.example.com/printers"},
        {"https://api.example.com/api/v1/", "https://api.example.com/printers"},
        {"http://localhost:9000/api/v1", "http://localhost:9000/printers"},
        {"https://x.example/api/v1/api/v1", "https://x.example/printers"},
        {"https://x.example/api/api/v1/v1", "https://x.example/api/v1/printers"},
        {"https://x.example/sub/api/v1//", "https://x.example/sub/printers"},
        {"https://x.example", "https://x.example/printers"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(tray_icon::internal::_portal_address(url), expected) << url;
}

TEST(TrayIconText, ConnectedMessage) {
    struct Case {
        std::optional<std::string> agent, account;
        std::string expected;
    };
    // An unset agent name falls back to "Agente". An empty account counts the same as an unset
    // one, so the " · " separator does not appear without a name after it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "✓ Agente\nEsperando trabajos de impresión..."},
        {"Caja 1", std::nullopt, "✓ Caja 1\nEsperando trabajos de impresión..."},
        {"Caja 1", "", "✓ Caja 1\nEsperando trabajos de impresión..."},
        {"Caja 1", "Tienda Sur", "✓ Caja 1 · Tienda Sur\nEsperando trabajos de impresión..."},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so every row sets or unsets both
        // variables; otherwise the values of one row would carry over to the next.
        c.agent ? platform::set_env("AGENT_NAME", *c.agent) : platform::unset_env("AGENT_NAME");
        c.account ? platform::set_env("ACCOUNT_NAME", *c.account)
                  : platform::unset_env("ACCOUNT_NAME");
        EXPECT_EQ(tray_icon::internal::_connected_message(), c.expected);
    }
    platform::unset_env("AGENT_NAME");
    platform::unset_env("ACCOUNT_NAME");
}

// Each test: a fresh unit state, a fake tray, the fake cloud for the offline notice, and the
// relaunch and browser replaced by recorders.
class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tray_icon::internal::_reset();
        testsupport::connect_to(cloud, TOKEN);
        tray = std::make_shared<FakeTray>();
        // The four empty hooks are, in order, the printer list, the test page, the status page and
        // the log. The test that needs them installs its own set.
        hooks.emplace(tray_icon::Hooks{tray,
                                       [this](const std::string& url) { opened.push_back(url); },
                                       [this] { record("relaunch"); },
                                       {},
                                       {},
                                       {},
                                       {}});
        // Kept because one test moves the process into a temporary directory; TearDown goes back
        // even if that test ends early.
        saved_cwd = std::filesystem::current_path();
    }
    void TearDown() override {
        std::filesystem::current_path(saved_cwd);
        tray_icon::internal::_reset();
        cloud.stop();
    }

    // Runs start() with `script` as the user's doings while the tray runs.
    void run_tray(std::function<void(FakeIcon&)> script,
                  std::optional<std::string> base_dir = std::nullopt,
                  const std::string& version = "1.4.0") {
        // Callers capture locals by reference and check them right after this call, so they rely
        // on start() not returning before the script is done.
        tray->script = std::move(script);
        // Has each new icon record its stop, so that it can be placed in order among the relaunch
        // and exit events.
        tray->prepare = [this](FakeIcon& icon) { icon.on_stop = [this] { record("stop"); }; };
        // The added slash gives every test an address with a trailing slash, which the portal link
        // has to cope with. The exit callback only records the event, so the test process goes on.
        tray_icon::start(
            cloud.api_url() + "/", "Caja 1", [this] { record("exit"); }, base_dir, version);
    }

    // Each event with the number of offline notices the cloud had received by then.
    void record(const std::string& what) {
        std::lock_guard lock(events_mutex);
        // "stop@1" means the cloud already had one offline notice when the icon stopped. One
        // string thus checks both the order of events and that the notice came first.
        events.push_back(what + "@" + std::to_string(cloud.count("PUT", OFFLINE_PATH)));
    }
    // Returns a copy made under the lock, so callers can compare it without holding the mutex.
    std::vector<std::string> recorded() {
        std::lock_guard lock(events_mutex);
        return events;
    }

    devcloud::CloudServer cloud;
    std::shared_ptr<FakeTray> tray;
    std::vector<std::string> opened;
    std::mutex events_mutex;
    std::vector<std::string> events;
    std::filesystem::path saved_cwd;
    testsupport::Sandbox sandbox;
    // Optional because the hooks need the tray that SetUp creates. Declared after the tray, the
    // recorders and the mutex, it is destroyed before them, so the installed hooks do not outlive
    // what they refer to.
    std::optional<tray_icon::ScopedHooksForTesting> hooks;
    testsupport::SystemNameForTest system_name;
    api_client::ScopedRetryPolicyForTesting no_retries{{0, 0.0}};
};

TEST_F(TrayTest, MenuTooltipAndNameWithAndWithoutVersion) {
    struct Case {
        std::string version, first_line, tooltip;
    };
    // With no version the "v" goes too but the spaces around it stay: the first line ends in two
    // blanks and the tooltip has two before the dash.
    const Case cases[] = {
        {"1.4.0", "Orvantis Print Agent  v1.4.0", "Orvantis Agent v1.4.0 — Caja 1"},
        {"", "Orvantis Print Agent  ", "Orvantis Agent  — Caja 1"},
    };
    for (const auto& c : cases) {
        tray_icon::set_status("Online");
        run_tray([](FakeIcon&) {}, std::nullopt, c.version);
        // The fake keeps the last icon after the run, so its options can still be examined here.
        const auto& options = tray->icon->options;
        EXPECT_EQ(options.name, "OrvantisAgent");
        EXPECT_EQ(options.tooltip, c.tooltip);
        EXPECT_EQ(options.image.width, 64);
        const std::vector<std::string> expected = {
            c.first_line,
            "Estado: Online",
            "Impresiones esta sesión: 0",
            "---",
            "Ver mis impresoras →",
            "---",
            "Salir",
            "---",
            "Cambiar cuenta...",
            "---",
            "Imprimir página de prueba",
            "Ver estado",
            "Abrir registro",
        };
        EXPECT_EQ(tray->icon->labels(), expected);
        std::vector<bool> enabled;
        for (const auto& item : options.menu) enabled.push_back(item.enabled);
        // One flag per label above, in the same order. The status lines and separators are
        // disabled; the entries that can be clicked are enabled.
        EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, false, true, false, true, false,
                                              true, false, true, true, true}));
        // Position 10 is the test page entry. The tests address the menu by position, so an entry
        // added above it shifts these indexes.
        EXPECT_TRUE(options.menu[10].submenu);
        // The status and the job count work out their text when asked, so they can change while
        // the menu exists. The title and the portal link are fixed.
        EXPECT_TRUE(options.menu[1].dynamic_label && options.menu[2].dynamic_label);
        EXPECT_FALSE(options.menu[0].dynamic_label || options.menu[4].dynamic_label);
    }
}

TEST_F(TrayTest, StatusBeforeTheIconIsShownAndRefreshesAfterwards) {
    // Before any icon: stored only, nothing reaches the facility.
    tray_icon::set_status("Online");
    tray_icon::notify("Impresión completada ✓", "'Job #1' → Caja");
    EXPECT_EQ(tray->created, 0);
    EXPECT_EQ(tray_icon::internal::_current_icon(), nullptr);

    std::vector<std::string> seen;
    // Starts at an impossible value so that a script that never ran cannot pass the check below.
    int refreshes = -1;
    run_tray([&](FakeIcon& icon) {
        EXPECT_EQ(tray_icon::internal::_current_icon(), &icon);  // published before run
        seen.push_back(icon.labels()[1]);
        // This is the only status change made while an icon exists, so it accounts for the single
        // refresh expected below.
        tray_icon::set_status("Reconectando");
        seen.push_back(icon.labels()[1]);
        refreshes = icon.refreshes();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"Estado: Online", "Estado: Reconectando"}));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(tray_icon::get_status(), "Reconectando");
    // The script returns at once, well before the connected notification is due two seconds after
    // the start, so the list must be empty.
    EXPECT_TRUE(tray->icon->notifications().empty()) << "the early notification was dropped";
}

TEST_F(TrayTest, ConnectedNotificationTwoSecondsAfterStart) {
    platform::set_env("AGENT_NAME", "Caja 1");
    platform::set_env("ACCOUNT_NAME", "Tienda Sur");
    // Taken before the start, so the measured time includes starting up. The check is only a lower
    // bound; a slow machine has up to ten seconds to deliver.
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    bool arrived = false;
    run_tray([&](FakeIcon& icon) {
        arrived = icon.wait_for_notifications(1, 10s);
        waited = std::chrono::steady_clock::now() - started;
    });
    // Cleaned up before the first ASSERT, because a failed ASSERT returns at once and would leave
    // the names set for later tests.
    platform::unset_env("AGENT_NAME");
    platform::unset_env("ACCOUNT_NAME");
    ASSERT_TRUE(arrived);
    EXPECT_GE(waited, 2s);
    const auto n = tray->icon->notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, "Orvantis Print Agent — En línea");
    EXPECT_EQ(n[0].second, "✓ Caja 1 · Tienda Sur\nEsperando trabajos de impresión...");
}

TEST_F(TrayTest, NotificationsShowOutsideControlsEscapedAndKeepTheirLines) {
    run_tray([&](FakeIcon&) {
        // The text carries a carriage return, the right-to-left override U+202E, which can make a
        // file name read backwards, and an escape sequence. Only the line feeds should get through
        // unchanged.
        tray_icon::notify("Error de impresión ✗",
                          "'Caja\r\u202eFDP.exe' falló en Núñez\nlp error: \x1b[31mno\n");
    });
    const auto n = tray->icon->notifications();
    // Looked up by title, so the check does not depend on which other notifications were shown.
    const auto shown = std::find_if(
        n.begin(), n.end(), [](const auto& x) { return x.first == "Error de impresión ✗"; });
    ASSERT_NE(shown, n.end());
    EXPECT_EQ(shown->second, "'Caja\\r\\u202eFDP.exe' falló en Núñez\nlp error: \\x1b[31mno\n");
}

TEST_F(TrayTest, FailingFacilityNeverReachesTheCallers) {
    run_tray([&](FakeIcon& icon) {
        icon.fail = true;
        EXPECT_NO_THROW(tray_icon::notify("t", "m"));
        EXPECT_NO_THROW(tray_icon::set_status("Offline"));
    });
    // The new status is stored even though passing it on to the icon failed.
    EXPECT_EQ(tray_icon::get_status(), "Offline");
}

TEST_F(TrayTest, NotifyFromManyThreadsWhileTheIconAppears) {
    // The workers start before the icon exists and keep calling while it is published, so notify()
    // runs both without an icon and with one.
    std::atomic<bool> go{true};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            while (go) tray_icon::notify("Impresión completada ✓", "x");
        });
    run_tray([&](FakeIcon& icon) { EXPECT_TRUE(icon.wait_for_notifications(100, 10s)); });
    // Must come before the joins, since the workers loop until they see it. The check above is an
    // EXPECT so that control still gets here when it fails.
    go = false;
    for (auto& w : workers) w.join();
}

TEST_F(TrayTest, OpenPortalAsksTheBrowser) {
    run_tray([](FakeIcon& icon) { icon.click("Ver mis impresoras →"); });
    EXPECT_EQ(opened, (std::vector<std::string>{cloud.base_url() + "/printers"}));
    // Opening the portal neither stops the icon nor leaves the program.
    EXPECT_TRUE(recorded().empty());
}

// After the fixed positions: a test page per synced printer, the status page and the log.
TEST_F(TrayTest, ToolsPrintATestPagePerPrinterOpenTheStatusPageAndTheLog) {
    std::vector<std::string> printers = {"Caja_1", "Cocina & Barra"};
    std::vector<std::string> asked;
    bool busy = false;
    // emplace() destroys the fixture's hooks before it builds these, so the two sets are not in
    // force together.
    hooks.emplace(tray_icon::Hooks{tray, [this](const std::string& url) { opened.push_back(url); },
                                   [this] { record("relaunch"); }, [&] { return printers; },
                                   [&](const std::string& p) {
                                       asked.push_back(p);
                                       return !busy;
                                   },
                                   [this] { record("status"); }, [this] { record("log"); }});
    std::vector<std::vector<std::string>> submenus;
    run_tray([&](FakeIcon& icon) {
        const auto& tool = icon.options.menu.at(10);
        // Round 0 presses the second printer and is accepted. Round 1 presses it again while busy
        // and is refused, then the list is emptied. Round 2 finds only the disabled placeholder
        // and presses nothing.
        for (int round = 0; round < 3; ++round) {
            // Asked for anew each round, since the entries must follow the current list of
            // printers.
            auto entries = tool.submenu();
            std::vector<std::string> labels;
            for (const auto& e : entries) labels.push_back(e.label + (e.enabled ? "" : " (-)"));
            submenus.push_back(labels);
            if (round < 2 && entries.size() > 1) entries[1].on_click();
            busy = true;
            if (round == 1) printers.clear();
        }
        icon.click("Ver estado");
        icon.click("Abrir registro");
    });
    EXPECT_EQ(submenus,
              (std::vector<std::vector<std::string>>{{"Caja_1", "Cocina & Barra"},
                                                     {"Caja_1", "Cocina & Barra"},
                                                     {"Sin impresoras sincronizadas (-)"}}));
    // The refused press is listed too: the menu passes it on and learns from the false result that
    // a page is still printing.
    EXPECT_EQ(asked, (std::vector<std::string>{"Cocina & Barra", "Cocina & Barra"}));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"status@0", "log@0"}));
    // The second press found the first still printing: the user is told, nothing queues.
    std::vector<std::pair<std::string, std::string>> told;
    for (const auto& n : tray->icon->notifications())
        if (n.first == "Página de prueba") told.push_back(n);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, "Ya se está imprimiendo una página de prueba en Cocina & Barra.");
}

TEST_F(TrayTest, ExitGoesOfflineOnceThenStopsThenExits) {
    sandbox.write(".env", "ORVANTIS_AGENT_TOKEN=" + TOKEN + "\n");
    run_tray([](FakeIcon& icon) { icon.click("Salir"); }, sandbox.dir().string());
    // The cloud had the offline notice before the icon stopped, and the exit callback came last.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"stop@1", "exit@1"}));
    EXPECT_EQ(cloud.count("PUT", OFFLINE_PATH), 1u);
    EXPECT_TRUE(std::filesystem::exists(sandbox.path(".env"))) << "the account is kept";
}

TEST_F(TrayTest, ExitGoesOnWhenTheCloudIsDown) {
    cloud.stop();
    run_tray([](FakeIcon& icon) { icon.click("Salir"); });
    // The failed notice leaves the count at 0 but does not hold back the stop or the exit.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"stop@0", "exit@0"}));
}

TEST_F(TrayTest, ChangeAccountForgetsTheSettingsFile) {
    struct Case {
        const char* what;
        bool env_present;
        // ABSENT passes no value and EMPTY passes an empty string; both must lead to the working
        // directory.
        enum { GIVEN, ABSENT, EMPTY } base_dir;
    };
    const Case cases[] = {
        {"base_dir given, .env present", true, Case::GIVEN},
        {"base_dir given, no .env", false, Case::GIVEN},
        {"base_dir absent: the working directory's .env", true, Case::ABSENT},
        {"base_dir empty: the working directory's .env", true, Case::EMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two separate directories, so the test can tell a base directory from the working
        // directory as the place where .env is removed.
        testsupport::Sandbox box, cwd;
        std::filesystem::current_path(cwd.dir());
        const auto env_dir = c.base_dir == Case::GIVEN ? box.dir() : cwd.dir();
        if (c.env_present) {
            std::ofstream(env_dir / ".env") << "ORVANTIS_AGENT_TOKEN=" << TOKEN << "\n";
        }
        std::optional<std::string> base_dir;
        if (c.base_dir == Case::GIVEN) base_dir = box.dir().string();
        if (c.base_dir == Case::EMPTY) base_dir = "";

        testsupport::LogCapture logs("tray_icon");
        // The requests and events are cleared for each case, otherwise the second case would
        // record "stop@2" instead of "stop@1".
        cloud.clear_requests();
        {
            std::lock_guard lock(events_mutex);
            events.clear();
        }
        run_tray([](FakeIcon& icon) { icon.click("Cambiar cuenta..."); }, base_dir);

        EXPECT_FALSE(std::filesystem::exists(env_dir / ".env"));
        EXPECT_EQ(logs.count("INFO Cuenta olvidada — .env eliminado."), c.env_present ? 1u : 0u);
        // Counts any line that mentions .env, so a missing file must pass without a message or a
        // warning.
        EXPECT_EQ(logs.count(".env"), c.env_present ? 1u : 0u) << logs.joined();
        EXPECT_EQ(recorded(), (std::vector<std::string>{"stop@1", "relaunch@1", "exit@1"}));
        EXPECT_TRUE(tray->questions.empty()) << "no confirmation off Windows";
        // Leaves the temporary directory before its sandbox is destroyed at the end of this round.
        std::filesystem::current_path(saved_cwd);
    }
}

TEST_F(TrayTest, ChangeAccountWhenTheFileCannotBeDeleted) {
    // Removing a single path fails when it is a directory with something in it, and it does so
    // even for root, unlike a failure brought about by file permissions.
    std::filesystem::create_directories(sandbox.path(".env") / "busy");  // a non-empty directory
    testsupport::LogCapture logs("tray_icon");
    run_tray([](FakeIcon& icon) { icon.click("Cambiar cuenta..."); }, sandbox.dir().string());
    EXPECT_EQ(logs.count("WARNING No se pudo eliminar .env: "), 1u) << logs.joined();
    EXPECT_FALSE(logs.contains("Cuenta olvidada"));
    // The account change goes on to the relaunch and the exit even though the file is still there.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"stop@1", "relaunch@1", "exit@1"}));
}

TEST_F(TrayTest, ChangeAccountOnWindowsAsksFirst) {
    system_name.set("Windows");
    // "No" must come first. It expects no notice and no events, and nothing is cleared between
    // rounds, so after a "Yes" the counts would already be 1 and 3.
    for (bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        sandbox.write(".env", "ORVANTIS_AGENT_TOKEN=" + TOKEN + "\n");
        tray->answer = yes;
        tray->questions.clear();
        bool still_running = false;
        run_tray(
            [&](FakeIcon& icon) {
                icon.click("Cambiar cuenta...");
                // Read inside the script, right after the click: only "run" in the list means the
                // icon has not been told to stop.
                still_running = icon.events() == std::vector<std::string>{"run"};
            },
            sandbox.dir().string());
        ASSERT_EQ(tray->questions.size(), 1u);
        EXPECT_EQ(tray->questions[0].first,
                  "¿Seguro que deseas cambiar de cuenta?\n\n"
                  "El agente se cerrará y pedirá las credenciales la próxima vez que lo abras.");
        EXPECT_EQ(tray->questions[0].second, "Cambiar cuenta — Orvantis Agent");
        EXPECT_EQ(std::filesystem::exists(sandbox.path(".env")), !yes);
        EXPECT_EQ(cloud.count("PUT", OFFLINE_PATH), yes ? 1u : 0u);
        EXPECT_EQ(still_running, !yes);
        // The three events are the stop, the relaunch and the exit.
        EXPECT_EQ(recorded().size(), yes ? 3u : 0u);
    }
}

TEST_F(TrayTest, UnavailableTrayWarnsThrowsAndCreatesNothing) {
    tray->reason = "sin escritorio";
    testsupport::LogCapture logs("tray_icon");
    try {
        run_tray([](FakeIcon&) {});
        // Reached only if start() came back normally; the reason given by the tray must arrive as
        // the exception's text.
        FAIL() << "start returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sin escritorio");
    }
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"WARNING Tray icon deshabilitado: sin escritorio"}));
    EXPECT_EQ(tray->created, 0);
    EXPECT_EQ(tray_icon::internal::_current_icon(), nullptr);
    // After the failed start there is no icon, and notifying must still be harmless to the caller.
    EXPECT_NO_THROW(tray_icon::notify("t", "m"));
}

// Uses the platform's real tray instead of the fake one, without the fixture.
TEST(TrayFacility, NoDisplayMeansNoTray) {
    const auto display = platform::get_env("DISPLAY");
    const auto wayland = platform::get_env("WAYLAND_DISPLAY");
    platform::unset_env("DISPLAY");
    platform::unset_env("WAYLAND_DISPLAY");
    auto tray = platform::make_tray();
    // Asked while both variables are unset. They are put back before the ASSERT, which could
    // otherwise return and leave later tests without a display.
    const auto reason = tray->unavailable_reason();
    if (display) platform::set_env("DISPLAY", *display);
    if (wayland) platform::set_env("WAYLAND_DISPLAY", *wayland);
    ASSERT_TRUE(reason.has_value());
    EXPECT_FALSE(reason->empty());
}

}  // namespace

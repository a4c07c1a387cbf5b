// A whole setup run in process: the browser opener, the wait, its end by the page or by the
// time-out, and a port that another program holds.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/base_dir.h"
#include "modules/setup_wizard/setup_wizard.h"
#include "modules/setup_wizard/setup_wizard_service.h"
#include "setup_test_util.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "util/exit.h"

namespace {

using namespace std::chrono_literals;
using setuptest::send;

struct Exited {
    int code;
};

class SetupRunTest : public ::testing::Test {
  protected:
    // The opener's thread may outlive the test: what it records outlives it too.
    struct Opened {
        std::mutex mu;
        std::vector<std::string> urls;
    };

    void options(std::chrono::milliseconds timeout) {
        setup_wizard::RunOptions o;
        o.timeout = timeout;
        o.browser_delay = 20ms;
        o.open_browser = [opened = opened](const std::string& url) {
            std::lock_guard lock(opened->mu);
            opened->urls.push_back(url);
        };
        run_options.emplace(std::move(o));
    }
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(opened->mu);
        return opened->urls;
    }

    // The run on a thread of its own: the exit code it ended with, or nullopt when it returned.
    std::future<std::optional<int>> run(int port) {
        return std::async(std::launch::async, [port]() -> std::optional<int> {
            try {
                setup_wizard::run_setup("http://127.0.0.1:9/api/v1", port);
                return std::nullopt;
            } catch (const Exited& e) {
                return e.code;
            }
        });
    }

    static bool wait_until_serving(int port) {
        for (int i = 0; i < 500; ++i) {
            if (send(port, "GET", "/setup").status == 200) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testsupport::Sandbox box;
    config::ScopedBaseDirForTesting base_dir{box.dir()};
    util::ScopedExitHookForTesting exit_hook{[](int code) { throw Exited{code}; }};
    std::optional<setup_wizard::ScopedRunOptionsForTesting> run_options;
    testsupport::LogCapture logs{"setup_wizard"};
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
};

TEST_F(SetupRunTest, FinishEndsTheRunAndTheServiceKeepsServing) {
    options(60s);
    const int port = setuptest::free_port();
    auto result = run(port);
    ASSERT_TRUE(wait_until_serving(port));
    EXPECT_TRUE(logs.contains(
        "INFO Setup wizard disponible en http://localhost:" + std::to_string(port) + "/setup"));
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);  // still waiting

    EXPECT_EQ(send(port, "POST", "/setup/finish").status, 200);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_TRUE(logs.contains("INFO Setup completado. Iniciando agente..."));
    EXPECT_EQ(opened_urls(),
              std::vector<std::string>{"http://localhost:" + std::to_string(port) + "/setup"});

    // Still up after the run: the page loads, the signals answer.
    EXPECT_EQ(send(port, "GET", "/setup").status, 200);
    EXPECT_EQ(send(port, "GET", "/setup/done").status, 200);
}

TEST_F(SetupRunTest, NoSignalInTimeEndsTheAgentWithCode1) {
    options(300ms);
    const int port = setuptest::free_port();
    auto result = run(port);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_TRUE(logs.contains("ERROR Timeout en setup wizard. Cierra y vuelve a intentar."))
        << logs.joined();
    EXPECT_FALSE(logs.contains("Setup completado"));
}

TEST_F(SetupRunTest, PortHeldByAnotherProgramEndsAtOnceWithoutABrowser) {
    // The other program shares its port as freely as it can (SO_REUSEPORT, this library's
    // default), which must still not let the setup in beside it.
    httplib::Server other;
    other.Get("/setup", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<form>Contraseña</form>", "text/html");
    });
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { other.listen_after_bind(); });

    options(60s);
    auto result = run(port);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    const std::string p = std::to_string(port);
    EXPECT_TRUE(logs.contains("ERROR No se pudo abrir el puerto " + p)) << logs.joined();
    EXPECT_TRUE(logs.contains("AGENT_HTTP_PORT")) << logs.joined();
    EXPECT_FALSE(logs.contains("Setup wizard disponible"));
    std::this_thread::sleep_for(100ms);  // five times the opener's delay
    EXPECT_TRUE(opened_urls().empty());

    other.stop();
    serving.join();
}

}  // namespace

// The setup service against clients that do not play by the rules: slow ones, endless
// headers and bodies, lengths that cannot be read, and other pages that try to end the setup.
#include <gtest/gtest.h>

#include <cloud_server.h>

#include <atomic>
#include <memory>
#include <thread>

#include "config/base_dir.h"
#include "modules/setup_wizard/setup_wizard_service.h"
#include "setup_test_util.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using nlohmann::json;
using setup_wizard::SetupService;
using setuptest::body_of;
using setuptest::RawConnection;
using setuptest::status_of;

class SetupLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override { cloud.start(); }
    void TearDown() override { service.reset(); }

    void start(setup_wizard::RequestLimits limits = {}) {
        SetupService::Config config;
        config.api_url = cloud.api_url();
        config.port = 0;
        config.identity = {"caja-01", "Linux 6.1.0-test"};
        config.list_printers = [] { return std::vector<PrinterRecord>{}; };
        config.request_limits = limits;
        service = std::make_unique<SetupService>(std::move(config));
        ASSERT_TRUE(service->listen());
        service->serve();
    }
    int port() const { return service->port(); }
    std::string host() const { return "Host: localhost:" + std::to_string(port()) + "\r\n"; }
    std::string exchange(const std::string& request) {
        return setuptest::exchange(port(), request);
    }

    testsupport::Sandbox box;
    config::ScopedBaseDirForTesting base_dir{box.dir()};
    devcloud::CloudServer cloud;
    std::unique_ptr<SetupService> service;
};

// Clients that send a byte now and then hold their connection for the whole read time; the
// page must still be served beside more of them than the library has workers of its own.
TEST_F(SetupLimitsTest, StalledConnectionsDoNotKeepThePageFromBeingServed) {
    start();
    constexpr int STALLED = 20;
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < STALLED; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(port()));
        stalled.back()->send("GET /setup HTTP/1.1\r\n");
    }
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            for (auto& c : stalled) c->send("X");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(8);
    const auto page = client.Get("/setup", {{"Host", "localhost:" + std::to_string(port())}});
    stop = true;
    drip.join();
    ASSERT_TRUE(page) << "the page got no reply beside " << STALLED << " stalled connections";
    EXPECT_EQ(page->status, 200);
}

// Clients whose heads dribble in, a byte every half second, and that come back as soon as
// they are cut off: more of them than the service has places. Real requests still get their
// answers within a client's usual time-out, and a client that has sent its whole head and
// waits before its body (as for "100 Continue") is not taken for one of them.
TEST_F(SetupLimitsTest, SlowClientsComingBackAtOnceDoNotStarveThePage) {
    start();
    constexpr int SLOW = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> cut_off{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < SLOW; ++i)
        slow.emplace_back([&] {
            while (!stop) {
                try {
                    RawConnection c(port());
                    c.send("GET /setup HTTP/1.1\r\n");
                    while (!stop && !c.answered_or_closed() && c.send("X"))
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    if (!stop) ++cut_off;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    struct StopSlow {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~StopSlow() {
            stop = true;
            for (auto& t : threads) t.join();
        }
    } stop_slow{stop, slow};
    // Every place taken, the first ones long enough in their heads to be given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const std::string body = R"({"email":"nadie@example.com","password":"x"})";
    RawConnection waiting(port());
    waiting.send("POST /setup/connect HTTP/1.1\r\n" + host() +
                 "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(waiting.read_all(testsupport::scaled(std::chrono::seconds(2))),
              "HTTP/1.1 100 Continue\r\n\r\n");
    // Past the slow head time while slow clients are cut off and come back, within the read
    // time: the client that sent its head keeps its place for its body.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    waiting.send(body);
    EXPECT_EQ(status_of(waiting.read_all()), 401);

    // Spread over more than the read time, so that no moment when the slow clients' read times
    // run out lets the requests through.
    const httplib::Headers headers{{"Host", "localhost:" + std::to_string(port())}};
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        httplib::Client client("127.0.0.1", port());
        client.set_connection_timeout(testsupport::scaled(std::chrono::seconds(5)));
        client.set_read_timeout(testsupport::scaled(std::chrono::seconds(5)));
        const bool get = i % 2 == 0;
        const auto reply = get ? client.Get("/setup", headers)
                               : client.Post("/setup/connect", headers, body, "application/json");
        ASSERT_TRUE(reply) << "no answer: " << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, get ? 200 : 401);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }

    EXPECT_EQ(cloud.count("POST", "/api/v1/auth/agent-login"), 6u);
    EXPECT_GT(cut_off.load(), SLOW) << "the slow clients were never cut off";
}

// The read time is for the whole request: a byte every 100 ms does not stretch it.
TEST_F(SetupLimitsTest, AClientTooSlowIsAnswered408AtTheEndOfTheReadTime) {
    setup_wizard::RequestLimits limits;
    limits.read_time = std::chrono::milliseconds(800);
    start(limits);
    RawConnection c(port());
    const std::string request = "GET /setup HTTP/1.1\r\n" + host() + "\r\n";
    const auto began = std::chrono::steady_clock::now();
    for (char ch : request) {
        if (!c.send(std::string(1, ch))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string reply = c.read_all();
    EXPECT_EQ(status_of(reply), 408) << reply;
    EXPECT_EQ(json::parse(body_of(reply), nullptr, false),
              json({{"error", "La solicitud tardó demasiado en llegar."}}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(SetupLimitsTest, RequestsBeyondTheLimitsOrUnreadableAreRefusedWithTheirStatus) {
    start();
    const std::string h = host();
    std::string many_headers;
    for (int i = 0; i < 65; ++i) many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
    std::string big_chunked;
    for (int i = 0; i < 70; ++i) big_chunked += "400\r\n" + std::string(1024, 'a') + "\r\n";
    big_chunked += "0\r\n\r\n";
    const char* const bad_length = "La longitud de la solicitud (Content-Length) no es válida.";
    const char* const too_large = "La solicitud es demasiado grande.";
    const char* const headers_too_large = "Los encabezados de la solicitud son demasiado grandes.";
    const std::string connect =
        "POST /setup/connect HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string error;
    } cases[] = {
        {"65 headers", "GET /setup HTTP/1.1\r\n" + h + many_headers + "\r\n", 431,
         headers_too_large},
        {"one header of 20 KiB",
         "GET /setup HTTP/1.1\r\n" + h + "X-Big: " + std::string(20 * 1024, 'b') + "\r\n\r\n", 431,
         headers_too_large},
        {"a request line of 20 KiB", "GET /setup?" + std::string(20 * 1024, 'q') + " HTTP/1.1\r\n",
         431, headers_too_large},
        {"Content-Length 1e20", connect + "Content-Length: 100000000000000000000\r\n\r\n", 400,
         bad_length},
        {"Content-Length written 1e20", connect + "Content-Length: 1e20\r\n\r\n", 400, bad_length},
        {"Content-Length -5", connect + "Content-Length: -5\r\n\r\n", 400, bad_length},
        {"two different lengths", connect + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
         bad_length},
        {"a length beyond 64 KiB", connect + "Content-Length: 70000\r\n\r\n", 413, too_large},
        {"a chunked body beyond 64 KiB",
         connect + "Transfer-Encoding: chunked\r\n\r\n" + big_chunked, 413, too_large},
        {"a chunk size beyond 32 bits",
         connect + "Transfer-Encoding: chunked\r\n\r\nfffffffffff\r\n", 413, too_large},
        {"a chunk size that is no number", connect + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         400, "Solicitud inválida."},
        {"chunked and a length",
         connect + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
         "Solicitud inválida."},
        {"an unknown coding", connect + "Transfer-Encoding: gzip\r\n\r\n", 501,
         "La codificación de la solicitud no está admitida."},
        {"a folded header", "GET /setup HTTP/1.1\r\n" + h + "X-A: 1\r\n  2\r\n\r\n", 400,
         "Solicitud inválida."},
        {"no request line", "hola\r\n\r\n", 400, "Solicitud inválida."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(c.request);
        EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 300);
        EXPECT_EQ(json::parse(body_of(reply), nullptr, false), json({{"error", c.error}}));
    }
    EXPECT_EQ(cloud.count("POST", ".*"), 0u);
    EXPECT_FALSE(std::filesystem::exists(box.path(".env")));
    EXPECT_EQ(status_of(exchange("GET /setup HTTP/1.1\r\n" + h + "\r\n")), 200);
}

// An endless stream of short headers is cut off at the limit, not read to its end.
TEST_F(SetupLimitsTest, AnEndlessHeadIsCutOffAtItsLimit) {
    start();
    RawConnection c(port());
    c.send("GET /setup HTTP/1.1\r\n" + host());
    bool accepted = true;
    size_t sent = 0;
    std::string block;
    for (int i = 0; i < 1000; ++i)
        block += "X-H" + std::to_string(i) + ": " + std::string(80, 'h') + "\r\n";
    while (accepted && sent < (32u << 20)) {
        accepted = c.send(block);
        sent += block.size();
    }
    EXPECT_FALSE(accepted) << "the service read " << sent << " bytes of headers";
}

TEST_F(SetupLimitsTest, BodiesInEveryFramingReachTheService) {
    start();
    const std::string body = R"({"email":"nadie@example.com","password":"x"})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size() - 10);
    const std::string connect =
        "POST /setup/connect HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"a length",
         connect + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"a length said twice", connect + "Content-Length: " + std::to_string(body.size()) + ", " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked, with an extension and a trailer",
         connect + "Transfer-Encoding: chunked\r\n\r\n" + size + ";x=1\r\n" +
             body.substr(0, body.size() - 10) + "\r\na\r\n" + body.substr(body.size() - 10) +
             "\r\n0\r\nX-Trailer: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clear_requests();
        const std::string reply = exchange(c.request);
        EXPECT_EQ(status_of(reply), 401) << reply;
        const auto logins = cloud.requests("POST", "/api/v1/auth/agent-login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].json()["email"], "nadie@example.com");
    }

    // A client that waits for "100 Continue" gets it, then the reply.
    cloud.clear_requests();
    RawConnection c(port());
    c.send(connect + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    const std::string interim = c.read_all(std::chrono::seconds(1));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(body);
    EXPECT_EQ(status_of(c.read_all()), 401);
    EXPECT_EQ(cloud.count("POST", "/api/v1/auth/agent-login"), 1u);
}

// A bodyless POST (as `curl -X POST` sends it: no Content-Length at all) is an empty body.
TEST_F(SetupLimitsTest, APostWithoutAnyLengthHasAnEmptyBody) {
    start();
    const std::string reply =
        exchange("POST /setup/connect HTTP/1.1\r\n" + host() + "Accept: */*\r\n\r\n");
    EXPECT_EQ(status_of(reply), 401) << reply;
    const auto logins = cloud.requests("POST", "/api/v1/auth/agent-login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].json()["email"], "");

    const std::string finish =
        exchange("POST /setup/finish HTTP/1.1\r\n" + host() + "Accept: */*\r\n\r\n");
    EXPECT_EQ(status_of(finish), 200) << finish;
    EXPECT_EQ(body_of(finish), R"({"ok":true})");
    EXPECT_TRUE(service->wait_done(std::chrono::seconds(5)));
}

// An image or a link on another page must not end a setup that is waiting for its user; the
// address typed by the user (no site) and the page's own requests still do.
TEST_F(SetupLimitsTest, OnlyTheUserOrTheServicesOwnPageEndsTheSetup) {
    start();
    const std::string done = "GET /setup/done HTTP/1.1\r\n" + host();
    for (const char* site : {"cross-site", "Cross-Site", "same-site"}) {
        SCOPED_TRACE(site);
        const std::string reply =
            exchange(done + "Sec-Fetch-Site: " + site + "\r\nSec-Fetch-Dest: image\r\n\r\n");
        EXPECT_EQ(status_of(reply), 403) << reply;
    }
    EXPECT_FALSE(service->wait_done(std::chrono::milliseconds(200)));

    const std::string own = "POST /setup/finish HTTP/1.1\r\n" + host() +
                            "Origin: http://localhost:" + std::to_string(port()) +
                            "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(status_of(exchange(own)), 200);
    EXPECT_TRUE(service->wait_done(std::chrono::seconds(5)));
    EXPECT_EQ(status_of(exchange(done + "Sec-Fetch-Site: none\r\n\r\n")), 200);
}

}  // namespace

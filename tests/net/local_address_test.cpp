// Requests that must not reach this computer or its link: the address rule itself, and the
// refusal after name resolution and on a redirect, against a real server on every interface.
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "platform/sockets.h"

namespace {

TEST(LocalAddress, LoopbackLinkLocalAndUnspecifiedInEveryFormAreLocal) {
    struct Case {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"169.254.169.254", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"febf::ffff", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:169.254.1.1", true},
        {"::ffff:0.0.0.0", true},
        {"128.0.0.1", false},
        {"169.253.255.255", false},
        {"169.255.0.1", false},
        {"0.0.0.1", false},
        {"10.0.0.1", false},
        {"192.168.1.20", false},
        {"192.0.2.2", false},
        {"fec0::1", false},
        {"fd00::2", false},
        {"::2", false},
        {"::ffff:8.8.8.8", false},
        {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        const std::string ip = platform::ip_address_from_text(c.address);
        // Stops here because an empty address counts as not local, so text that failed to parse
        // would pass the false cases unnoticed.
        ASSERT_FALSE(ip.empty()) << c.address;
        EXPECT_EQ(net::is_local_address(ip), c.local) << c.address;
        // The round trip also shows that a mapped address keeps its IPv6 form.
        EXPECT_EQ(platform::ip_address_text(ip), c.address);
    }
    EXPECT_FALSE(net::is_local_address(""));
}

// Narrower than is_local_address: link-local and unspecified hosts are local there but not
// loopback here. The whole host name is compared, ignoring case, so localhost.example.com does not
// match, and text that is no URL gives false.
TEST(LocalAddress, TheCloudIsOnThisComputerOnlyWhenItsHostIsLoopback) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://localhost:9000", true},
        {"http://LOCALHOST/api", true},
        {"http://127.0.0.1:9000/x", true},
        {"https://127.9.9.9", true},
        {"http://[::1]:9000", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"https://api.example.com", false},
        {"http://169.254.169.254/", false},
        {"http://0.0.0.0:9000", false},
        {"http://[fe80::1]/", false},
        {"http://localhost.example.com", false},
        {"no es una url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(net::is_loopback_url(c.url), c.loopback) << c.url;
}

// An IPv4 address of this computer outside loopback and link-local, or "".
std::string own_network_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        // An interface may have no address at all, in which case the pointer is null.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const std::string ip = platform::ip_address_bytes(i->ifa_addr, sizeof(sockaddr_in));
        if (!net::is_local_address(ip)) found = platform::ip_address_text(ip);
    }
    ::freeifaddrs(list);
    // The result is a string of its own, so it stays valid after the list is freed.
    return found;
}

// A document server on every interface of this computer, so that it can be reached through a
// neighbour's address (this computer's own on its network) as well as through loopback.
class RefusedAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Get("/doc.pdf", [&](const httplib::Request&, httplib::Response& res) {
            ++served;
            res.set_content("%PDF-1.4 secreto", "application/pdf");
        });
        server.Get("/to-local", [&](const httplib::Request&, httplib::Response& res) {
            ++served;
            // The port is read when a request arrives, by which time SetUp has filled it in.
            res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/doc.pdf");
        });
        // Binding happens before the thread starts, so the port is known to the tests and to the
        // redirect handler from the first request on.
        port = server.bind_to_any_port("0.0.0.0");
        thread = std::thread([&] { server.listen_after_bind(); });
    }
    void TearDown() override {
        // The thread sits in listen_after_bind until the server is stopped; joining first would
        // wait forever.
        server.stop();
        thread.join();
    }
    // Returns "" when the request succeeds and the error text when it fails with an HttpError.
    // Redirects are followed, so the refusal can come from a later hop as well as from the URL
    // given.
    std::string get_error(const std::string& url, bool refuse) {
        net::Request r;
        r.url = url;
        r.follow_redirects = true;
        r.refuse_local_addresses = refuse;
        try {
            net::perform(r);
        } catch (const net::HttpError& e) {
            return e.what();
        }
        return "";
    }
    // An IPv6 host must already be in brackets, since the port is appended directly.
    std::string at(const std::string& host, const char* path) {
        return "http://" + host + ":" + std::to_string(port) + path;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Counted on the server's threads and read by the test, hence atomic.
    std::atomic<int> served{0};
};

TEST_F(RefusedAddress, RefusedBeforeConnectingWhateverNameOrFormTheUrlGives) {
    for (const char* host : {"127.0.0.1", "localhost", "127.1", "[::ffff:127.0.0.1]", "0.0.0.0"}) {
        const std::string error = get_error(at(host, "/doc.pdf"), true);
        EXPECT_NE(error.find("Dirección no permitida: "), std::string::npos)
            << host << ": " << error;
        EXPECT_NE(error.find(net::REFUSED_ADDRESS_KEYWORD), std::string::npos) << error;
        EXPECT_EQ(error.find("secreto"), std::string::npos) << error;
    }
    EXPECT_EQ(served, 0) << "no request reached the server";
    // The same server answers once the refusal is off, so the failures above were not caused by an
    // unreachable server.
    EXPECT_EQ(get_error(at("127.0.0.1", "/doc.pdf"), false), "") << "allowed when not asked";
    EXPECT_EQ(served, 1);
}

TEST_F(RefusedAddress, ARedirectToThisComputerIsRefusedToo) {
    // This computer's address on its network stands for a neighbour that may be reached.
    const std::string neighbour = own_network_address();
    // Tries the address with the refusal on, since finding one does not prove that a request to it
    // gets through; without a working neighbour the redirect cannot be tested.
    if (neighbour.empty() || !get_error(at(neighbour, "/doc.pdf"), true).empty())
        GTEST_SKIP() << "no address of this computer outside loopback";
    // The trial request above was counted too.
    served = 0;
    const std::string error = get_error(at(neighbour, "/to-local"), true);
    EXPECT_NE(error.find("Dirección no permitida: 127.0.0.1 "), std::string::npos) << error;
    EXPECT_NE(error.find(net::REFUSED_ADDRESS_KEYWORD), std::string::npos) << error;
    // One request for the redirect itself; following it to /doc.pdf would have made two.
    EXPECT_EQ(served, 1) << "the redirect was not followed";
}

}  // namespace

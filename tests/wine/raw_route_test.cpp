// The raw route of print_job through the real spooler, into a CUPS capture queue.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "imaging/image.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "platform/spooler.h"
#include "platform/system_call_error.h"
#include "support/page_store.h"
#include "wine/wine_support.h"

namespace {

using namespace std::chrono_literals;
using wine_test::WinePrinter;

std::string every_byte_value(int times) {
    std::string s;
    for (int t = 0; t < times; ++t)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

class WineRawRoute : public ::testing::Test {
  protected:
    void SetUp() override { wine_test::clear_capture("raw"); }

    std::string print_and_capture(const std::string& printer, const std::string& type,
                                  const std::string& bytes) {
        wine_test::clear_capture("raw");
        print_engine::print_job(printer, type, 1, std::nullopt, bytes);
        return wine_test::wait_for_bytes("raw", bytes.size(), 30s).value_or("<sin archivo>");
    }
};

TEST_F(WineRawRoute, BytesReachTheQueueUnchanged) {
    struct Case {
        const char* type;
        std::string bytes;
    };
    const Case cases[] = {
        {"raw", every_byte_value(4)},
        {"escpos", std::string("\x1B\x40"
                               "Caja 1\n\x1D\x56\x41\x00",
                               13)},
        {"raw", std::string(1, '\0')},
        {"raw", std::string(300000, '\xFF') + "fin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ", " + std::to_string(c.bytes.size()) + " bytes");
        const std::string got = print_and_capture(wine_test::queue("raw"), c.type, c.bytes);
        EXPECT_EQ(got.size(), c.bytes.size());
        EXPECT_TRUE(got == c.bytes);
    }
}

TEST_F(WineRawRoute, PrintsThroughNamesCupsRefuses) {
    std::wstring long_name(200, L'\u00e9');
    long_name.replace(0, 6, L"Cocina");
    WinePrinter nandu(L"Caja \u00d1and\u00fa", wine_test::queue("raw"));
    WinePrinter longer(long_name, wine_test::queue("raw"));
    for (const WinePrinter* p : {&nandu, &longer}) {
        SCOPED_TRACE(p->name());
        const std::string bytes = "\x1B@ticket para " + p->name();
        EXPECT_EQ(print_and_capture(p->name(), "raw", bytes), bytes);
    }
}

// A printer the spooler does not know fails at OpenPrinter, with the code, the call and the
// system's text for the code, whatever the name is made of.
TEST_F(WineRawRoute, UnknownPrinterFailsWithTheSpoolerError) {
    const std::string names[] = {
        "no_existe",
        "Caja \xC3\x91"
        "and\xC3\xBA",
        std::string(200, 'x'),
        std::string(100, 'a') + "\xC3\xB1" + std::string(97, 'b'),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        try {
            print_engine::print_job(name, "raw", 1, std::nullopt, "abc");
            ADD_FAILURE() << "printed on a printer that does not exist";
        } catch (const platform::SpoolerError& e) {
            EXPECT_EQ(e.call(), "OpenPrinter");
            EXPECT_EQ(e.code(), static_cast<unsigned long>(ERROR_INVALID_PRINTER_NAME));
            const std::string prefix = "OpenPrinter falló (error Windows 1801): ";
            const std::string what = e.what();
            ASSERT_EQ(what.substr(0, prefix.size()), prefix);
            const std::string message = what.substr(prefix.size());
            EXPECT_FALSE(message.empty());
            EXPECT_EQ(
                wine_test::system_message(ERROR_INVALID_PRINTER_NAME).substr(0, message.size()),
                message);
        }
    }
    EXPECT_FALSE(wine_test::wait_for_bytes("raw", 1, 500ms).has_value());
}

// Spoolers that will not print the document: a queue that refuses jobs, a paused one (it
// holds them) and one deleted while the agent runs. Wine's spooler takes the document and
// drops it when CUPS says no, so the calls may well succeed; what must hold is that nothing
// crashes, that a failure says which call failed and why, that nothing is printed and that
// nothing stays open.
TEST_F(WineRawRoute, SpoolerThatWillNotPrintLeavesNothingOpen) {
    wine_test::run_unix(
        {L"/usr/sbin/lpadmin", L"-x", wine_test::wide(wine_test::queue("deleted"))});
    std::this_thread::sleep_for(2s);
    const auto pages = testsupport::store_pages({imaging::Gray8(16, 16, 0)});
    for (const char* role : {"refusing", "paused", "deleted"}) {
        SCOPED_TRACE(role);
        const std::string printer = wine_test::queue(role);
        wine_test::clear_capture(role);
        const auto attempt = [&] {
            try {
                print_engine::print_job(printer, "raw", 2, std::nullopt, "abc");
                print_engine::GdiPageBuffers buffers;
                print_engine::_windows_gdi_images(printer, pages, buffers);
            } catch (const platform::SystemCallError& e) {  // the spooler's or the GDI's
                EXPECT_EQ(
                    std::string(e.what()).rfind(
                        e.call() + " falló (error Windows " + std::to_string(e.code()) + "): ", 0),
                    0u)
                    << e.what();
            } catch (const print_engine::PrintError& e) {
                EXPECT_NE(
                    std::string(e.what()).find("falló para '" + printer + "' (error Windows "),
                    std::string::npos)
                    << e.what();
            }
        };
        attempt();  // first use sets up the spooler's and the logger's own state
        const auto before = wine_test::resources();
        for (int i = 0; i < 3; ++i) attempt();
        EXPECT_EQ(wine_test::describe(wine_test::resources()), wine_test::describe(before));
        EXPECT_FALSE(wine_test::wait_for_bytes(role, 1, 2s).has_value());
    }
}

}  // namespace

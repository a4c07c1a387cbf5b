// The spooler facility over the real Win32 spooler: what it reads and how its failures read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/spooler.h"
#include "wine/wine_support.h"

namespace {

std::wstring widen_ascii(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST(WineSpooler, EnumeratesTheQueuesAndReadsTheirInformation) {
    auto spooler = platform::make_spooler();
    const auto names = spooler->enum_printers();
    for (const auto& q : wine_test::cups_queues())
        EXPECT_NE(std::find(names.begin(), names.end(), q), names.end()) << q;

    const auto info = spooler->open(wine_test::queue("raw"))->info();
    EXPECT_EQ(info.status, 0u);
    EXPECT_EQ(info.driver_name, wine_test::driver_of(widen_ascii(wine_test::queue("raw"))));
}

// Calls made out of order fail inside the spooler itself: each error names the call, the
// code and the system's text, and the printer is still closed.
TEST(WineSpooler, FailedCallsNameTheCallTheCodeAndTheReason) {
    using Printer = platform::SpoolerPrinter;
    struct Case {
        const char* call;
        unsigned long code;
        std::function<void(Printer&)> steps;
    };
    const Case cases[] = {
        {"WritePrinter", ERROR_SPL_NO_STARTDOC, [](Printer& p) { p.write("x"); }},
        {"EndDocPrinter", ERROR_SPL_NO_STARTDOC, [](Printer& p) { p.end_doc(); }},
        {"StartDocPrinter", ERROR_INVALID_PRINTER_STATE,
         [](Printer& p) {
             p.start_doc("OrvantisJob", "RAW");
             p.start_doc("OrvantisJob", "RAW");
         }},
    };
    auto spooler = platform::make_spooler();
    const auto run = [&](const Case& c) {
        SCOPED_TRACE(c.call);
        try {
            auto printer = spooler->open(wine_test::queue("bulk"));
            c.steps(*printer);
            ADD_FAILURE() << "no call failed";
        } catch (const platform::SpoolerError& e) {
            EXPECT_EQ(e.call(), c.call);
            EXPECT_EQ(e.code(), c.code);
            // Wine knows no text for some spooler codes; the error then says so.
            std::string reason = wine_test::system_message(c.code);
            if (reason.empty()) reason = "sin descripción del sistema";
            EXPECT_EQ(std::string(e.what()), std::string(c.call) + " falló (error Windows " +
                                                 std::to_string(c.code) + "): " + reason);
        }
    };
    for (const auto& c : cases) run(c);  // the first document sets up the spooler's own state
    const auto before = wine_test::resources();
    for (const auto& c : cases) run(c);
    EXPECT_EQ(wine_test::describe(wine_test::resources()), wine_test::describe(before));
}

}  // namespace

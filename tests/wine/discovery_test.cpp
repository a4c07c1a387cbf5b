// Windows discovery through the real spooler: Wine lists the CUPS queues as Windows printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "modules/printer_discovery/printer_discovery.h"
#include "wine/wine_support.h"

namespace {

using wine_test::WinePrinter;

// Returns a pointer into the caller's list, or null when no record has that exact name. The list
// must outlive the pointer, so pass a named variable and not the result of a call.
const PrinterRecord* find(const std::vector<PrinterRecord>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const PrinterRecord& r) { return r.system_name == name; });
    return it == list.end() ? nullptr : &*it;
}

// Turns each byte into one wide character, which is right only for ASCII. The two UTF-8 bytes of
// an Ñ would become two characters.
std::wstring widen_ascii(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST(WineDiscovery, ListsEveryCupsQueueAsALocalWindowsPrinter) {
    const auto queues = wine_test::cups_queues();
    for (const char* role : {"raw", "gdi", "pos", "refusing", "paused", "bulk"})
        ASSERT_NE(std::find(queues.begin(), queues.end(), wine_test::queue(role)), queues.end())
            << "the harness makes this queue: " << role;
    const auto printers = printer_discovery::get_local_printers();
    for (const auto& q : queues) {
        SCOPED_TRACE(q);
        const PrinterRecord* r = find(printers, q);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->name, q);
        EXPECT_EQ(r->connection_type, "usb");
        EXPECT_EQ(r->platform, "windows");
        // Stops the test here when there is no driver, since the lines below dereference it.
        ASSERT_TRUE(r->driver.has_value());
        EXPECT_EQ(*r->driver, wine_test::driver_of(widen_ascii(q)));
        EXPECT_FALSE(r->driver->empty());
        nlohmann::ordered_json caps = {{"platform", "windows"}, {"driver", *r->driver}};
        // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
        // values.
        EXPECT_EQ(r->to_json().dump(), nlohmann::ordered_json({{"system_name", q},
                                                               {"name", q},
                                                               {"connection_type", "usb"},
                                                               {"capabilities", caps}})
                                           .dump());
    }
}

// Names CUPS refuses, carried as Windows printers: UTF-16 in the spooler, UTF-8 in the record.
TEST(WineDiscovery, KeepsNonAsciiAndLongNamesExact) {
    std::wstring long_name;
    while (long_name.size() < 200) long_name += L"Impresora térmica Ñ ";
    // The phrase has 20 characters, so ten turns give exactly 200; the cut holds that length if
    // the phrase changes. The name ends in a space, which must survive too.
    long_name.resize(200);
    WinePrinter nandu(L"Caja \u00d1and\u00fa", wine_test::queue("raw"));
    WinePrinter longer(long_name, wine_test::queue("raw"));

    const auto printers = printer_discovery::get_local_printers();
    for (const WinePrinter* p : {&nandu, &longer}) {
        SCOPED_TRACE(p->name());
        const PrinterRecord* r = find(printers, p->name());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->name, p->name());
        EXPECT_EQ(r->connection_type, "usb");
    }
    // The literal is split because a hex escape takes every hex digit that follows, and the "a" of
    // "and" is one.
    EXPECT_EQ(nandu.name(),
              "Caja \xC3\x91"
              "and\xC3\xBA");
}

TEST(WineDiscovery, LeavesVirtualPrintersOutWhateverTheirCase) {
    WinePrinter fax(L"FAX", wine_test::queue("raw"));
    WinePrinter office(L"Fax Oficina", wine_test::queue("raw"));
    const auto printers = printer_discovery::get_local_printers();
    EXPECT_EQ(find(printers, "FAX"), nullptr);
    // Only the whole name counts as virtual: "FAX" is dropped in capitals, but a name that merely
    // begins with "Fax" stays.
    EXPECT_NE(find(printers, "Fax Oficina"), nullptr);
}

}  // namespace

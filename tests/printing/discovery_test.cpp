/*
 * Checks how printers are found and turned into records, on the lpstat route of Linux and macOS
 * and on the spooler route of Windows. The parser is first fed fixed text; then whole listings run
 * against the real CUPS queues, against lpstat scripts put on the PATH, or against a fake spooler.
 * The system name set by a test decides the route, and the captured log is compared along with the
 * records. Where a loop compares whole log lines, it clears the log at the start of each round.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "modules/printer_discovery/printer_discovery.h"
#include "modules/printer_discovery/printer_discovery_internal.h"
#include "platform/system.h"
#include "printing_fixture.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/system_name.h"

namespace {

using namespace printing_test;
using printer_discovery::get_local_printers;
using printer_discovery::internal::records_from_lpstat;
using testsupport::FakeSpooler;

// A record as the lpstat route makes it. The driver stays nullopt, so the JSON has no driver key;
// an empty string would write one, as the Windows printer without a driver shows.
PrinterRecord unix_record(const std::string& system_name, const std::string& name,
                          const std::string& connection, const std::string& platform) {
    return {system_name, name, connection, platform, std::nullopt};
}

// Keeps list order and duplicates, so a comparison also catches a queue that is listed twice or
// out of place.
std::vector<std::string> system_names(const std::vector<PrinterRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.system_name);
    return out;
}

TEST(LpstatOutput, QueueLinesBecomeRecords) {
    // 100000 characters, so a parser with a short fixed line buffer would cut the name or split
    // the line in two.
    const std::string huge(100000, 'Q');
    // A record takes its name from the first word of a line. A line that begins with a tab is the
    // reason for the queue above it and gives no record, while one with blanks before its tab
    // still does. So the three lines of the rejecting case give two names, Caja and Oficina. Each
    // invalid byte becomes one U+FFFD, three bytes in UTF-8: ff fe turns into six bytes.
    struct Case {
        std::string label, output;
        std::vector<std::string> system_names;
    } cases[] = {
        {"plain",
         "Caja_1 accepting requests since Mon 01 Jan\nOficina accepting requests\n",
         {"Caja_1", "Oficina"}},
        {"no final line break", "Caja_1 accepting", {"Caja_1"}},
        {"leading blanks and tabs", "   \tOficina\t accepting\n", {"Oficina"}},
        {"reason line of a rejecting queue",
         "Caja not accepting requests since Sun 20 Dec 2026 -\n\tRejecting Jobs\nOficina "
         "accepting\n",
         {"Caja", "Oficina"}},
        {"CRLF line ends", "Caja_1 accepting\r\nOficina\r\n", {"Caja_1", "Oficina"}},
        {"blank and white-space lines", "\n   \n\t\r\nCaja\n\f\v\n\n", {"Caja"}},
        {"nothing at all", "", {}},
        {"duplicates kept, order kept", "B x\nA x\nB x\n", {"B", "A", "B"}},
        {"very long line",
         huge + " accepting " + std::string(50000, 'z') + "\nFin\n",
         {huge, "Fin"}},
        {"invalid UTF-8 made valid",
         "Caja\xff\xfe_2 accepting\n",
         {"Caja\xef\xbf\xbd\xef\xbf\xbd_2"}},
        {"multi-byte name kept", "Impresora_Cocina_Ñandú x\n", {"Impresora_Cocina_Ñandú"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system_names(records_from_lpstat(c.output, "linux")), c.system_names) << c.label;
    }
}

// Each underscore of the queue name becomes one space in the display name, with no trimming or
// joining: ipp:__srv_Caja gets two spaces, and _Oficina_ keeps one at each end. The system name
// stays as lpstat wrote it. On macOS the ipp: name makes the connection "network".
TEST(LpstatOutput, NameAndConnectionFollowThePlatform) {
    EXPECT_EQ(records_from_lpstat("Caja_1 accepting\n", "macos"),
              (std::vector{unix_record("Caja_1", "Caja 1", "usb", "macos")}));
    EXPECT_EQ(records_from_lpstat("ipp:__srv_Caja x\n", "macos"),
              (std::vector{unix_record("ipp:__srv_Caja", "ipp:  srv Caja", "network", "macos")}));
    // On Linux every printer is "usb", whatever its name.
    EXPECT_EQ(records_from_lpstat("ipp:__srv_Caja x\n_Oficina_ x\n", "linux"),
              (std::vector{unix_record("ipp:__srv_Caja", "ipp:  srv Caja", "usb", "linux"),
                           unix_record("_Oficina_", " Oficina ", "usb", "linux")}));
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(
        records_from_lpstat("Caja_1 x\n", "linux")[0].to_json().dump(),
        R"({"system_name":"Caja_1","name":"Caja 1","connection_type":"usb","capabilities":{"platform":"linux"}})");
}

// Gives a test its own folder for scripts, a capture of the discovery log and a system name to
// set. The name has to be set before the listing, because it picks the route.
class Discovery : public ::testing::Test {
  protected:
    testsupport::Sandbox box;
    testsupport::LogCapture log{"printer_discovery"};
    testsupport::SystemNameForTest system_name;
};

TEST_F(Discovery, LinuxAndMacosListTheRealCupsQueues) {
    if (!require_cups()) return;
    // FreeBSD is a system without a route of its own here: it is listed and logged as Linux.
    for (const std::string system : {"Linux", "Darwin", "FreeBSD"}) {
        system_name.set(system);
        log.clear();
        const auto printers = get_local_printers();
        const std::string platform = system == "Darwin" ? "macos" : "linux";
        const std::string label = system == "Darwin" ? "macOS" : "Linux";
        // Other tests may add queues of their own meanwhile: the set-up queues must be there,
        // in the scheduler's (alphabetical) order.
        std::vector<PrinterRecord> setup_ones;
        // The outer loop runs over the listing and not over SETUP_QUEUES, so setup_ones keeps the
        // listing's order and a wrong order fails the comparison below.
        for (const auto& p : printers)
            for (const auto& q : SETUP_QUEUES)
                if (p.system_name == q) setup_ones.push_back(p);
        EXPECT_EQ(setup_ones,
                  (std::vector{unix_record("Caja_1", "Caja 1", "usb", platform),
                               unix_record("Cocina_Barra", "Cocina Barra", "usb", platform),
                               unix_record("Oficina", "Oficina", "usb", platform)}))
            << system;
        // The count is taken from the listing itself, because queues of other tests may be in it
        // and a fixed number would fail then.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO " + label + ": " +
                                                         std::to_string(printers.size()) +
                                                         " impresoras encontradas"}))
            << system;
    }
}

TEST_F(Discovery, LpstatExitCodeIsIgnoredAndOnlyItsOutputCounts) {
    system_name.set("Linux");
    // With arguments other than a single -a the script prints nothing, so finding the two names
    // also proves how lpstat was called. Neither the line of blanks nor the text on stderr may
    // count as a queue: the log has to say 2.
    write_script(box.dir(), "lpstat",
                 "[ \"$*\" = \"-a\" ] || exit 9\n"
                 "echo 'Caja_1 accepting requests'\necho 'Ruido en stderr' >&2\n"
                 "echo '   '\necho 'Oficina accepting'\nexit 1\n");
    ScopedPath path(box.dir(), true);
    EXPECT_EQ(system_names(get_local_printers()), (std::vector<std::string>{"Caja_1", "Oficina"}));
    EXPECT_TRUE(log.contains("INFO Linux: 2 impresoras encontradas")) << log.joined();
}

// A missing program gives a warning and an empty list, not an exception. The log is not cleared
// between the two calls, so both messages are compared in one list.
TEST_F(Discovery, MissingLpstatWarnsPerPlatform) {
    ScopedPath path(box.dir(), false);  // a PATH without lpstat
    system_name.set("Linux");
    EXPECT_TRUE(get_local_printers().empty());
    system_name.set("Darwin");
    EXPECT_TRUE(get_local_printers().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARNING lpstat no encontrado. Instala CUPS: sudo apt install cups",
                               "WARNING lpstat no encontrado. ¿Está instalado CUPS?"}));
}

TEST_F(Discovery, HangingLpstatIsStoppedAfterFiveSeconds) {
    // exec puts sleep in the shell's place under the same process id, so the id in the file is
    // that of the process that hangs. Without exec the check at the end would watch the shell
    // while sleep might live on.
    write_script(box.dir(), "lpstat",
                 "echo Caja_1 x\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");
    ScopedPath path(box.dir(), true);
    for (const std::string system : {"Linux", "Darwin"}) {
        system_name.set(system);
        log.clear();
        const auto start = std::chrono::steady_clock::now();
        // What it printed before hanging is not used: the listing failed as a whole.
        EXPECT_TRUE(get_local_printers().empty());
        // A lower bound only, since a loaded machine may take longer. steady_clock is not moved by
        // changes of the system time.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
        const std::string label = system == "Darwin" ? "macOS" : "Linux";
        const std::string why = "El programa 'lpstat' no terminó en 5 s y fue detenido";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "ERROR Error detectando impresoras " + label + ": " + why,
                                   "WARNING CUPS no responde: " + why}));
        // The process may need a moment to disappear after the listing has returned, hence the
        // wait of up to 10 s. The script overwrites the pid file, so the id read belongs to this
        // round.
        EXPECT_TRUE(wait_until([&] { return process_ended(std::stoi(box.read("pid"))); }, 10s));
    }
}

// Runs the Windows route on any machine, with the fake spooler in the real one's place. The
// spooler is declared before the seam because members are built in that order and the seam takes
// the pointer.
class WindowsDiscovery : public Discovery {
  protected:
    void SetUp() override { system_name.set("Windows"); }
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>();
    printer_discovery::ScopedSpoolerForTesting seam{spooler};
};

// A record as the Windows route makes it. The driver is set even when the printer has none: it is
// then an empty string, which to_json writes out.
PrinterRecord windows_record(const std::string& system_name, const std::string& name,
                             const std::string& connection, const std::string& driver) {
    return {system_name, name, connection, "windows", driver};
}

// FAX is dropped but Fax Oficina stays, so starting with that word does not make a printer
// virtual; onenote (DESKTOP) is dropped together with its suffix. A shared printer shows the part
// after its last backslash and counts as "network". Unlike on the lpstat route, underscores stay
// in the display name: Oficina_HP.
TEST_F(WindowsDiscovery, RecordsVirtualPrintersAndPendingDeletion) {
    spooler->add_printer("Microsoft Print to PDF", "Microsoft Print To PDF");
    spooler->add_printer("EPSON TM-T20 Caja", "EPSON TM-T20II Receipt5");
    spooler->add_printer("FAX");
    spooler->add_printer("Fax Oficina", "Fax Driver");
    spooler->add_printer("\\\\SERVIDOR\\Oficina_HP", "HP Universal Printing PCL 6");
    spooler->add_printer("onenote (DESKTOP)");
    // The value is 0x84, with two bits set, so comparing it with a single flag would miss this
    // printer; the flag has to be tested as a bit.
    spooler->add_printer("Vieja", "Generic", 4 | 0x80);
    spooler->add_printer("Sin driver");
    spooler->add_printer("Pausada", "Generic", 1);  // paused is not pending deletion

    const auto printers = get_local_printers();
    EXPECT_EQ(printers,
              (std::vector{windows_record("EPSON TM-T20 Caja", "EPSON TM-T20 Caja", "usb",
                                          "EPSON TM-T20II Receipt5"),
                           windows_record("Fax Oficina", "Fax Oficina", "usb", "Fax Driver"),
                           windows_record("\\\\SERVIDOR\\Oficina_HP", "Oficina_HP", "network",
                                          "HP Universal Printing PCL 6"),
                           windows_record("Sin driver", "Sin driver", "usb", ""),
                           windows_record("Pausada", "Pausada", "usb", "Generic")}));
    // Entry 3 is "Sin driver", because dropped printers leave no gap in the result.
    EXPECT_EQ(
        printers[3].to_json().dump(),
        R"({"system_name":"Sin driver","name":"Sin driver","connection_type":"usb","capabilities":{"platform":"windows","driver":""}})");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DEBUG Ignorando impresora virtual: Microsoft Print to PDF",
                                        "DEBUG Ignorando impresora virtual: FAX",
                                        "DEBUG Ignorando impresora virtual: onenote (DESKTOP)",
                                        "DEBUG Ignorando impresora en eliminación: Vieja",
                                        "INFO Windows: 5 impresoras activas encontradas"}));

    // Virtual printers are never opened; every printer opened is queried once and closed.
    std::vector<std::string> expected = {"EnumPrinters"};
    // Nine printers less the three virtual ones make six. Vieja is one of the six: it is opened
    // and queried before it is left out.
    for (int i = 0; i < 6; ++i)
        expected.insert(expected.end(), {"OpenPrinter", "GetPrinter", "ClosePrinter"});
    EXPECT_EQ(spooler->call_names(), expected);
    EXPECT_EQ(spooler->open_handles(), 0);
}

// Rota fails at the open and Muda at the query, yet both write the same message, and the code 1801
// does not show in it. The listing goes on after each failure, so Oficina, added last, is still
// found.
TEST_F(WindowsDiscovery, PrinterThatCannotBeOpenedOrQueriedIsLeftOut) {
    spooler->add_printer("Caja", "A");
    spooler->add_printer("Rota", "B");
    spooler->add_printer("Muda", "C");
    spooler->add_printer("Oficina", "D");
    spooler->fail_next("OpenPrinter", "Rota");
    spooler->fail_next("GetPrinter", "Muda", 0, 1801, "El nombre de impresora no es válido");

    EXPECT_EQ(system_names(get_local_printers()), (std::vector<std::string>{"Caja", "Oficina"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DEBUG No se pudo abrir impresora 'Rota' — omitida",
                                        "DEBUG No se pudo abrir impresora 'Muda' — omitida",
                                        "INFO Windows: 2 impresoras activas encontradas"}));
    EXPECT_EQ(spooler->open_handles(), 0);  // the one that opened but failed the query closed too
}

// The failure is logged with the system's code and text and does not throw, so a caller gets the
// same empty list as on a computer without printers.
TEST_F(WindowsDiscovery, FailedEnumerationGivesAnEmptyList) {
    spooler->add_printer("Caja");
    spooler->fail_next("EnumPrinters", "", 0, 1722, "El servidor RPC no está disponible");
    EXPECT_TRUE(get_local_printers().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ERROR Error detectando impresoras Windows: EnumPrinters falló "
                               "(error Windows 1722): El servidor RPC no está disponible"}));
}

// The fake spooler still holds Caja after the switch, so the empty list proves that the second
// call took the lpstat route and that the first call's platform was not remembered.
TEST_F(WindowsDiscovery, PlatformIsAskedAtEveryCall) {
    spooler->add_printer("Caja");
    EXPECT_EQ(get_local_printers().at(0).platform, "windows");
    system_name.set("Linux");
    ScopedPath path(box.dir(), false);
    EXPECT_TRUE(get_local_printers().empty());
    EXPECT_TRUE(log.contains("WARNING lpstat no encontrado. Instala CUPS: sudo apt install cups"));
}

}  // namespace

// A CUPS scheduler that does not answer is not "no printers": discovery says so with lpstat's
// own text, and a scheduler without queues is still an empty list.
#include <gtest/gtest.h>

#include "modules/printer_discovery/printer_discovery.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "printing_fixture.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/system_name.h"

namespace {

using namespace printing_test;
using printer_discovery::discover_local_printers;

class SchedulerDown : public ::testing::Test {
  protected:
    void TearDown() override { platform::unset_env("CUPS_SERVER"); }
    testsupport::Sandbox box;
    testsupport::LogCapture log{"printer_discovery"};
    testsupport::SystemNameForTest system_name;
};

TEST_F(SchedulerDown, RealLpstatWithoutASchedulerIsUnreachableNotEmpty) {
    platform::set_env("CUPS_SERVER", "127.0.0.1:1");  // nothing listens there
    for (const std::string system : {"Linux", "Darwin"}) {
        system_name.set(system);
        log.clear();
        const auto found = discover_local_printers();
        EXPECT_TRUE(found.printers.empty());
        ASSERT_TRUE(found.unreachable.has_value()) << system;
        EXPECT_EQ(*found.unreachable, "lpstat: Scheduler is not running.");
        const std::string label = system == "Darwin" ? "macOS" : "Linux";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "INFO " + label + ": 0 impresoras encontradas",
                                   "WARNING CUPS no responde: lpstat: Scheduler is not running."}));
    }
}

TEST_F(SchedulerDown, SchedulerThatAnswersWithoutQueuesIsAnEmptyList) {
    // lpstat in the user's language; asked for the scheduler, it answers in the C locale only
    // when asked so.
    write_script(box.dir(), "lpstat",
                 "case \"$1\" in\n"
                 "  -a) echo 'lpstat: No se han añadido destinos.' >&2; exit 1;;\n"
                 "  -r) [ \"$LC_ALL\" = C ] && echo 'scheduler is running' || "
                 "echo 'el programador se está ejecutando';;\n"
                 "esac\n");
    ScopedPath path(box.dir(), true);
    system_name.set("Linux");
    const auto found = discover_local_printers();
    EXPECT_TRUE(found.printers.empty());
    EXPECT_FALSE(found.unreachable.has_value()) << *found.unreachable;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Linux: 0 impresoras encontradas"}));
}

TEST_F(SchedulerDown, HangingLpstatIsUnreachableToo) {
    write_script(box.dir(), "lpstat", "exec sleep 60\n");
    ScopedPath path(box.dir(), true);
    system_name.set("Linux");
    const auto found = discover_local_printers();
    ASSERT_TRUE(found.unreachable.has_value());
    EXPECT_EQ(*found.unreachable, "El programa 'lpstat' no terminó en 5 s y fue detenido");
    // Told like a scheduler that refuses, not only as a failed listing.
    EXPECT_TRUE(log.contains(
        "WARNING CUPS no responde: El programa 'lpstat' no terminó en 5 s y fue detenido"))
        << log.joined();
}

}  // namespace

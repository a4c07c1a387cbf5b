// The real spooler under the suite every spooler the agent can be given must pass: its
// printer is the raw CUPS queue, whose capture file receives what was printed.
#include <chrono>

#include "platform/spooler.h"
#include "support/spooler_contract.h"
#include "wine_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SpoolerContract;

testsupport::SpoolerSubject windows_subject() {
    wine_test::clear_capture("raw");
    return {platform::make_spooler(), wine_test::queue("raw"), [](std::size_t expected) {
                return wine_test::wait_for_bytes("raw", expected, 30s).value_or("");
            }};
}

INSTANTIATE_TEST_SUITE_P(WineSpooler, SpoolerContract,
                         ::testing::Values(testsupport::SpoolerImplementation{"Windows",
                                                                              windows_subject}),
                         testsupport::spooler_name);

}  // namespace

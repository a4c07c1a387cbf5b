#pragma once
// What every spooler the agent can be given must do alike (the real one, the folder
// imitation, the fake): one suite, instantiated once per implementation with a factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/spooler.h"

namespace testsupport {

// One spooler under test with one printer that takes documents.
struct SpoolerSubject {
    std::shared_ptr<platform::Spooler> spooler;
    std::string printer;
    // The bytes that reached `printer`, oldest document first, once `expected` of them arrived
    // (a real spooler hands them on after its calls return) or a time-out passed.
    std::function<std::string(std::size_t expected)> received;
};

struct SpoolerImplementation {
    std::string name;
    std::function<SpoolerSubject()> make;
};

inline std::string spooler_name(const ::testing::TestParamInfo<SpoolerImplementation>& info) {
    return info.param.name;
}

class SpoolerContract : public ::testing::TestWithParam<SpoolerImplementation> {
  protected:
    void SetUp() override { subject = GetParam().make(); }
    SpoolerSubject subject;
};

TEST_P(SpoolerContract, ListsItsPrinter) {
    const auto names = subject.spooler->enum_printers();
    EXPECT_NE(std::find(names.begin(), names.end(), subject.printer), names.end());
}

TEST_P(SpoolerContract, UnknownPrinterFailsToOpenWithTheSpoolersCode) {
    try {
        subject.spooler->open("Impresora que no existe 7f3a");
        ADD_FAILURE() << "opened";
    } catch (const platform::SpoolerError& e) {
        EXPECT_EQ(e.call(), "OpenPrinter");
        EXPECT_EQ(e.code(), 1801u);  // ERROR_INVALID_PRINTER_NAME
        EXPECT_EQ(std::string(e.what()).rfind("OpenPrinter falló (error Windows 1801): ", 0), 0u)
            << e.what();
    }
}

TEST_P(SpoolerContract, RawDocumentsArriveUnchangedAndInOrder) {
    const std::string first("\x1b@Ticket 1\n\x00\xff\x1dV\x00", 16);
    const std::string second = "Ticket 2 — ñandú\n";
    {
        auto p = subject.spooler->open(subject.printer);
        platform::write_raw_document(*p, "OrvantisJob", "RAW", first);
        platform::write_raw_document(*p, "OrvantisJob", "RAW", second);
    }
    EXPECT_EQ(subject.received(first.size() + second.size()), first + second);
}

}  // namespace testsupport

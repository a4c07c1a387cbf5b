#include <gtest/gtest.h>

#include <filesystem>

#include "platform/spooler.h"
#include "support/fake_spooler.h"
#include "support/folder_spooler.h"
#include "support/sandbox.h"
#include "support/spooler_contract.h"

namespace {

namespace fs = std::filesystem;

class FolderSpooler : public ::testing::Test {
  protected:
    testsupport::Sandbox box;
    std::shared_ptr<platform::Spooler> spooler = testsupport::make_folder_spooler(box.dir());
};

// The spooler of a system without one.
TEST(DummySpooler, HasNoPrinterAndOpensNone) {
    auto spooler = platform::make_spooler();
    EXPECT_TRUE(spooler->enum_printers().empty());
    try {
        spooler->open("Caja");
        ADD_FAILURE() << "opened";
    } catch (const platform::SpoolerError& e) {
        EXPECT_EQ(e.call(), "OpenPrinter");
        EXPECT_EQ(std::string(e.what()).rfind("OpenPrinter falló (error Windows ", 0), 0u)
            << e.what();
    }
}

TEST_F(FolderSpooler, FolderPlaysTheSpooler) {
    fs::create_directories(box.path("Oficina"));
    fs::create_directories(box.path("Caja 1"));
    box.write("Caja 1/driver", "EPSON TM-T20II Receipt\n");
    box.write("Caja 1/status", "4");
    box.write("not-a-printer", "");

    EXPECT_EQ(spooler->enum_printers(), (std::vector<std::string>{"Caja 1", "Oficina"}));
    const auto info = spooler->open("Caja 1")->info();
    EXPECT_EQ(info.driver_name, "EPSON TM-T20II Receipt");
    EXPECT_EQ(info.status, 4u);
    EXPECT_EQ(spooler->open("Oficina")->info().driver_name, "");

    for (const std::string name : {"Nadie", "", "..", "Oficina/../Oficina"}) {
        try {
            spooler->open(name);
            ADD_FAILURE() << "opened " << name;
        } catch (const platform::SpoolerError& e) {
            EXPECT_EQ(e.code(), 1801u) << name;
        }
    }

    const std::string bytes("\x1b@hola\x00\xff", 8);
    {
        auto p = spooler->open("Caja 1");
        platform::write_raw_document(*p, "OrvantisJob", "RAW", bytes);
        platform::write_raw_document(*p, "OrvantisJob", "RAW", "otra");
        // A document that is started but never ended is not printed.
        p->start_doc("OrvantisJob", "RAW");
        p->start_page();
        p->write("perdido");
    }
    EXPECT_EQ(testsupport::read_file(box.path("Caja 1/0001-OrvantisJob.raw")), bytes);
    EXPECT_EQ(testsupport::read_file(box.path("Caja 1/0002-OrvantisJob.raw")), "otra");
    EXPECT_FALSE(fs::exists(box.path("Caja 1/0003-OrvantisJob.raw")));

    // Calls out of order fail as the real spooler's do, naming the call.
    auto p = spooler->open("Oficina");
    try {
        p->write("x");
        ADD_FAILURE() << "wrote outside a page";
    } catch (const platform::SpoolerError& e) {
        EXPECT_EQ(e.call(), "WritePrinter");
    }
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using testsupport::SpoolerContract;
using testsupport::SpoolerImplementation;
using testsupport::SpoolerSubject;

// Sandboxes of the instances, kept until the end of the program.
testsupport::Sandbox& contract_box() {
    static testsupport::Sandbox box;
    return box;
}

SpoolerSubject fake_subject() {
    auto fake = std::make_shared<testsupport::FakeSpooler>();
    fake->add_printer("Caja 1");
    return {fake, "Caja 1", [fake](std::size_t) {
                std::string out;
                for (const auto& d : fake->documents()) out += d.data;
                return out;
            }};
}

SpoolerSubject folder_subject() {
    static int n = 0;
    const fs::path dir = contract_box().dir() / std::to_string(++n);
    fs::create_directories(dir / "Caja 1");
    return {testsupport::make_folder_spooler(dir), "Caja 1", [dir](std::size_t) {
                std::vector<fs::path> files;
                for (const auto& e : fs::directory_iterator(dir / "Caja 1")) files.push_back(e);
                std::sort(files.begin(), files.end());
                std::string out;
                for (const auto& f : files) out += testsupport::read_file(f);
                return out;
            }};
}

INSTANTIATE_TEST_SUITE_P(Spoolers, SpoolerContract,
                         ::testing::Values(SpoolerImplementation{"Fake", fake_subject},
                                           SpoolerImplementation{"Folder", folder_subject}),
                         testsupport::spooler_name);

}  // namespace

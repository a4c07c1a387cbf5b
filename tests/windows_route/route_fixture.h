#pragma once
// What the Windows route tests share: the fakes installed as the route's spooler and GDI, the
// print_engine log captured, and small PDFs written into a sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fake_gdi.h"
#include "modules/print_engine/print_engine.h"
#include "modules/print_engine/print_engine_windows.h"
#include "raster/test_pdfs.h"
#include "support/error_of.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace windows_route_test {

using testsupport::error_of;

class WithFakes : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(gdi->open_dcs(), 0);
        EXPECT_EQ(spooler->open_handles(), 0);
    }

    std::filesystem::path write_pdf(const std::string& name,
                                    const std::vector<raster_test::TestPage>& pages) const {
        const auto p = files.path(name);
        raster_test::write_file(p, raster_test::make_pdf(pages));
        return p;
    }

    std::shared_ptr<FakeGdi> gdi = std::make_shared<FakeGdi>();
    std::shared_ptr<testsupport::FakeSpooler> spooler =
        std::make_shared<testsupport::FakeSpooler>();
    // Tests that change the fakes put them in place with a seam of their own.
    print_engine::ScopedSeamsForTesting seams{{spooler, gdi}};
    testsupport::Sandbox files;
    testsupport::LogCapture log{"print_engine"};
};

}  // namespace windows_route_test

#pragma once
// What the printing tests share: the real CUPS server that scripts/cups-test-setup.sh starts
// with capture queues, stand-in programs on PATH, and the temporary PDF folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_queue.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace printing_test {

using namespace std::chrono_literals;

using testsupport::CaptureQueue;
using testsupport::require_cups;
using testsupport::SETUP_QUEUES;
using testsupport::wait_until;

// PATH set to `dir` (followed by the old PATH when `keep_rest`) while the object lives.
class ScopedPath {
  public:
    ScopedPath(const std::filesystem::path& dir, bool keep_rest);
    ~ScopedPath();

  private:
    std::optional<std::string> old_;
};

// An executable shell script `name` in `dir`.
void write_script(const std::filesystem::path& dir, const std::string& name,
                  const std::string& body);
// A stand-in for lp: `body` takes each hand-over, and one that ends without an exit of its own
// names its job as lp does ("request id is Caja-1 (0 file(s))"); releasing a held job
// (`lp -i JOB -H resume`) succeeds without running `body`.
void write_lp(const std::filesystem::path& dir, const std::string& body);

// The NUL-separated arguments a recording script wrote.
std::vector<std::string> split_nul(const std::string& s);

// A small valid PDF of one page.
std::string sample_pdf();

// True once the process `pid` has ended (gone, or a zombie of whoever adopted it).
bool process_ended(int pid);

}  // namespace printing_test

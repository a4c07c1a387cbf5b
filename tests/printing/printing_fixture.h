#pragma once
// What the printing tests share: the real CUPS server that scripts/cups-test-setup.sh starts,
// capture queues of their own, stand-in programs on PATH, and the temporary PDF folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace printing_test {

using namespace std::chrono_literals;

// The queues that scripts/cups-test-setup.sh creates.
inline const std::vector<std::string> SETUP_QUEUES = {"Caja_1", "Cocina_Barra", "Oficina"};

// Fails the current test, saying how to start CUPS, unless the scheduler runs and the
// queues of the set-up script exist. Returns the capture folder those queues print into.
std::optional<std::filesystem::path> require_cups();

// A raw CUPS queue made for one test, printing through the capture backend into its own
// file; removed with its file when the object goes.
class CaptureQueue {
  public:
    CaptureQueue();
    ~CaptureQueue();
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    // The bytes received once they are `size` long (CUPS runs the backend after lp returned),
    // or whatever arrived when the wait ended.
    std::string wait_for_bytes(size_t size, std::chrono::milliseconds timeout = 30s) const;
    // Waits until every job of the queue is done, then returns what arrived.
    std::string settled_bytes(std::chrono::milliseconds timeout = 30s) const;

  private:
    std::string name_;
    std::filesystem::path file_;
    bool ready_ = false;
};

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

// The NUL-separated arguments a recording script wrote.
std::vector<std::string> split_nul(const std::string& s);

// A small valid PDF of one page.
std::string sample_pdf();

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// True once the process `pid` has ended (gone, or a zombie of whoever adopted it).
bool process_ended(int pid);

}  // namespace printing_test

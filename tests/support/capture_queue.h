#pragma once
// The real CUPS server that scripts/cups-test-setup.sh starts, and raw queues of a test's own
// that print through its capture backend into files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The queues that scripts/cups-test-setup.sh creates.
inline const std::vector<std::string> SETUP_QUEUES = {"Caja_1", "Cocina_Barra", "Oficina"};

// Fails the current test, saying how to start CUPS, unless the scheduler runs and the
// queues of the set-up script exist. Returns the capture folder those queues print into.
std::optional<std::filesystem::path> require_cups();

// A raw CUPS queue made for one test, printing through the capture backend into its own
// file; removed with its file when the object goes. Its name starts with `prefix`.
class CaptureQueue {
  public:
    explicit CaptureQueue(const std::string& prefix = "orvantis_test_");
    ~CaptureQueue();
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    // True when no job of the queue is pending.
    bool idle() const;
    // What has arrived so far.
    std::string bytes() const;
    // The bytes received once they are `size` long (CUPS runs the backend after lp returned),
    // or whatever arrived when the wait ended.
    std::string wait_for_bytes(size_t size,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until every job of the queue is done, then returns what arrived.
    std::string settled_bytes(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  private:
    std::string name_;
    std::filesystem::path file_;
    bool ready_ = false;
};

}  // namespace testsupport

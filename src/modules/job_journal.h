#pragma once
// Jobs that were printed but whose done report did not reach the cloud. The cloud lists such a
// job again; the journal lets the executor send the report again instead of printing twice.
// Kept in a file, so it also holds across a restart of the agent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

namespace job_poller {

class UnreportedJournal {
  public:
    // Entries beyond these bounds are dropped, the oldest first: a job the cloud no longer
    // lists must not be remembered forever.
    static constexpr size_t MAX_ENTRIES = 1000;
    static constexpr std::chrono::hours MAX_AGE{24 * 7};

    // Read from `file` on first use; a missing file is an empty journal, a damaged one is
    // reported and started afresh.
    explicit UnreportedJournal(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }
    bool contains(int64_t id);
    // Each change replaces the file at once (a new file renamed over the old); a write that
    // fails is logged and the entry is kept for this run.
    void add(int64_t id);
    void remove(int64_t id);

  private:
    using SystemClock = std::chrono::system_clock;
    void load_locked();
    void prune_locked(SystemClock::time_point now);
    void save_locked();

    std::filesystem::path file_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::map<int64_t, int64_t> printed_at_;  // id -> seconds since the epoch
};

}  // namespace job_poller

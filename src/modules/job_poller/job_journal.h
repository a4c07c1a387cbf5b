#pragma once
// Jobs handed to the printing system whose done report has not reached the cloud yet, with
// how many of their copies were handed over. Written before the first report and after each
// copy, so a restart neither prints a job twice nor starts one again from its first copy: the
// cloud lists such a job again, and the executor reports it or prints only what is missing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace job_poller {

struct JournalEntry {
    int copies_handed = 0;
    int copies = 0;
    bool printed() const { return copies_handed >= copies; }
};

class UnreportedJournal {
  public:
    // Entries beyond these bounds are dropped, the oldest first: a job the cloud no longer
    // lists must not be remembered forever.
    static constexpr size_t MAX_ENTRIES = 1000;
    static constexpr std::chrono::hours MAX_AGE{24 * 7};
    // Far above MAX_ENTRIES entries; a larger file is taken for damaged.
    static constexpr size_t MAX_FILE_BYTES = size_t{64} << 20;

    // Read from `file` on first use; a missing file is an empty journal, a damaged one is
    // reported and started afresh, and what is not a regular file is renamed out of the way.
    explicit UnreportedJournal(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }
    std::optional<JournalEntry> find(int64_t id);
    bool contains(int64_t id) { return find(id).has_value(); }
    // Each change replaces the file at once (a new file, flushed to disk, renamed over the
    // old); a write that fails is logged and the entry is kept for this run.
    void record_handed(int64_t id, int copies_handed, int copies);
    void add(int64_t id) { record_handed(id, 1, 1); }  // handed over whole
    void remove(int64_t id);

  private:
    using SystemClock = std::chrono::system_clock;
    struct Stored {
        int64_t at;  // seconds since the epoch of the last change
        JournalEntry entry;
    };
    void load_locked();
    void set_aside_locked();
    void prune_locked(SystemClock::time_point now);
    void save_locked();

    std::filesystem::path file_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::map<int64_t, Stored> entries_;
};

}  // namespace job_poller

#pragma once
// Jobs handed to the printing system whose done report has not reached the cloud yet, with
// how many of their copies were handed over. Written before the first report and after each
// copy, so a restart neither prints a job twice nor starts one again from its first copy: the
// cloud lists such a job again, and the executor reports it or prints only what is missing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace job_poller {

struct JournalEntry {
    int copies_handed = 0;
    int copies = 0;
    // The next copy, in the printing system but held there until released: its job's name
    // there. Empty when there is none.
    std::string held;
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
    // old) before it returns; a write that fails is logged and the entry is kept for this run.
    // Changes made by other threads while a write is under way go to disk together in the
    // next one, so that printers handing over at once do not queue behind each other's flushes.
    void record_handed(int64_t id, int copies_handed, int copies);
    // The copy after the first `copies_handed` is held in the printing system as `held_job`.
    void record_held(int64_t id, int copies_handed, int copies, const std::string& held_job);
    void add(int64_t id) { record_handed(id, 1, 1); }  // handed over whole
    void remove(int64_t id);

  private:
    using SystemClock = std::chrono::system_clock;
    struct Stored {
        int64_t at;  // seconds since the epoch of the last change
        JournalEntry entry;
    };
    void record(int64_t id, JournalEntry entry);
    void load_locked();
    void set_aside_locked();
    void prune_locked(SystemClock::time_point now);
    std::string contents_locked() const;
    void save(std::unique_lock<std::mutex>& lock);

    std::filesystem::path file_;
    std::mutex mutex_;
    std::condition_variable written_;
    bool loaded_ = false;
    std::map<int64_t, Stored> entries_;
    uint64_t changes_ = 0;  // changes made to entries_ so far
    uint64_t saved_ = 0;    // of which the file holds the first saved_
    bool saving_ = false;
};

}  // namespace job_poller

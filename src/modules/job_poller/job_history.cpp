/*
 * Keeps a bounded list of print executions, each opened by a start call and closed by a matching
 * end call. Both start functions fill an Entry and hand it to add, which stamps it and returns a
 * key. The end functions look the entry up by key or by job id and let finish write the result.
 * Readers get copies made under the same mutex.
 */
#include "modules/job_poller/job_history.h"
#include "modules/job_poller/job_history_internal.h"

#include <deque>
#include <mutex>

namespace job_history {
namespace {

struct Keyed {
    uint64_t key;
    Entry entry;
};

std::mutex _lock;
std::deque<Keyed> _entries;  // oldest first
// Not rewound by _reset, so a key from a dropped entry can't match a later one.
uint64_t _next_key = 1;

uint64_t add(Entry entry) {
    // Stamped before the lock, so two threads may append in the opposite order of their start
    // times.
    entry.started = std::chrono::system_clock::now();
    std::lock_guard lock(_lock);
    // With 100 entries held, one goes before the append, even if still printing.
    if (_entries.size() >= MAX_ENTRIES) _entries.pop_front();
    const uint64_t key = _next_key++;
    _entries.push_back({key, std::move(entry)});
    return key;
}

// Callers hold _lock, since entry lives inside _entries.
void finish(Entry& entry, int attempts, const std::string& error) {
    entry.attempts = attempts;
    entry.outcome = error.empty() ? Outcome::printed : Outcome::failed;
    entry.error = error;
    entry.finished = std::chrono::system_clock::now();
}

}  // namespace

uint64_t started(const job_poller::Job& job) {
    Entry e;
    e.id = job.id;
    e.printer = job.printer;
    e.title = job.title;
    e.content_type = job.content_type;
    e.copies = job.copies;
    return add(std::move(e));
}

uint64_t started_test_page(const std::string& printer, const std::string& title) {
    Entry e;
    e.test_page = true;
    e.printer = printer;
    e.title = title;
    e.content_type = "pdf_base64";
    return add(std::move(e));
}

void finished(uint64_t key, int attempts, const std::string& error) {
    std::lock_guard lock(_lock);
    for (auto& k : _entries)
        if (k.key == key) return finish(k.entry, attempts, error);
}

void finished_job(int64_t id, int attempts, const std::string& error) {
    std::lock_guard lock(_lock);
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        Entry& e = it->entry;
        // Finished entries are passed over, so their result isn't overwritten.
        if (!e.test_page && e.id == id && e.outcome == Outcome::printing)
            return finish(e, attempts, error);
    }
}

std::vector<Entry> snapshot() {
    std::lock_guard lock(_lock);
    std::vector<Entry> out;
    out.reserve(_entries.size());
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) out.push_back(it->entry);
    return out;
}

const char* outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::printing:
            return "imprimiendo";
        case Outcome::printed:
            return "impreso";
        case Outcome::failed:
            return "falló";
    }
    return "?";
}

namespace internal {
void _reset() {
    std::lock_guard lock(_lock);
    _entries.clear();
}
}  // namespace internal

}  // namespace job_history

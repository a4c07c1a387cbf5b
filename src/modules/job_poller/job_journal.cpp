#include "modules/job_poller/job_journal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/job_poller/job_poller_log.h"
#include "platform/files.h"

namespace job_poller {
namespace {

using nlohmann::json;

using internal::log;

int64_t seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Entries written before copies were counted stand for a job handed over whole.
JournalEntry entry_of(const json& stored) {
    if (!stored.contains("copies_handed")) return {1, 1, {}};
    const auto held = stored.find("held");
    return {stored.at("copies_handed").get<int>(), stored.at("copies").get<int>(),
            held != stored.end() ? held->get<std::string>() : std::string()};
}

}  // namespace

UnreportedJournal::UnreportedJournal(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<JournalEntry> UnreportedJournal::find(int64_t id) {
    std::lock_guard lock(mutex_);
    load_locked();
    prune_locked(SystemClock::now());
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.entry;
}

void UnreportedJournal::record_handed(int64_t id, int copies_handed, int copies) {
    record(id, {copies_handed, copies, {}});
}

void UnreportedJournal::record_held(int64_t id, int copies_handed, int copies,
                                    const std::string& held_job) {
    record(id, {copies_handed, copies, held_job});
}

void UnreportedJournal::record(int64_t id, JournalEntry entry) {
    std::unique_lock lock(mutex_);
    load_locked();
    const auto now = SystemClock::now();
    entries_[id] = {seconds_of(now), std::move(entry)};
    prune_locked(now);
    ++changes_;
    save(lock);
}

void UnreportedJournal::remove(int64_t id) {
    std::unique_lock lock(mutex_);
    load_locked();
    if (entries_.erase(id) == 0) return;
    ++changes_;
    save(lock);
}

void UnreportedJournal::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    try {
        auto read = platform::read_regular_file(file_, MAX_FILE_BYTES);
        if (read.found == platform::FoundFile::missing) return;
        if (read.found == platform::FoundFile::other) return set_aside_locked();
        const json doc = json::parse(read.data);
        read.data.clear();
        for (const auto& stored : doc.at("jobs"))
            entries_[stored.at("id").get<int64_t>()] = {stored.at("printed_at").get<int64_t>(),
                                                        entry_of(stored)};
    } catch (const std::exception& e) {
        entries_.clear();
        log()->warn("Registro de trabajos impresos sin confirmar dañado ({}): {}; se empieza vacío",
                    file_.string(), e.what());
    }
}

// A FIFO there would block every printer at its first job; a link or folder is no journal of
// ours. Renamed, it is kept for whoever wants to see it, and the file can be written again.
void UnreportedJournal::set_aside_locked() {
    std::filesystem::path aside = file_;
    aside += ".apartado";
    try {
        platform::rename_over(file_, aside);
        log()->warn(
            "El registro de trabajos impresos sin confirmar ({}) no es un archivo normal; se "
            "aparta como {} y se empieza vacío",
            file_.string(), aside.string());
    } catch (const std::exception& e) {
        log()->warn(
            "El registro de trabajos impresos sin confirmar ({}) no es un archivo normal y no se "
            "pudo apartar: {}; se empieza vacío",
            file_.string(), e.what());
    }
}

// One pass over the entries whatever their number: a file of any size costs its reading only.
void UnreportedJournal::prune_locked(SystemClock::time_point now) {
    const int64_t oldest = seconds_of(now - MAX_AGE);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.at < oldest; });
    if (entries_.size() <= MAX_ENTRIES) return;
    std::vector<std::pair<int64_t, int64_t>> by_age;  // {at, id}: the lowest id goes first
    by_age.reserve(entries_.size());
    for (const auto& [id, stored] : entries_) by_age.emplace_back(stored.at, id);
    const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() - MAX_ENTRIES);
    std::nth_element(by_age.begin(), cut, by_age.end());
    for (auto it = by_age.begin(); it != cut; ++it) entries_.erase(it->second);
}

std::string UnreportedJournal::contents_locked() const {
    json jobs = json::array();
    for (const auto& [id, stored] : entries_) {
        json job = {{"id", id},
                    {"printed_at", stored.at},
                    {"copies_handed", stored.entry.copies_handed},
                    {"copies", stored.entry.copies}};
        if (!stored.entry.held.empty()) job["held"] = stored.entry.held;
        jobs.push_back(std::move(job));
    }
    return json{{"jobs", std::move(jobs)}}.dump();
}

// Returns once the file holds every change made before the call. One thread writes at a time,
// outside the lock; a caller whose change came in meanwhile waits, and the first of them to
// find the file free writes what all of them changed.
void UnreportedJournal::save(std::unique_lock<std::mutex>& lock) {
    const uint64_t mine = changes_;
    while (saved_ < mine) {
        if (saving_) {
            written_.wait(lock);
            continue;
        }
        saving_ = true;
        const uint64_t upto = changes_;
        const std::string contents = contents_locked();
        lock.unlock();
        try {
            platform::write_file_owner_only(file_, contents);
        } catch (const std::exception& e) {
            internal::log()->warn(
                "No se pudo guardar el registro de trabajos impresos sin confirmar: {}", e.what());
        }
        lock.lock();
        saving_ = false;
        saved_ = std::max(saved_, upto);
        written_.notify_all();
    }
}

}  // namespace job_poller

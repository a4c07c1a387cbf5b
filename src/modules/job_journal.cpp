#include "modules/job_journal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/job_poller_internal.h"
#include "platform/files.h"

namespace job_poller {
namespace {

using nlohmann::json;

int64_t seconds_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

UnreportedJournal::UnreportedJournal(std::filesystem::path file) : file_(std::move(file)) {}

bool UnreportedJournal::contains(int64_t id) {
    std::lock_guard lock(mutex_);
    load_locked();
    prune_locked(SystemClock::now());
    return printed_at_.count(id) > 0;
}

void UnreportedJournal::add(int64_t id) {
    std::lock_guard lock(mutex_);
    load_locked();
    const auto now = SystemClock::now();
    printed_at_[id] = seconds_of(now);
    prune_locked(now);
    save_locked();
}

void UnreportedJournal::remove(int64_t id) {
    std::lock_guard lock(mutex_);
    load_locked();
    if (printed_at_.erase(id) == 0) return;
    save_locked();
}

void UnreportedJournal::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return;
    try {
        std::ifstream in(file_, std::ios::binary);
        if (!in) throw std::runtime_error("no se pudo abrir");
        const json doc =
            json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        for (const auto& entry : doc.at("jobs")) {
            printed_at_[entry.at("id").get<int64_t>()] = entry.at("printed_at").get<int64_t>();
        }
    } catch (const std::exception& e) {
        printed_at_.clear();
        internal::log()->warn(
            "Registro de trabajos impresos sin confirmar dañado ({}): {}; se empieza vacío",
            file_.string(), e.what());
    }
}

void UnreportedJournal::prune_locked(SystemClock::time_point now) {
    const int64_t oldest = seconds_of(now - MAX_AGE);
    for (auto it = printed_at_.begin(); it != printed_at_.end();) {
        if (it->second < oldest) {
            it = printed_at_.erase(it);
        } else {
            ++it;
        }
    }
    while (printed_at_.size() > MAX_ENTRIES) {
        const auto first =
            std::min_element(printed_at_.begin(), printed_at_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        printed_at_.erase(first);
    }
}

void UnreportedJournal::save_locked() {
    json jobs = json::array();
    for (const auto& [id, at] : printed_at_) jobs.push_back({{"id", id}, {"printed_at", at}});
    try {
        platform::write_file_owner_only(file_, json{{"jobs", std::move(jobs)}}.dump());
    } catch (const std::exception& e) {
        internal::log()->warn(
            "No se pudo guardar el registro de trabajos impresos sin confirmar: {}", e.what());
    }
}

}  // namespace job_poller

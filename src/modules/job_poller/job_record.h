#pragma once
// A job record of the cloud's pending list, read once into the job the unit queues and runs.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace job_poller {

constexpr int MAX_COPIES = 100;  // more is taken for a faulty record, not a wish

// Why a record cannot be queued at all: without a usable id no report can tell the cloud,
// without a printer name there is no worker to run it.
struct Unusable {
    bool has_id = false;  // the id was read, so the warning can name the job
    std::string reason;   // e.g. "falta el campo 'printer'"
};

struct Job {
    int64_t id = 0;
    std::string printer;
    std::string title;  // "Job #{id}" when the record has none
    int copies = 1;
    std::string content_type = "pdf_base64";
    std::optional<std::string> content;  // base64 text; never empty
    std::optional<std::string> content_url;
    // The first field that cannot be used: the job fails with this text without printing.
    std::optional<std::string> fault;
    // Set when the record cannot become a job; the fields above are then not all read.
    std::optional<Unusable> unusable;
};

// Reads every field the unit uses. Absent and null members take their defaults; never throws
// on any JSON value.
Job read_job(const nlohmann::json& record);
// The same, taking the strings out of `record` instead of copying them.
Job read_job(nlohmann::json&& record);

// The warning for an unusable record at `position` (from 1) of the fetched list.
std::string unusable_warning(const Job& job, size_t position);

}  // namespace job_poller

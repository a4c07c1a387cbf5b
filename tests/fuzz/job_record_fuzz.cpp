// The job record reading: any JSON value (a record, or a jobs list of them) becomes a job or
// the reason it cannot be one, and both ways of reading agree.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "fuzz_support.h"
#include "modules/job_poller/job_record.h"

namespace {

void read_one(const nlohmann::json& record, size_t position) {
    const job_poller::Job copied = job_poller::read_job(record);
    const job_poller::Job moved = job_poller::read_job(nlohmann::json(record));
    FUZZ_CHECK(copied.id == moved.id && copied.printer == moved.printer &&
               copied.title == moved.title && copied.copies == moved.copies &&
               copied.content == moved.content && copied.content_url == moved.content_url &&
               copied.fault == moved.fault &&
               copied.unusable.has_value() == moved.unusable.has_value());
    if (copied.unusable) {
        FUZZ_CHECK(!job_poller::unusable_warning(copied, position).empty());
        return;
    }
    FUZZ_CHECK(copied.copies >= 1 && copied.copies <= job_poller::MAX_COPIES);
    FUZZ_CHECK(!copied.content || !copied.content->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    if (value.is_array()) {
        size_t position = 0;
        for (const auto& record : value) read_one(record, ++position);
    } else {
        read_one(value, 1);
    }
    return 0;
}

// Reading a job record: the copying and the moving reader agree, and no JSON value throws.
#include <gtest/gtest.h>

#include "modules/job_poller/job_record.h"

namespace {

using job_poller::Job;
using job_poller::read_job;
using nlohmann::json;

// Compares field by field so that a failure names the one that differs. The details of `unusable`
// are read only when both sides hold one, because dereferencing an empty optional is undefined; a
// one-sided value is already reported by the has_value check.
void expect_same(const Job& a, const Job& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.printer, b.printer);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.copies, b.copies);
    EXPECT_EQ(a.content_type, b.content_type);
    EXPECT_EQ(a.content, b.content);
    EXPECT_EQ(a.content_url, b.content_url);
    EXPECT_EQ(a.fault, b.fault);
    EXPECT_EQ(a.unusable.has_value(), b.unusable.has_value());
    if (a.unusable && b.unusable) {
        EXPECT_EQ(a.unusable->has_id, b.unusable->has_id);
        EXPECT_EQ(a.unusable->reason, b.unusable->reason);
    }
}

TEST(JobRecord, TheMovingReaderGivesWhatTheCopyingOneGivesAndOddValuesNeverThrow) {
    const json records[] = {
        {{"id", 3}, {"printer", "Caja"}, {"title", "T"}, {"copies", 2}, {"content", "YQ=="}},
        {{"id", 3}, {"printer", "Caja"}, {"content", ""}, {"content_url", "http://x/y.pdf"}},
        {{"id", 3}, {"printer", "Caja"}, {"title", 5}, {"content", "YQ=="}},
        {{"id", 3}, {"printer", "Caja"}, {"copies", 1e300}},
        {{"id", -9223372036854775807LL - 1}, {"printer", ""}},
        {{"id", 3}, {"printer", {{"name", "Caja"}}}},
        {{"id", json::array()}},
        json::array({1, 2}),
        json("texto"),
        json(),
        json::object(),
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.dump());
        // The records are const, so the rvalue overload gets a copy of its own to consume. As the
        // two calls work on separate objects, the unspecified order in which arguments are
        // evaluated cannot matter.
        json owned = r;
        expect_same(read_job(r), read_job(std::move(owned)));
    }
}

// The second argument is the record's place in the list. It shows up in the text unchanged, and
// only when there is no id to name: with id 4 the 2 is left out, without an id it reads "posición
// 2". A usable record yields an empty string.
TEST(JobRecord, UnusableRecordsNameTheJobOnlyWhenItsIdWasRead) {
    EXPECT_EQ(job_poller::unusable_warning(read_job(json{{"id", 4}}), 2),
              "Job #4 ignorado: falta el campo 'printer'");
    EXPECT_EQ(job_poller::unusable_warning(read_job(json{{"printer", "Caja"}}), 2),
              "Trabajo ignorado (posición 2 de la lista): falta el campo 'id'");
    EXPECT_EQ(job_poller::unusable_warning(read_job(json{{"id", 4}, {"printer", "Caja"}}), 2), "");
}

}  // namespace

/*
 * Turns one JSON record into a Job in a single pass and words, in Spanish, what is wrong with it.
 * Both forms of read_job() end in read(), which looks fields up through member(), so null and
 * absent count alike. A bad id or printer stops the reading and sets unusable; a bad later field
 * only sets fault, and the first such text is kept. unusable_warning() then words the reason for a
 * job that was given up.
 */
#include "modules/job_poller/job_record.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace job_poller {
namespace {

using nlohmann::json;

// The member, or nullptr when it is absent or null.
const json* member(const json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return "un texto";
        case json::value_t::boolean:
            return "un valor lógico";
        case json::value_t::array:
            return "una lista";
        case json::value_t::object:
            return "un objeto";
        case json::value_t::number_float:
            return "un número con decimales";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "un número entero";
        default:
            return "un valor nulo";
    }
}

// A JSON number whose value is a whole number within 64 bits. JSON has one number type, so
// 7.0 is the whole number 7; fractions are not.
std::optional<int64_t> whole_number(const json& v) {
    // is_number_integer() is also true for unsigned values, so those are left to the next branch,
    // where one above INT64_MAX is refused instead of wrapping to a negative number.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Beyond 2^53 a double no longer names one whole number.
        constexpr double EXACT = 9007199254740992.0;
        // The range is tested before the cast, since casting a double that int64_t cannot hold is
        // undefined; NaN fails these comparisons too. 7.0 survives the round trip and gives 7,
        // while 7.5 comes back as 7 and is refused.
        if (d >= -EXACT && d <= EXACT && d == static_cast<double>(static_cast<int64_t>(d)))
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// How `v` misses being a whole number, as the end of a failure text.
std::string not_whole(const json& v) {
    // Runs after whole_number() refused the value, so an integer here is one above INT64_MAX.
    // 1e300 has no fraction and is told as out of range, 2.5 as a number with decimals.
    if (v.is_number_integer() ||
        (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>()))
        return "llegó un número fuera de rango";
    return "llegó " + kind_of(v);
}

// `owned` is `record` itself when its strings may be taken, else nullptr.
Job read(const json& record, json* owned) {
    Job job;
    // Moves job out, so each call has to be returned at once and job not touched afterwards.
    auto unusable = [&](bool has_id, std::string reason) {
        job.unusable = Unusable{has_id, std::move(reason)};
        return std::move(job);
    };
    if (!record.is_object())
        return unusable(false, "el registro no es un objeto sino " + kind_of(record));
    const json* id = member(record, "id");
    if (!id) return unusable(false, "falta el campo 'id'");
    const auto whole = whole_number(*id);
    if (!whole)
        return unusable(false, "el campo 'id' no es un número entero (" + not_whole(*id) + ")");
    job.id = *whole;
    const json* printer = member(record, "printer");
    if (!printer) return unusable(true, "falta el campo 'printer'");
    if (!printer->is_string())
        return unusable(true,
                        "el campo 'printer' no es un texto (llegó " + kind_of(*printer) + ")");

    // A wrong type gives nullopt like an absent field, so the default stays, but it also leaves a
    // fault unless one is already set.
    auto text = [&](const char* name) -> std::optional<std::string> {
        const json* v = member(record, name);
        if (!v) return std::nullopt;
        if (v->is_string()) {
            // member() has found the key, so operator[] inserts nothing here.
            if (owned) return std::move((*owned)[name].get_ref<std::string&>());
            return v->get<std::string>();
        }
        if (!job.fault)
            job.fault = std::string("Campo '") + name +
                        "' no válido: se esperaba un texto y llegó " + kind_of(*v);
        return std::nullopt;
    };
    // Dereferenced untested because printer was checked to be a string above.
    job.printer = *text("printer");
    job.title = "Job #" + std::to_string(job.id);
    if (auto title = text("title")) job.title = std::move(*title);
    if (auto type = text("content_type")) job.content_type = std::move(*type);
    job.content = text("content");
    job.content_url = text("content_url");
    if (job.content && job.content->empty()) job.content.reset();
    if (const json* copies = member(record, "copies")) {
        const auto n = whole_number(*copies);
        // An earlier fault wins and copies stays 1. Otherwise 3 and 3.0 both give 3, while 0 and
        // 101 are out of range.
        if (job.fault) {
        } else if (!n) {
            job.fault =
                "Campo 'copies' no válido: se esperaba un número entero y " + not_whole(*copies);
        } else if (*n < 1 || *n > MAX_COPIES) {
            job.fault = "Campo 'copies' fuera de rango: " + std::to_string(*n) +
                        " (se admiten de 1 a " + std::to_string(MAX_COPIES) + ")";
        } else {
            job.copies = static_cast<int>(*n);
        }
    }
    return job;
}

}  // namespace

Job read_job(const json& record) {
    return read(record, nullptr);
}

Job read_job(json&& record) {
    return read(record, &record);
}

// The position names the record only when its id could not be read; a usable job gives an empty
// text.
std::string unusable_warning(const Job& job, size_t position) {
    if (!job.unusable) return {};
    if (job.unusable->has_id)
        return "Job #" + std::to_string(job.id) + " ignorado: " + job.unusable->reason;
    return "Trabajo ignorado (posición " + std::to_string(position) +
           " de la lista): " + job.unusable->reason;
}

}  // namespace job_poller

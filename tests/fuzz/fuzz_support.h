#pragma once
// Shared by the fuzz targets: quiet loggers, a check that reports like a crash, and a reader
// that hands out the fuzzer's input piece by piece.
#include <spdlog/sinks/null_sink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "modules/logger/logger.h"

namespace fuzz {

// The units' lines still get formatted, but go nowhere: the console would slow every run.
inline void quiet_logs(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto log = logger::get_logger(name);
        log->sinks().clear();
        log->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        log->set_level(spdlog::level::trace);
    }
}

// A property that does not hold is a finding: abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Consumes the input from the front: small numbers first, the rest as text.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
    uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string_view take(size_t n) {
        const auto part = rest_.substr(0, n);
        rest_.remove_prefix(part.size());
        return part;
    }
    std::string_view rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

}  // namespace fuzz

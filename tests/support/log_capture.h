#pragma once
// Collects what one unit's logger writes, as "LEVEL message" lines, while the object lives.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/logger/logger.h"

namespace testsupport {

class LogCapture {
  public:
    explicit LogCapture(const std::string& logger_name,
                        spdlog::level::level_enum level = spdlog::level::debug)
        : logger_(logger::get_logger(logger_name)), sink_(std::make_shared<Sink>()) {
        old_level_ = logger_->level();
        logger_->set_level(level);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(old_level_);
    }

    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear() { sink_->clear(); }
    std::string joined() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

  private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            static const char* names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                          "ERROR", "CRITICAL", ""};
            lines_.push_back(std::string(names[msg.level]) + " " +
                             std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

      private:
        std::vector<std::string> lines_;
    };

    logger::Logger logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace testsupport

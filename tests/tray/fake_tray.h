#pragma once
// A tray facility that shows nothing: it records what the unit asks of it, and its run() plays
// a script of the test (clicks, status changes) on the calling thread, as a user would.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"

namespace traytest {

class FakeIcon : public platform::TrayIcon {
  public:
    explicit FakeIcon(platform::TrayIconOptions s, std::function<void(FakeIcon&)> script)
        : options(std::move(s)), script_(std::move(script)) {}

    void run() override {
        record("run");
        if (script_) script_(*this);
    }
    void stop() override {
        record("stop");
        if (on_stop) on_stop();
    }
    void notify(const std::string& title, const std::string& message) override {
        if (fail) throw std::runtime_error("notificación rechazada");
        std::lock_guard lock(mutex_);
        notifications_.emplace_back(title, message);
        changed_.notify_all();
    }
    void refresh_menu() override {
        if (fail) throw std::runtime_error("menú roto");
        std::lock_guard lock(mutex_);
        ++refreshes_;
    }

    // The labels as the menu would show them now; "---" for a separator.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& item : options.menu)
            out.push_back(item.separator       ? "---"
                          : item.dynamic_label ? item.dynamic_label()
                                               : item.label);
        return out;
    }
    void click(const std::string& label) {
        for (auto& item : options.menu)
            if (!item.separator && item.label == label) {
                if (!item.enabled || !item.on_click)
                    throw std::logic_error("not clickable: " + label);
                item.on_click();
                return;
            }
        throw std::logic_error("no menu item " + label);
    }

    bool wait_for_notifications(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= n; });
    }
    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    int refreshes() const {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void record(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }

    platform::TrayIconOptions options;
    std::atomic<bool> fail{false};
    std::function<void()> on_stop;

  private:
    std::function<void(FakeIcon&)> script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::vector<std::string> events_;
    int refreshes_ = 0;
};

class FakeTray : public platform::Tray {
  public:
    std::optional<std::string> reason;  // set: unavailable
    bool answer = true;                 // the answer to confirm()
    std::vector<std::pair<std::string, std::string>> questions;
    std::function<void(FakeIcon&)> script;
    std::function<void(FakeIcon&)> prepare;  // runs right after the icon is made
    std::shared_ptr<FakeIcon> icon;
    int created = 0;

    std::optional<std::string> unavailable_reason() override { return reason; }
    std::shared_ptr<platform::TrayIcon> create(platform::TrayIconOptions options) override {
        if (reason) throw std::runtime_error(*reason);
        ++created;
        icon = std::make_shared<FakeIcon>(std::move(options), script);
        if (prepare) prepare(*icon);
        return icon;
    }
    bool confirm(const std::string& text, const std::string& caption) override {
        questions.emplace_back(text, caption);
        return answer;
    }
};

}  // namespace traytest

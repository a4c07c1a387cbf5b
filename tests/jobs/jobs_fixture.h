#pragma once
// The poll loop and the executor against the fake cloud, with a fake print engine and waits
// shortened by the unit's time scale.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_server.h"
#include "modules/api_client/api_client.h"
#include "modules/job_poller/job_poller.h"
#include "modules/job_poller/job_poller_internal.h"
#include "platform/environment.h"
#include "platform/thread_name.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace jobs_test {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "tok-jobs-1";
// 2 s and 5 s become 40 ms and 100 ms; the pause between two jobs of a printer 20 ms.
constexpr double SCALE = 0.02;

inline std::chrono::duration<double> nominal(double seconds) {
    return std::chrono::duration<double>(seconds * SCALE);
}

// A door that one thread opens and others wait at; waits give up after `timeout`.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct PrintCall {
    std::string printer, content_type;
    int copies = 0;
    std::optional<std::string> content_url, raw_bytes;
    std::string thread_name;
    Clock::time_point start, end;
    Clock::time_point release_by = Clock::time_point::max();
    int handed = 0;  // copies handed over before the call ended
};

// The print engine of these tests: records every call; `behaviour` may throw to fail it. Then
// each copy is handed over in turn; `before_copy` may throw to fail the call at that copy. With
// holds on, each copy is first held as "held-{copy}", as CUPS holds it, so that a throwing
// `before_copy` leaves it held until `release`.
class FakePrinter {
  public:
    using Behaviour = std::function<void(const PrintCall&)>;
    // The copy's number counted over all calls, from 1.
    using CopyBehaviour = std::function<void(int copy)>;

    void set_behaviour(Behaviour b) {
        std::lock_guard lock(mutex_);
        behaviour_ = std::move(b);
    }
    void set_before_copy(CopyBehaviour b) {
        std::lock_guard lock(mutex_);
        before_copy_ = std::move(b);
    }
    void set_holds(bool holds) {
        std::lock_guard lock(mutex_);
        holds_ = holds;
    }
    int copies_handed() const {
        std::lock_guard lock(mutex_);
        return copies_handed_;
    }
    // A held copy released: it prints.
    // Refused, a release cancels the held copy instead: it does not print.
    void set_refuses_release(bool refuses) {
        std::lock_guard lock(mutex_);
        refuses_release_ = refuses;
    }
    bool release(const std::string& held_job) {
        std::lock_guard lock(mutex_);
        released_.push_back(held_job);
        if (refuses_release_) return false;
        ++copies_handed_;
        return true;
    }
    std::vector<std::string> released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }

    void print(const std::string& printer, const std::string& content_type, int copies,
               const std::optional<std::string>& content_url,
               const std::optional<std::string>& raw_bytes,
               const print_engine::CopyEvents& events = {},
               Clock::time_point release_by = Clock::time_point::max()) {
        PrintCall call{printer,      content_type, copies,
                       content_url,  raw_bytes,    platform::current_thread_name(),
                       Clock::now(), {},           release_by};
        Behaviour behaviour;
        CopyBehaviour before_copy;
        bool holds;
        {
            std::lock_guard lock(mutex_);
            behaviour = behaviour_;
            before_copy = before_copy_;
            holds = holds_;
        }
        struct Record {
            FakePrinter& self;
            PrintCall& call;
            ~Record() {
                call.end = Clock::now();
                std::lock_guard lock(self.mutex_);
                self.calls_.push_back(std::move(call));
            }
        } record{*this, call};
        if (behaviour) behaviour(call);
        for (int c = 0; c < copies; ++c) {
            int number;
            {
                std::lock_guard lock(mutex_);
                number = copies_handed_ + 1;
            }
            if (holds && events.held) events.held("held-" + std::to_string(number));
            if (before_copy) before_copy(number);
            {
                std::lock_guard lock(mutex_);
                ++copies_handed_;
            }
            ++call.handed;
            if (events.handed) events.handed();
        }
    }

    std::vector<PrintCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<PrintCall> calls_for(const std::string& printer) const {
        std::vector<PrintCall> out;
        for (auto& c : calls())
            if (c.printer == printer) out.push_back(c);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    CopyBehaviour before_copy_;
    bool holds_ = false;
    bool refuses_release_ = false;
    int copies_handed_ = 0;
    std::vector<std::string> released_;
    std::vector<PrintCall> calls_;
};

struct Notification {
    std::string title, message;
    bool operator==(const Notification&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Notification& n) {
    return os << "{" << n.title << " | " << n.message << "}";
}

class Notifications {
  public:
    void add(const std::string& title, const std::string& message) {
        std::lock_guard lock(mutex_);
        items_.push_back({title, message});
    }
    std::vector<Notification> all() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Notification> items_;
};

template <typename F>
bool wait_until(F done, std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Nothing of the unit left over: no id in flight, no job queued or being handled.
inline bool jobs_idle() {
    using namespace job_poller::internal;
    return _in_flight_count() == 0 && _queued_count() == 0 && _running_count() == 0;
}

class JobsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::connect_to(cloud, TOKEN, "Caja");
        configure(SCALE);
    }

    void TearDown() override {
        EXPECT_TRUE(wait_until(jobs_idle, 30s)) << "jobs left in the unit";
        testsupport::disconnect_from(cloud);
    }

    void configure(double scale,
                   std::function<std::thread(std::function<void()>)> start_thread = {},
                   double worker_idle = job_poller::WORKER_IDLE) {
        job_poller::Hooks hooks;
        hooks.print = [p = printer](const std::string& printer, const std::string& type, int copies,
                                    const std::optional<std::string>& url,
                                    const std::optional<std::string>& raw,
                                    const print_engine::CopyEvents& events,
                                    Clock::time_point release_by) {
            p->print(printer, type, copies, url, raw, events, release_by);
        };
        hooks.release_held = [p = printer](const std::string& held_job) {
            return p->release(held_job);
        };
        hooks.notify = [n = notes](const std::string& title, const std::string& message) {
            n->add(title, message);
        };
        hooks.start_thread = std::move(start_thread);
        hooks.time_scale = scale;
        hooks.worker_idle = worker_idle;
        hooks.journal_file = journal_file();
        job_poller::configure(std::move(hooks));
    }

    // Workers outlive the tests, so each run of a test prints on printer names of its own.
    std::string name(const std::string& base) const {
        return base + "@" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "#" +
               std::to_string(run_);
    }

    std::filesystem::path journal_file() const { return box.path("printed_unreported.json"); }

    int64_t add(json job) { return cloud.add_job(TOKEN, std::move(job)); }

    static void poll() { job_poller::internal::_poll_pass(); }
    static bool idle() { return wait_until(jobs_idle, 30s); }

    // The reports the cloud accepted, as {id, outcome, error}.
    std::vector<json> reports() const {
        std::vector<json> out;
        for (const auto& r : cloud.reports()) out.push_back({r["id"], r["outcome"], r["error"]});
        return out;
    }

    const int run_ = [] {
        static std::atomic<int> runs{0};
        return ++runs;
    }();
    std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
    std::shared_ptr<Notifications> notes = std::make_shared<Notifications>();
    testsupport::Sandbox box;
    devcloud::CloudServer cloud;
    api_client::ScopedRetryPolicyForTesting short_waits{{1, 0.01}};
    testsupport::LogCapture log{"job_poller"};
};

}  // namespace jobs_test

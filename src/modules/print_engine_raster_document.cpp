// A whole document through the page pipeline: pages on several threads, each with its own
// document and MuPDF context, bounded by the cores and a memory budget, watched for time, and
// held one bit a pixel in a PageStore in document order.
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "modules/print_engine_raster.h"
#include "modules/print_error.h"
#include "pdf/document.h"

namespace print_engine::raster {
namespace {

using Clock = std::chrono::steady_clock;

std::string megabytes(std::size_t bytes) {
    return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MB";
}

// Bytes of working memory shared by the rendering threads. A request waits until it fits
// beside what others hold; one that is alone always gets through, so a thread never waits on
// itself (pages larger than the whole budget are refused before they ask).
class Budget {
  public:
    explicit Budget(std::size_t limit) : limit_(limit) {}

    void acquire(std::size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
        used_ += bytes;
    }
    void release(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            used_ -= bytes;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// What the watchdog sees of one rendering thread.
struct WorkerState {
    std::mutex mutex;
    pdf::Document* doc = nullptr;  // while the thread renders with it
    std::optional<Clock::time_point> page_started;
    int page = -1;
    bool timed_out = false;
};

class DocumentJob {
  public:
    DocumentJob(std::string path, const Route& route, const Settings& settings, int first, int last)
        : path_(std::move(path)),
          route_(route),
          settings_(settings),
          first_(first),
          last_(last),
          budget_(settings.memory_budget),
          next_(first) {}

    // Runs the threads with the first document (already open) given to the first of them.
    void run(pdf::Document first_doc, int threads, RenderedDocument& out) {
        out_ = &out;
        workers_ = std::vector<WorkerState>(static_cast<std::size_t>(threads));
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        std::optional<pdf::Document> given(std::move(first_doc));
        for (int t = 0; t < threads; ++t) {
            std::optional<pdf::Document> doc;
            if (t == 0) doc = std::move(given);
            pool.emplace_back(
                [this, t, d = std::move(doc)]() mutable { work(workers_[t], std::move(d)); });
        }
        watch(threads);
        for (auto& th : pool) th.join();
        if (!failures_.empty()) {
            const auto first =
                std::min_element(failures_.begin(), failures_.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            std::rethrow_exception(first->second);
        }
    }

  private:
    // The caller's thread stops pages that take longer than the limit.
    void watch(int threads) {
        std::unique_lock<std::mutex> lock(done_mutex_);
        while (finished_ < threads) {
            done_.wait_for(lock, std::chrono::milliseconds(50));
            const auto now = Clock::now();
            for (auto& w : workers_) {
                std::lock_guard<std::mutex> wl(w.mutex);
                if (w.doc && w.page_started && !w.timed_out &&
                    now - *w.page_started > settings_.page_time_limit) {
                    w.timed_out = true;
                    w.doc->cancel();
                }
            }
        }
    }

    void fail(int index, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(fail_mutex_);
        failures_.emplace_back(index, std::move(error));
        int stop = stop_after_.load();
        while (index < stop && !stop_after_.compare_exchange_weak(stop, index)) {
        }
    }

    void work(WorkerState& me, std::optional<pdf::Document> doc) {
        std::size_t held = 0;
        int index = -1;
        try {
            if (!doc) doc = pdf::Document::open(path_);
            {
                std::lock_guard<std::mutex> lock(me.mutex);
                me.doc = &*doc;
            }
            // A document of one page has the cores to itself: its thread draws the next band
            // while a helper reduces the last one. Pages of a longer one share the cores.
            Settings one = settings_;
            one.overlap = settings_.overlap && last_ - first_ == 1;
            PageRasterizer rasterizer(one);
            for (;;) {
                index = next_.fetch_add(1);
                if (index >= last_ || index > stop_after_.load()) break;
                {
                    std::lock_guard<std::mutex> lock(me.mutex);
                    me.page = index;
                    me.page_started = Clock::now();
                }
                const auto admit = [&](const PagePlan& plan) {
                    if (plan.memory_bytes > settings_.memory_budget) {
                        throw PrintError(
                            "Página " + std::to_string(index + 1) +
                            " demasiado grande para imprimir: " + std::to_string(plan.target_w) +
                            "×" + std::to_string(plan.target_h) + " px necesitan " +
                            megabytes(plan.memory_bytes) + " de memoria (máximo " +
                            megabytes(settings_.memory_budget) + ")");
                    }
                    if (plan.memory_bytes <= held) return;
                    // Grows by starting afresh, so that a thread waits holding nothing.
                    rasterizer.release_buffers();
                    budget_.release(held);
                    held = 0;
                    budget_.acquire(plan.memory_bytes);
                    held = plan.memory_bytes;
                };
                rasterizer.render_one(*doc, index, route_, admit,
                                      [&](const imaging::Gray8& page, const PageStats& st) {
                                          out_->pages.put(index - first_, page.view());
                                          out_->stats[index - first_] = st;
                                      });
                std::lock_guard<std::mutex> lock(me.mutex);
                me.page_started.reset();
            }
        } catch (const std::bad_alloc&) {
            fail(std::max(index, first_), std::make_exception_ptr(PrintError(
                                              "Memoria insuficiente para renderizar la página " +
                                              std::to_string(std::max(index, first_) + 1))));
        } catch (...) {
            bool timed_out;
            {
                std::lock_guard<std::mutex> lock(me.mutex);
                timed_out = me.timed_out;
            }
            const int page = std::max(index, first_);
            if (timed_out) {
                fail(page, std::make_exception_ptr(PrintError(
                               "La página " + std::to_string(page + 1) +
                               " tarda demasiado en renderizarse (más de " +
                               std::to_string((settings_.page_time_limit.count() + 999) / 1000) +
                               " s)")));
            } else {
                fail(page, std::current_exception());
            }
        }
        {
            std::lock_guard<std::mutex> lock(me.mutex);
            me.doc = nullptr;
        }
        doc.reset();
        budget_.release(held);
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            ++finished_;
        }
        done_.notify_all();
    }

    const std::string path_;
    const Route route_;
    const Settings settings_;
    const int first_, last_;
    Budget budget_;
    RenderedDocument* out_ = nullptr;
    std::vector<WorkerState> workers_;
    std::atomic<int> next_;
    std::atomic<int> stop_after_{INT_MAX};
    std::mutex fail_mutex_;
    std::vector<std::pair<int, std::exception_ptr>> failures_;
    std::mutex done_mutex_;
    std::condition_variable done_;
    int finished_ = 0;
};

}  // namespace

RenderedDocument render_document(const std::string& path, const Route& route,
                                 const Settings& settings, int first, int last) {
    pdf::Document doc = pdf::Document::open(path);
    RenderedDocument out;
    out.page_count = doc.page_count();
    if (out.page_count > settings.max_pages) {
        throw PrintError("El PDF tiene " + std::to_string(out.page_count) +
                         " páginas; se imprimen como máximo " + std::to_string(settings.max_pages));
    }
    first = std::clamp(first, 0, out.page_count);
    last = last < 0 ? out.page_count : std::clamp(last, first, out.page_count);
    out.first = first;
    const int count = last - first;
    out.pages = imaging::PageStore(count, settings.store_memory, settings.open_spill);
    out.stats.resize(static_cast<std::size_t>(count));
    if (count == 0) return out;

    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int threads = std::min(settings.threads > 0 ? settings.threads : cores, count);
    // As many threads as the first page's working memory fits into the budget (its bounds are
    // read without running its contents, which the watchdog would not see): a thread
    // that would mostly wait still holds its document and a loaded page. Later pages of
    // other sizes are admitted one by one against the same budget.
    if (threads > 1) {
        const PagePlan plan = plan_page(doc.page_bounds(first), first, route, settings);
        if (plan.memory_bytes > 0) {
            const auto fit = static_cast<int>(
                std::max<std::size_t>(1, settings.memory_budget / plan.memory_bytes));
            threads = std::min(threads, fit);
        }
    }
    out.threads = threads;
    DocumentJob job(path, route, settings, first, last);
    job.run(std::move(doc), threads, out);
    return out;
}

imaging::Gray8 unpack_page(const imaging::PageStore& store, int index) {
    imaging::Gray8 page(store.width(index), store.height(index));
    if (page.empty()) return page;
    std::vector<std::uint8_t> packed(store.packed_bytes(index));
    store.packed(index, packed.data());
    const std::size_t bpr = store.row_bytes(index);
    for (int y = 0; y < page.height; ++y)
        imaging::unpack_row_1bit(packed.data() + bpr * y, page.width, page.row(y));
    return page;
}

std::vector<imaging::Gray8> render_pdf_pages(const std::string& path, const Route& route,
                                             const Settings& settings) {
    const RenderedDocument doc = render_document(path, route, settings);
    std::vector<imaging::Gray8> pages;
    pages.reserve(static_cast<std::size_t>(doc.pages.size()));
    for (int i = 0; i < doc.pages.size(); ++i) pages.push_back(unpack_page(doc.pages, i));
    return pages;
}

}  // namespace print_engine::raster

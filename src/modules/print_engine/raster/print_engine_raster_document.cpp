// A whole document through the page pipeline: pages on several threads, each with its own
// document and MuPDF context, bounded by the cores and a memory budget that counts what MuPDF
// allocates, watched for the processor time a page takes, and held one bit a pixel in a
// PageStore in document order.
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "modules/print_engine/print_error.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"
#include "platform/system.h"
#include "platform/thread_cpu.h"

namespace print_engine::raster {
namespace {

std::string megabytes(std::size_t bytes) {
    return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MB";
}

// The budget of the rendering threads: what they reserve for their own buffers and what MuPDF
// has allocated for their documents, on one meter. A reservation waits until it fits beside
// the rest; one that is alone always gets through, so a thread never waits on itself (pages
// larger than the whole budget are refused before they ask). A thread that asks to be alone
// waits until no other holds a reservation and every thread waiting has given back its
// document's caches (on its own thread, the only one that may touch its document), and holds
// the others back meanwhile.
class Budget {
  public:
    explicit Budget(std::shared_ptr<pdf::MemoryMeter> meter) : meter_(std::move(meter)) {}

    const std::shared_ptr<pdf::MemoryMeter>& meter() const { return meter_; }

    // give_back: empties the caller's caches when a thread waits to be alone or is.
    void acquire(std::size_t bytes, bool alone = false,
                 const std::function<void()>& give_back = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (alone) ++alone_waiting_;
        if (!alone) ++waiting_;
        std::uint64_t given_for = 0;
        // MuPDF frees memory without telling: looked at again now and then.
        while (!(alone ? reserved_ == 0
                       : alone_waiting_ == 0 && !exclusive_ &&
                             (reserved_ == 0 || meter_->used() + bytes <= meter_->limit()))) {
            if (!alone && (alone_waiting_ > 0 || exclusive_) && given_for != round_) {
                given_for = round_;
                lock.unlock();
                if (give_back) give_back();
                lock.lock();
                if (given_for == round_) ++given_back_;
                changed_.notify_all();
                continue;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (alone) --alone_waiting_;
        if (!alone) --waiting_;
        reserved_ += bytes;
        meter_->reserve(bytes);
    }
    void release(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reserved_ -= bytes;
            meter_->unreserve(bytes);
        }
        changed_.notify_all();
    }
    // For a page drawn again alone, loading included: waits until no other thread holds a
    // reservation and those waiting have given back their caches, and keeps the others from
    // taking one until end_exclusive().
    void begin_exclusive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++alone_waiting_;
        while (exclusive_ || claimed_) changed_.wait_for(lock, std::chrono::milliseconds(20));
        claimed_ = true;
        ++round_;
        given_back_ = 0;
        while (reserved_ != 0 || given_back_ < waiting_)
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        claimed_ = false;
        --alone_waiting_;
        exclusive_ = true;
    }
    void end_exclusive() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exclusive_ = false;
        }
        changed_.notify_all();
    }
    // Whether a thread waits to be alone or is: the others then give back what they hold.
    bool contended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return alone_waiting_ > 0 || exclusive_;
    }
    // Whether others than a holder of `mine` hold reservations.
    bool shared(std::size_t mine) {
        std::lock_guard<std::mutex> lock(mutex_);
        return reserved_ > mine;
    }

  private:
    std::shared_ptr<pdf::MemoryMeter> meter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reserved_ = 0;
    int alone_waiting_ = 0;
    bool exclusive_ = false;
    bool claimed_ = false;  // a thread in begin_exclusive() waits for the others
    int waiting_ = 0;       // threads waiting in acquire() that are not alone
    // A round of giving back caches for each begin_exclusive(), and the waiting threads that
    // have given theirs in it.
    std::uint64_t round_ = 1;
    int given_back_ = 0;
};

// What the watchdog sees of one rendering thread.
struct WorkerState {
    std::mutex mutex;
    pdf::Document* doc = nullptr;  // while the thread renders with it
    std::optional<platform::ThreadCpuClock> clock;
    std::optional<std::chrono::nanoseconds> page_started;  // processor time then
    int page = -1;
    bool timed_out = false;

    // Processor time of the thread and of the helpers drawing bands for its document.
    std::chrono::nanoseconds cpu() const {
        return (clock ? clock->used() : std::chrono::nanoseconds{0}) +
               (doc ? doc->helper_cpu_time() : std::chrono::nanoseconds{0});
    }
};

// A page that MuPDF was refused memory for.
struct OutOfBudget {
    PagePlan plan;
};

class DocumentJob {
  public:
    DocumentJob(std::string path, const Route& route, const Settings& settings, int first, int last,
                std::shared_ptr<pdf::MemoryMeter> meter, int threads)
        : path_(std::move(path)),
          route_(route),
          settings_(settings),
          first_(first),
          last_(last),
          threads_(threads),
          budget_(std::move(meter)),
          next_(first) {}

    // Runs the threads with the first document (already open) given to the first of them.
    void run(pdf::Document first_doc, int threads, RenderedDocument& out) {
        out_ = &out;
        workers_ = std::vector<WorkerState>(static_cast<std::size_t>(threads));
        // Each thread records one failure at most; room for it is taken now, when memory may
        // still be had, so that a thread out of memory can still say so.
        failures_.reserve(static_cast<std::size_t>(threads));
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        std::optional<pdf::Document> given(std::move(first_doc));
        for (int t = 0; t < threads; ++t) {
            std::optional<pdf::Document> doc;
            if (t == 0) doc = std::move(given);
            try {
                pool.emplace_back(
                    [this, t, d = std::move(doc)]() mutable { work(workers_[t], std::move(d)); });
            } catch (const std::system_error&) {
                // Out of memory for a thread's stack: fewer threads draw the same pages.
                if (pool.empty()) {
                    throw PrintError("Memoria insuficiente para renderizar la página " +
                                     std::to_string(first_ + 1));
                }
                threads = t;
                break;
            }
        }
        watch(threads);
        for (auto& th : pool) th.join();
        if (!failures_.empty()) {
            const auto first =
                std::min_element(failures_.begin(), failures_.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            // Out of memory is told here, once the threads have let go of what they held.
            if (!first->second)
                throw PrintError("Memoria insuficiente para renderizar la página " +
                                 std::to_string(first->first + 1));
            std::rethrow_exception(first->second);
        }
    }

  private:
    // The caller's thread stops pages whose drawing has used more processor time than the
    // limit: a page that only waits for a core on a busy machine is not stopped.
    void watch(int threads) {
        std::unique_lock<std::mutex> lock(done_mutex_);
        while (finished_ < threads) {
            done_.wait_for(lock, std::chrono::milliseconds(50));
            for (auto& w : workers_) {
                std::lock_guard<std::mutex> wl(w.mutex);
                if (w.doc && w.page_started && !w.timed_out &&
                    w.cpu() - *w.page_started > settings_.page_time_limit) {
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

    // Reserves what the page needs of our own (growing by starting afresh, so that a thread
    // waits holding nothing); a page that needs more than all of the budget is refused.
    // While it waits, a thread gives back its document's caches to a page drawn alone.
    void admit(const PagePlan& plan, pdf::Document& doc, PageRasterizer& rasterizer,
               std::size_t& held, bool alone) {
        if (plan.memory_bytes > settings_.memory_budget) throw too_large(plan, plan.memory_bytes);
        if (plan.memory_bytes <= held && !alone && !budget_.contended()) return;
        rasterizer.release_buffers();
        budget_.release(held);
        held = 0;
        budget_.acquire(plan.memory_bytes, alone, [&doc] { doc.empty_caches(); });
        held = plan.memory_bytes;
    }

    // Whether memory on the meter is another thread's: its reservation or its document's.
    bool others_on_meter(const WorkerState& me, std::size_t held) {
        if (budget_.shared(held)) return true;
        for (WorkerState& w : workers_) {
            if (&w == &me) continue;
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.doc != nullptr) return true;
        }
        return false;
    }

    PrintError too_large(const PagePlan& plan, std::size_t needed) const {
        return PrintError("Página " + std::to_string(plan.index + 1) +
                          " demasiado grande para imprimir: " + std::to_string(plan.target_w) +
                          "×" + std::to_string(plan.target_h) + " px necesitan " +
                          megabytes(needed) + " de memoria (máximo " +
                          megabytes(settings_.memory_budget) + ")");
    }

    // One attempt at a page: null when it was printed, else the error of MuPDF refused memory
    // (the page's plan in planned when it got that far); other errors are thrown.
    std::exception_ptr attempt(pdf::Document& doc, PageRasterizer& rasterizer, int index,
                               std::size_t& held, bool alone, std::optional<PagePlan>& planned) {
        const std::uint64_t refused = doc.memory_refusals();
        try {
            rasterizer.render_one(
                doc, index, route_,
                [&](const PagePlan& plan) {
                    planned = plan;
                    admit(plan, doc, rasterizer, held, alone);
                },
                [&](const imaging::Gray8& page, const PageStats& st) {
                    out_->pages.put(index - first_, page.view());
                    out_->stats[index - first_] = st;
                });
            return nullptr;
        } catch (const pdf::PdfError&) {
            if (doc.memory_refusals() == refused) throw;
            return std::current_exception();
        }
    }

    // One page. A page that MuPDF was refused memory for while memory on the meter was other
    // threads' (in loading it or in drawing it) is loaded and drawn again alone, their caches
    // given back; one refused alone is drawn again with its bands on its own thread, then (drawn
    // whole or in exact bands where plain ones are allowed) in plain bands, and fails when that
    // is refused too.
    // `single` stays for the thread's later pages once set.
    void render(WorkerState& me, pdf::Document& doc, PageRasterizer& rasterizer,
                std::optional<PageRasterizer>& single, int index, std::size_t& held) {
        {
            std::lock_guard<std::mutex> lock(me.mutex);
            me.page = index;
            me.page_started = me.cpu();
        }
        bool alone = false;
        struct Exclusive {
            Budget& budget;
            const bool& on;
            ~Exclusive() {
                if (on) budget.end_exclusive();
            }
        } exclusive{budget_, alone};
        std::optional<PageRasterizer> plain;  // this page only
        for (;;) {
            std::optional<PagePlan> planned;
            PageRasterizer& r = plain ? *plain : single ? *single : rasterizer;
            const std::exception_ptr error = attempt(doc, r, index, held, alone, planned);
            if (!error) break;
            const bool others = !alone && others_on_meter(me, held);
            const bool fewer = !single && (!planned || planned->band_threads > 1);
            const bool to_plain = !plain && planned && !planned->banded && may_be_plain(*planned);
            if (!others && !fewer && !to_plain) {
                if (!planned) std::rethrow_exception(error);
                throw too_large(*planned, settings_.memory_budget + 1);
            }
            r.release_buffers();
            budget_.release(held);
            held = 0;
            if (!others && fewer) single.emplace(rasterizer_settings(1));
            if (!others && !fewer) plain.emplace(rasterizer_settings(1, true));
            if (!alone) budget_.begin_exclusive();
            alone = true;
        }
        std::lock_guard<std::mutex> lock(me.mutex);
        me.page_started.reset();
    }

    // A document of one page has the cores to itself: its thread draws the next band while a
    // helper reduces the last one. Pages of a longer one share the cores.
    // plain: every page in plain bands.
    Settings rasterizer_settings(int band_threads, bool plain = false) const {
        Settings one = settings_;
        one.overlap = settings_.overlap && last_ - first_ == 1;
        if (band_threads > 0) one.band_threads = band_threads;
        if (plain) one.band_threshold_px = 0;
        return one;
    }

    bool may_be_plain(const PagePlan& plan) const {
        return static_cast<std::size_t>(plan.supersampled_w) *
                   static_cast<std::size_t>(plan.supersampled_h) >
               settings_.band_threshold_px;
    }

    void pages(WorkerState& me, std::optional<pdf::Document>& doc, std::size_t& held) {
        if (!doc) {
            try {
                doc = pdf::Document::open(path_, open_options());
            } catch (const pdf::OutOfMemory&) {
                return;  // the first thread, which has its document, draws the pages then
            }
        }
        {
            std::lock_guard<std::mutex> lock(me.mutex);
            me.doc = &*doc;
        }
        PageRasterizer rasterizer(rasterizer_settings(0));
        std::optional<PageRasterizer> single;  // bands drawn on the thread itself
        for (;;) {
            const int index = next_.fetch_add(1);
            if (index >= last_ || index > stop_after_.load()) break;
            render(me, *doc, rasterizer, single, index, held);
        }
    }

    void failed(WorkerState& me) {
        bool timed_out;
        int page;
        {
            std::lock_guard<std::mutex> lock(me.mutex);
            timed_out = me.timed_out;
            page = std::max(me.page, first_);
        }
        if (timed_out) {
            fail(page,
                 std::make_exception_ptr(PrintError(
                     "La página " + std::to_string(page + 1) +
                     " tarda demasiado en renderizarse (más de " +
                     std::to_string((settings_.page_time_limit.count() + 999) / 1000) + " s)")));
        } else {
            fail(page, std::current_exception());
        }
    }

    void work(WorkerState& me, std::optional<pdf::Document> doc) {
        std::size_t held = 0;
        try {
            {
                std::lock_guard<std::mutex> lock(me.mutex);
                me.clock = platform::ThreadCpuClock::of_this_thread();
            }
            pages(me, doc, held);
        } catch (const std::bad_alloc&) {
            out_of_memory(me);
        } catch (const pdf::OutOfMemory&) {
            out_of_memory(me);
        } catch (...) {
            failed(me);
        }
        finish(me, doc, held);
    }

    // Recorded without its text (no error at all stands for it): a thread out of memory may
    // not even get the few bytes of a message, which run() makes after the threads end.
    void out_of_memory(WorkerState& me) { fail(std::max(me.page, first_), nullptr); }

    void finish(WorkerState& me, std::optional<pdf::Document>& doc, std::size_t held) {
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

    // Each thread's document has a store of its own: together they keep to the default size.
    pdf::OpenOptions open_options() const {
        pdf::OpenOptions o;
        o.meter = budget_.meter();
        o.store_bytes =
            std::max(pdf::STORE_BYTES / static_cast<std::size_t>(threads_), std::size_t{32} << 20);
        return o;
    }

    const std::string path_;
    const Route route_;
    const Settings settings_;
    const int first_, last_;
    const int threads_;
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

// Rendering threads: the cores, as many as the first page's working memory fits into the
// budget (its bounds are read without running its contents, which the watchdog would not
// see). Later pages of other sizes are admitted one by one against the same budget.
int document_threads(const pdf::Document& doc, const Route& route, const Settings& settings,
                     int first, int count) {
    const int cores = static_cast<int>(platform::usable_cores());
    int threads = std::min(settings.threads > 0 ? settings.threads : cores, count);
    if (threads > 1) {
        const PagePlan plan = plan_page(doc.page_bounds(first), first, route, settings);
        if (plan.memory_bytes > 0) {
            const auto fit = static_cast<int>(
                std::max<std::size_t>(1, settings.memory_budget / plan.memory_bytes));
            threads = std::min(threads, fit);
        }
    }
    return threads;
}

}  // namespace

RenderedDocument render_document(const std::string& path, const Route& route,
                                 const Settings& settings, int first, int last) {
    auto meter = std::make_shared<pdf::MemoryMeter>(settings.memory_budget);
    std::optional<pdf::Document> opened;
    try {
        opened = pdf::Document::open(path, {meter, pdf::STORE_BYTES});
    } catch (const pdf::OutOfMemory&) {
        throw PrintError("Memoria insuficiente para renderizar la página 1");
    }
    pdf::Document doc = std::move(*opened);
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

    Settings s = settings;
    const int cores = static_cast<int>(platform::usable_cores());
    if (s.band_threads <= 0)
        s.band_threads = std::clamp(cores / std::min(count, cores), 1, MAX_BAND_THREADS);
    const int threads = document_threads(doc, route, s, first, count);
    if (settings.band_threads <= 0)
        s.band_threads = std::clamp(cores / threads, 1, MAX_BAND_THREADS);
    out.threads = threads;
    DocumentJob job(path, route, s, first, last, meter, threads);
    job.run(std::move(doc), threads, out);
    out.memory_peak_bytes = meter->peak();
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

/*
 * The conversion pass on worker threads.
 *
 * The main thread keeps everything the user sees: it reads each input (with
 * a conversion cache a worker reads it and looks it up first, so that a
 * rebuild's main thread only renames), hands it to a worker, and in path
 * order, file by file, shows it, delivers
 * its detail lines, puts its results in place or asks the Abort/Retry
 * question.  So the user sees what the one-thread pass shows, in the same
 * order, whichever conversion ends first.  Workers convert and write the
 * results to temporary files (stage_task_outputs), which the turn renames;
 * their detail lines are kept with their task until its turn.
 *
 * The most expensive files (by their expected CPU time: a track's by its
 * length, which its first and last pages declare, an image's by its size)
 * start first, so that a long piece of music does not start last and no
 * core idles at the end while others finish; the smallest start last, in
 * path order, so that the turns follow them (conversion_start_order).  A
 * file starts only while the estimated peaks of the conversions under way
 * fit the memory budget: the next file waits for room rather than being
 * passed over.  Once no file is left to start, a core that no worker uses
 * is lent to a long track under way for a second thread (PassControl); a
 * task starts only on a core neither busy nor lent, so no more threads
 * work at once than the pass's jobs.  Each worker has a task waiting behind
 * its own, which it takes as it ends one, so that it never waits for the
 * main thread to come round; a core is lent only while none waits.
 *
 * The budget is held in reservations (memory-budget.h), one per task, each
 * resized on the main thread whenever its task changes state to what the
 * task then takes: the scanned size while a worker reads its input, the
 * estimate while it is converted, and otherwise the input and result it
 * holds (nothing once its turn has handed the result on).  The bytes the
 * output batch and the package written during the pass hold, and those
 * another thread holds beside the pass (the game bundle written ahead),
 * count beside them: a file is admitted when the reservations, those bytes
 * and what it would take fit the budget, or when nothing is under way.
 *
 * While the main thread runs the event pump (and so while the build is
 * paused or a question is open), workers hold at their next step: the
 * converters' progress reports and event pumps are where they wait.
 */
#include "build-trace.h"
#include "conversion.h"
#include "frontend.h"
#include "memory-budget.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ostevin {

namespace {

/* How long before the conversions' expected end the outputs go to be
 * flushed in small batches: a few flushes' time. */
constexpr double kEarlyFlushSeconds = 0.5;

/* What the main thread and the workers share.  It also lends cores: the
 * pass may use jobs cores, one for each task handed to a worker and not yet
 * done and one for each core lent; a long conversion borrows one for a
 * second thread only while no file is left to start (lendable) and no task
 * waits in the queue, so a core is lent only where it would idle, and the
 * main thread starts a task only on a core that is neither busy nor lent. */
struct PassControl final : CoreLender {
    const ConversionPass *pass = nullptr;
    const char *out_path = nullptr;
    unsigned jobs = 1;
    std::mutex mutex;
    std::condition_variable wake_workers;
    std::condition_variable wake_main;
    bool hold = false;
    bool stop = false;
    std::deque<FileTask *> queue;
    std::vector<FileTask *> finished;
    unsigned tasks_out = 0; /* handed to a worker, not yet finished */
    unsigned lent = 0;
    bool lendable = false;
    bool core_returned = false; /* since the main thread last looked */

    bool borrow() override {
        std::lock_guard lock(mutex);
        if (!lendable || !queue.empty() || tasks_out + lent >= jobs) return false;
        lent++;
        return true;
    }
    void give_back() override {
        {
            std::lock_guard lock(mutex);
            lent--;
            core_returned = true;
        }
        wake_main.notify_one();
    }
    unsigned cores_lent() {
        std::lock_guard lock(mutex);
        return lent;
    }
    void set_lendable(bool can) {
        std::lock_guard lock(mutex);
        lendable = can;
    }

    /* Runs f (which pumps events or asks the user) with the workers held. */
    template <class F>
    void held(F &&f) {
        {
            std::lock_guard lock(mutex);
            hold = true;
        }
        f();
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        wake_workers.notify_all();
    }
};

/* What the converters see on a worker thread: progress and detail lines go
 * to the task, the event pump waits while the main thread holds the
 * workers. */
class WorkerFrontend final : public Frontend {
  public:
    explicit WorkerFrontend(PassControl &control) : control_(control) {}
    FileTask *task = nullptr;

    void set_progress(double fraction, const char *) override {
        if (task) task->fraction.store(fraction, std::memory_order_relaxed);
    }
    void pump_events() override {
        std::unique_lock lock(control_.mutex);
        control_.wake_workers.wait(lock, [&] { return !control_.hold; });
    }
    void set_status(const char *) override {}
    void show_current_file(const char *) override {}
    void set_file_count(const char *, bool) override {}
    CoreLender *core_lender() override { return &control_; }
    bool ask_retry(const char *line) override {
        std::fprintf(stderr, "%s\n", line);
        return false;
    }
    void show_error(const char *message) override { std::fprintf(stderr, "%s\n", message); }
    void show_diagnostic(const char *text) override {
        if (task) {
            task->details.emplace_back(text);
        } else {
            Frontend::show_diagnostic(text);
        }
    }

  private:
    PassControl &control_;
};

void worker_main(PassControl &control, unsigned number) {
    trace_name_thread("worker", number);
    WorkerFrontend frontend(control);
    ui_set_thread_frontend(&frontend);
    for (;;) {
        FileTask *task;
        {
            std::unique_lock lock(control.mutex);
            control.wake_workers.wait(
                lock, [&] { return control.stop || (!control.hold && !control.queue.empty()); });
            if (control.stop) break;
            task = control.queue.front();
            control.queue.pop_front();
        }
        frontend.task = task;
        TraceSpan span(
            TraceSpan::ForFile{task->probe ? "read and look up" : "convert", task->path});
        if (task->probe) {
            /* Read and looked up here: a result in the cache needs no
             * conversion, nor its memory. */
            if (control.pass->try_read_input(*task) && task->state == FileTask::waiting &&
                take_from_cache(*task)) {
                task->state = FileTask::converted;
            }
            task->ok = task->state == FileTask::converted;
        } else {
            task->ok = convert_task(*task, 0.0, 1.0);
        }
        /* Its outputs are written here too; its turn only renames them. */
        if (task->ok) stage_task_outputs(*task, control.out_path, control.pass->folder_files());
        span.end();
        frontend.task = nullptr;
        {
            std::lock_guard lock(control.mutex);
            control.finished.push_back(task);
            control.tasks_out--;
        }
        control.wake_main.notify_one();
    }
    ui_set_thread_frontend(nullptr);
}

/* Starts the workers; stops and joins them when it goes. */
class WorkerPool {
  public:
    WorkerPool(PassControl &control, unsigned jobs) : control_(control) {
        for (unsigned i = 0; i < jobs; i++)
            workers_.emplace_back(worker_main, std::ref(control), i + 1);
    }
    ~WorkerPool() {
        {
            std::lock_guard lock(control_.mutex);
            control_.stop = true;
        }
        control_.wake_workers.notify_all();
        for (std::thread &w : workers_) w.join();
    }
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

  private:
    PassControl &control_;
    std::vector<std::thread> workers_;
};

/* The main thread's side of the pass: which file's turn it is, which
 * conversions are under way, and how much of the memory budget they and
 * the inputs and results held take. */
class Scheduler {
  public:
    Scheduler(ConversionPass &pass, PassControl &control, unsigned jobs, bool cache)
        : pass_(pass),
          control_(control),
          jobs_(jobs),
          cache_(cache),
          budget_(pass.memory_limit()),
          nfiles_(pass.file_count()),
          tasks_(nfiles_) {
        for (uint32_t i = 0; i < nfiles_; i++) {
            pass_.init_task(tasks_[i], i);
            tasks_[i].memory = BudgetReservation(budget_);
            if (is_converted(tasks_[i].cls)) start_order_.push_back(&tasks_[i]);
        }
        find_expected_costs();
        std::vector<double> costs;
        for (const FileTask *t : start_order_) costs.push_back(t->cost);
        for (const double c : costs) cost_left_ += c;
        std::vector<FileTask *> converted = std::move(start_order_);
        start_order_.clear();
        for (const uint32_t k : conversion_start_order(costs, jobs_)) {
            start_order_.push_back(converted[k]);
        }
    }

    /* The first file and the bar at the start of the pass's share, as in
     * the one-thread pass (no worker has started yet). */
    void begin(double progress_min) {
        pass_.show_file(0);
        turn_shown_ = true;
        shown_progress_ = progress_min;
        ui_set_progress(shown_progress_);
        last_update_ = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    }
    bool done() const { return turn_ == nfiles_; }
    /* The conversions left are expected to take the workers less than
     * seconds (by their expected CPU time). */
    bool ends_within(double seconds) const { return cost_left_ < seconds * jobs_; }

    bool collect_results();
    /* Fails with the user's Abort. */
    Result take_turns(bool *busy);
    bool start_tasks();
    void show_progress();
    void wait_for_workers();

  private:
    void find_expected_costs();
    bool nothing_to_start() const;
    /* t needs no more conversion: its expected time is no longer left. */
    void done_with(FileTask &t);
    void start(FileTask *t);
    void start_probe(FileTask *t);
    void settle(FileTask *t);
    void reserve(FileTask &t);
    /* Whether the budget has room for more bytes (besides the outputs the
     * batch holds), or for t's reservation resized to bytes. */
    bool room_for(uint64_t more) const { return budget_.fits(pass_.held_outputs() + more); }
    bool room_for(const FileTask &t, uint64_t bytes) const {
        return budget_.fits_resized(t.memory, bytes, pass_.held_outputs());
    }

    ConversionPass &pass_;
    PassControl &control_;
    const unsigned jobs_;
    const bool cache_;    /* a worker reads each input and looks it up first */
    MemoryBudget budget_; /* held by the tasks' reservations: it outlives them */
    const uint32_t nfiles_;
    std::vector<FileTask> tasks_;
    std::vector<FileTask *> start_order_; /* the conversions, longest first */
    size_t next_start_ = 0;
    /* Read again after Retry, or read by a worker and not in the cache:
     * they start first. */
    std::deque<FileTask *> again_;
    std::vector<FileTask *> running_;
    uint32_t turn_ = 0; /* the file whose turn it is, in path order */
    bool turn_shown_ = false;
    bool turn_waits_for_room_ = false;
    double shown_progress_ = 0;
    std::chrono::steady_clock::time_point last_update_;
    double cost_left_ = 0; /* expected CPU seconds of the conversions not done */
};

/* Each conversion's expected CPU time, on as many threads as the pass
 * has workers: a track's comes from reading the ends of its file, which
 * takes longer than the arithmetic. */
void Scheduler::find_expected_costs() {
    std::atomic<size_t> next{0};
    auto find = [&](unsigned number) {
        if (number > 0) trace_name_thread("reader", number);
        TraceSpan span("expected times");
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < start_order_.size();) {
            FileTask &t = *start_order_[k];
            t.cost = pass_.expected_cost(t.entry);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < std::min<size_t>(jobs_, start_order_.size()); i++) {
        helpers.emplace_back(find, i);
    }
    find(0);
    for (std::thread &h : helpers) h.join();
}

/* Results: each waits, written or asked about, for its turn. */
bool Scheduler::collect_results() {
    std::vector<FileTask *> results;
    {
        std::lock_guard lock(control_.mutex);
        results.swap(control_.finished);
        control_.core_returned = false;
    }
    for (FileTask *t : results) {
        running_.erase(std::find(running_.begin(), running_.end(), t));
        if (t->probe) {
            t->probe = false;
            if (t->state == FileTask::waiting) {
                again_.push_back(t);
            } else {
                t->release_input();
                done_with(*t);
            }
        } else {
            t->state = t->ok ? FileTask::converted : FileTask::failed;
            t->release_input();
            done_with(*t);
        }
        reserve(*t);
    }
    return !results.empty();
}

/* The files whose turn has come, in path order: each is shown, then
 * copied, written, or asked about. */
Result Scheduler::take_turns(bool *busy) {
    *busy = false;
    turn_waits_for_room_ = false;
    while (turn_ < nfiles_) {
        if (!turn_shown_) {
            pass_.show_file(turn_);
            turn_shown_ = true;
        }
        FileTask &t = tasks_[turn_];
        if (!is_converted(t.cls)) {
            /* A copy is held whole (a large one piece by piece, in the
             * memory of a piece): it waits for room like a conversion. */
            if (class_info(t.cls).handling == ClassHandling::copy && !running_.empty() &&
                !room_for(pass_.copy_memory(turn_))) {
                turn_waits_for_room_ = true;
                break;
            }
            RETURN_IF_FAILED(pass_.copy_or_skip(turn_));
        } else if (t.probe) {
            break; /* being read and looked up */
        } else if (t.state == FileTask::converted) {
            const Result finished = pass_.finish(t);
            reserve(t);
            RETURN_IF_FAILED(finished);
        } else if (t.state == FileTask::failed || t.state == FileTask::refused ||
                   t.state == FileTask::unreadable) {
            bool retried = false;
            Result asked;
            control_.held([&] { asked = pass_.retry(t, &retried); });
            reserve(t);
            RETURN_IF_FAILED(std::move(asked));
            if (retried) {
                again_.push_back(&t);
                break;
            }
            /* Left out: its turn is over. */
        } else {
            break; /* still waiting or running */
        }
        *busy = true;
        turn_++;
        turn_shown_ = false;
    }
    return Result();
}

/* Starts the next conversions while a worker is free, or has no task
 * waiting behind its own, and the budget has room; a copy whose turn waits
 * for room goes first.  The task waiting is what a worker that ends one
 * takes at once: the main thread, held by a turn, a flush or the bar, would
 * otherwise leave it idle until its next look, and small files end by the
 * thousand a second.  A task waiting is not at work: no more threads work
 * than the jobs. */
bool Scheduler::start_tasks() {
    bool busy = false;
    /* No core is lent while a file may start: the files come first. */
    control_.set_lendable(false);
    const size_t under_way = 2 * size_t(jobs_);
    while (running_.size() + control_.cores_lent() < under_way && !turn_waits_for_room_) {
        FileTask *t = !again_.empty()                     ? again_.front()
                      : next_start_ < start_order_.size() ? start_order_[next_start_]
                                                          : nullptr;
        if (!t) break;
        if (t->state == FileTask::waiting && !t->input) {
            if (!running_.empty() && !room_for(pass_.scanned_size(t->entry))) break;
            if (cache_) {
                start_probe(t);
            } else {
                pass_.try_read_input(*t);
                reserve(*t);
            }
        }
        if (t->probe) {
            /* under way */
        } else if (t->state == FileTask::waiting &&
                   (running_.empty() || room_for(*t, t->estimate))) {
            start(t);
        } else if (t->state == FileTask::waiting) {
            break; /* waits for room */
        } else {
            settle(t); /* refused, unreadable or from the cache: in its turn */
        }
        if (!again_.empty() && again_.front() == t) {
            again_.pop_front();
        } else {
            next_start_++;
        }
        busy = true;
    }
    control_.set_lendable(nothing_to_start());
    return busy;
}

/* Every conversion has started and none can come back to be started
 * (a look-up may find no result: then its conversion starts). */
bool Scheduler::nothing_to_start() const {
    if (!again_.empty() || next_start_ < start_order_.size()) return false;
    return std::none_of(running_.begin(), running_.end(),
                        [](const FileTask *t) { return t->probe; });
}

/* The bar (and the event pump with it, which holds the workers) moves
 * every 40 ms and once more at the end, not after every file: a rebuild
 * takes thousands of files a second. */
void Scheduler::show_progress() {
    const auto now = std::chrono::steady_clock::now();
    if (turn_ < nfiles_ && now - last_update_ < std::chrono::milliseconds(40)) return;
    double under_way = 0;
    for (const FileTask *t : running_) {
        if (!t->counted) under_way += t->weight * std::clamp(t->fraction.load(), 0.0, 1.0);
    }
    shown_progress_ = std::max(shown_progress_, pass_.progress(under_way));
    last_update_ = now;
    TraceSpan span("progress");
    control_.held([&] { ui_set_progress(shown_progress_); });
}

/* Nothing to do until a worker is done (or the next look at the bar). */
void Scheduler::wait_for_workers() {
    std::unique_lock lock(control_.mutex);
    control_.wake_main.wait_for(lock, std::chrono::milliseconds(40), [&] {
        return !control_.finished.empty() || control_.core_returned;
    });
}

void Scheduler::start(FileTask *t) {
    t->state = FileTask::running;
    reserve(*t);
    t->fraction.store(0);
    running_.push_back(t);
    {
        std::lock_guard lock(control_.mutex);
        control_.queue.push_back(t);
        control_.tasks_out++;
    }
    control_.wake_workers.notify_one();
}

/* With a cache a worker reads the input and looks it up first, holding
 * room for the input; the task comes back taken from the cache, or to be
 * converted (when the budget has room for its estimate), or refused or
 * unreadable. */
void Scheduler::start_probe(FileTask *t) {
    t->probe = true;
    t->state = FileTask::running;
    reserve(*t);
    running_.push_back(t);
    {
        std::lock_guard lock(control_.mutex);
        control_.queue.push_back(t);
        control_.tasks_out++;
    }
    control_.wake_workers.notify_one();
}

/* A task whose result is known without a worker (refused, unreadable, or
 * taken from the cache for all its estimate) waits for its turn. */
void Scheduler::settle(FileTask *t) {
    t->release_input();
    reserve(*t);
    done_with(*t);
}

void Scheduler::done_with(FileTask &t) {
    if (!t.counted) cost_left_ -= t.cost;
    pass_.count_done(t);
}

/* After each change of t's state, on the main thread, while no worker has
 * it: its reservation holds what it now takes. */
void Scheduler::reserve(FileTask &t) {
    uint64_t bytes;
    if (t.probe) {
        bytes = pass_.scanned_size(t.entry); /* the input a worker reads */
    } else if (t.state == FileTask::running) {
        bytes = t.estimate; /* its conversion's peak, input included */
    } else {
        bytes = uint64_t(t.input.size()) + t.output.size();
    }
    t.memory.resize(bytes);
}

}  // namespace

/* The files that take least start last and in path order: each takes a
 * small part of a core's share of the pass (so the cores still end
 * together), and their turns, the flushes and renames of their outputs and
 * the package's records follow them as they end, while the others still
 * convert.  Longest first to the end, the smallest file would often be one
 * early in path order, and nearly every turn would wait for it and come
 * after the last conversion. */
std::vector<uint32_t> conversion_start_order(const std::vector<double> &costs, unsigned jobs) {
    /* Small: less than a core's share of the pass divided by this. */
    constexpr double kSmallShares = 32;
    std::vector<uint32_t> order(costs.size());
    for (uint32_t k = 0; k < order.size(); k++) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return costs[a] > costs[b]; });
    double total = 0;
    for (const double c : costs) total += c;
    const double small = total / (std::max(jobs, 1u) * kSmallShares);
    const auto first_small = std::partition_point(order.begin(), order.end(),
                                                  [&](uint32_t k) { return costs[k] >= small; });
    std::sort(first_small, order.end());
    return order;
}

Result generate_data_parallel(ConversionPass &pass, unsigned jobs) {
    PassControl control;
    control.pass = &pass;
    control.out_path = pass.out_path();
    control.jobs = jobs;
    Scheduler scheduler(pass, control, jobs, pass.has_cache());

    /* Large buffers (decoded images, PCM) come and go with every file.
     * Left to itself the allocator raises its threshold for serving them
     * from its own heaps after the first ones are freed, and each worker's
     * heap then keeps the peak of its largest file: with a fixed threshold
     * they are mapped and unmapped, so memory follows the files in work. */
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    WorkerPool pool(control, jobs);

    scheduler.begin(pass.progress_min());
    while (!scheduler.done()) {
        bool busy = scheduler.collect_results();
        /* The workers first: the turns (the copies at the pass's start,
         * a flush) may hold this thread a while. */
        busy |= scheduler.start_tasks();
        bool turns = false;
        /* Given up: the pool lets the conversions under way finish, and
         * what they and the batch hold is removed with them. */
        RETURN_IF_FAILED(scheduler.take_turns(&turns));
        busy |= turns;
        /* Near the end the outputs go to be flushed as soon as the flush is
         * free, so that only the last files' are left for the end. */
        if (scheduler.ends_within(kEarlyFlushSeconds)) {
            RETURN_IF_FAILED(pass.hand_over_outputs_early());
        }
        scheduler.show_progress();
        if (!busy && !scheduler.done()) scheduler.wait_for_workers();
    }
    TraceSpan committing("commit outputs");
    RETURN_IF_FAILED(pass.commit_outputs());
    committing.end();
    return Result();
}

}  // namespace ostevin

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
 * The most expensive files (by weighted size) start first, so that a long
 * piece of music does not start last, but only while the estimated peaks of
 * the conversions under way fit the memory budget: the next file waits for
 * room rather than being passed over.
 *
 * While the main thread runs the event pump (and so while the build is
 * paused or a question is open), workers hold at their next step: the
 * converters' progress reports and event pumps are where they wait.
 */
#include "conversion.h"
#include "frontend.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct PassControl {
    const ConversionPass *pass = nullptr;
    const char *out_path = nullptr;
    std::mutex mutex;
    std::condition_variable wake_workers;
    std::condition_variable wake_main;
    bool hold = false;
    bool stop = false;
    std::deque<FileTask *> queue;
    std::vector<FileTask *> finished;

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

void worker_main(PassControl &control) {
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
        if (task->ok) stage_task_outputs(*task, control.out_path);
        frontend.task = nullptr;
        {
            std::lock_guard lock(control.mutex);
            control.finished.push_back(task);
        }
        control.wake_main.notify_one();
    }
    ui_set_thread_frontend(nullptr);
}

/* Starts the workers; stops and joins them when it goes. */
class WorkerPool {
  public:
    WorkerPool(PassControl &control, unsigned jobs) : control_(control) {
        for (unsigned i = 0; i < jobs; i++) workers_.emplace_back(worker_main, std::ref(control));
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

}  // namespace

uint32_t generate_data_parallel(const char *in_path, const char *out_path,
                                const FileListEntry *filelist, uint32_t nfiles, double progress_min,
                                double progress_max, unsigned jobs, uint64_t memory_limit,
                                GenerateStats *stats, ConversionCache *cache, bool keep_going) {
    ConversionPass pass(in_path, out_path, filelist, nfiles, progress_min, progress_max,
                        memory_limit, stats, cache, keep_going);
    const uint64_t budget = pass.memory_limit();
    std::vector<FileTask> tasks(nfiles);
    std::vector<FileTask *> start_order;
    for (uint32_t i = 0; i < nfiles; i++) {
        pass.init_task(tasks[i], i);
        if (tasks[i].cls == CLASS_PNG || tasks[i].cls == CLASS_OGG)
            start_order.push_back(&tasks[i]);
    }
    std::stable_sort(start_order.begin(), start_order.end(),
                     [](const FileTask *a, const FileTask *b) { return a->weight > b->weight; });

    /* Large buffers (decoded images, PCM) come and go with every file.
     * Left to itself the allocator raises its threshold for serving them
     * from its own heaps after the first ones are freed, and each worker's
     * heap then keeps the peak of its largest file: with a fixed threshold
     * they are mapped and unmapped, so memory follows the files in work. */
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    PassControl control;
    control.pass = &pass;
    control.out_path = out_path;
    WorkerPool pool(control, jobs);

    size_t next_start = 0;
    /* Read again after Retry, or read by a worker and not in the cache:
     * they start first. */
    std::deque<FileTask *> again;
    std::vector<FileTask *> running;
    uint64_t reserved = 0; /* estimates under way, inputs and results held */
    uint32_t turn = 0;     /* the file whose turn it is, in path order */
    double shown_progress = progress_min;
    /* The first file and the bar at the start of the pass's share, as in
     * the one-thread pass (no worker has started yet). */
    pass.show_file(0);
    bool turn_shown = true;
    ui_set_progress(progress_min);
    auto last_update = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    auto start = [&](FileTask *t) {
        reserved += t->estimate - t->input_length;
        t->state = FileTask::running;
        t->fraction.store(0);
        running.push_back(t);
        {
            std::lock_guard lock(control.mutex);
            control.queue.push_back(t);
        }
        control.wake_workers.notify_one();
    };
    /* With a cache a worker reads the input and looks it up first, holding
     * room for the input; the task comes back taken from the cache, or to
     * be converted (when the budget has room for its estimate), or refused
     * or unreadable. */
    auto start_probe = [&](FileTask *t) {
        reserved += pass.scanned_size(t->entry);
        t->probe = true;
        t->state = FileTask::running;
        running.push_back(t);
        {
            std::lock_guard lock(control.mutex);
            control.queue.push_back(t);
        }
        control.wake_workers.notify_one();
    };
    /* A task whose result is known without a worker (refused, unreadable,
     * or taken from the cache for all its estimate) waits for its turn. */
    auto settle = [&](FileTask *t) {
        reserved -= t->input_length;
        if (t->state == FileTask::converted) reserved += t->output_length;
        t->release_input();
        pass.count_done(*t);
    };

    while (turn < nfiles) {
        bool busy = false;

        /* Results: each waits, written or asked about, for its turn. */
        std::vector<FileTask *> results;
        {
            std::lock_guard lock(control.mutex);
            results.swap(control.finished);
        }
        for (FileTask *t : results) {
            busy = true;
            running.erase(std::find(running.begin(), running.end(), t));
            if (t->probe) {
                t->probe = false;
                reserved -= pass.scanned_size(t->entry);
                if (t->state == FileTask::waiting) {
                    reserved += t->input_length;
                    again.push_back(t);
                } else {
                    if (t->state == FileTask::converted) reserved += t->output_length;
                    t->release_input();
                    pass.count_done(*t);
                }
                continue;
            }
            t->state = t->ok ? FileTask::converted : FileTask::failed;
            reserved -= t->estimate;
            reserved += t->output_length;
            t->release_input();
            pass.count_done(*t);
        }

        /* The files whose turn has come, in path order. */
        bool turn_waits_for_room = false;
        while (turn < nfiles) {
            if (!turn_shown) {
                pass.show_file(turn);
                turn_shown = true;
            }
            FileTask &t = tasks[turn];
            if (t.cls == CLASS_SCRIPT || t.cls == CLASS_OTHER) {
                /* A copy is held whole: it waits for room like a conversion. */
                if (t.cls == CLASS_OTHER && !running.empty() &&
                    reserved + pass.scanned_size(turn) > budget) {
                    turn_waits_for_room = true;
                    break;
                }
                pass.copy_or_skip(turn);
            } else if (t.probe) {
                break; /* being read and looked up */
            } else if (t.state == FileTask::converted) {
                reserved -= t.output_length;
                pass.finish(t);
            } else if (t.state == FileTask::failed || t.state == FileTask::refused ||
                       t.state == FileTask::unreadable) {
                bool retried = false;
                control.held([&] { retried = pass.retry(t); });
                if (retried) {
                    reserved += t.input_length;
                    again.push_back(&t);
                    break;
                }
                /* Left out: its turn is over. */
            } else {
                break; /* still waiting or running */
            }
            busy = true;
            turn++;
            turn_shown = false;
        }

        /* Start the next conversions while a worker is free and the
         * budget has room. */
        while (running.size() < jobs && !turn_waits_for_room) {
            FileTask *t = !again.empty()                    ? again.front()
                          : next_start < start_order.size() ? start_order[next_start]
                                                            : nullptr;
            if (!t) break;
            if (t->state == FileTask::waiting && !t->input) {
                if (!running.empty() && reserved + pass.scanned_size(t->entry) > budget) break;
                if (cache) {
                    start_probe(t);
                } else if (pass.try_read_input(*t)) {
                    reserved += t->input_length;
                }
            }
            if (t->probe) {
                /* under way */
            } else if (t->state == FileTask::waiting &&
                       (running.empty() || reserved - t->input_length + t->estimate <= budget)) {
                start(t);
            } else if (t->state == FileTask::waiting) {
                break; /* waits for room */
            } else {
                settle(t); /* refused, unreadable or from the cache: in its turn */
            }
            if (!again.empty() && again.front() == t) {
                again.pop_front();
            } else {
                next_start++;
            }
            busy = true;
        }

        /* The bar (and the event pump with it, which holds the workers)
         * moves every 40 ms and once more at the end, not after every
         * file: a rebuild takes thousands of files a second. */
        const auto now = std::chrono::steady_clock::now();
        if (turn == nfiles || now - last_update >= std::chrono::milliseconds(40)) {
            double under_way = 0;
            for (const FileTask *t : running) {
                if (!t->counted) under_way += t->weight * std::clamp(t->fraction.load(), 0.0, 1.0);
            }
            shown_progress = std::max(shown_progress, pass.progress(under_way));
            last_update = now;
            control.held([&] { ui_set_progress(shown_progress); });
        }

        if (!busy && turn < nfiles) {
            std::unique_lock lock(control.mutex);
            control.wake_main.wait_for(lock, std::chrono::milliseconds(40),
                                       [&] { return !control.finished.empty(); });
        }
    }
    pass.commit_outputs();
    return pass.left_out();
}

/*
 * The conversion pass on worker threads.
 *
 * The main thread keeps everything the user sees and every file operation:
 * it reads each input, hands it to a worker, writes the results and asks
 * the Abort/Retry question.  Workers only convert.  The most expensive files
 * (by weighted size) start first, so that a long piece of music does not
 * start last; at most one file per worker is held in memory (its input, and
 * the converter's decoded image or PCM), plus the one file being copied on
 * the main thread.
 *
 * While the main thread runs the event pump (and so while the build is
 * paused or a question is open), workers hold at their next step: the
 * converters' progress reports and event pumps are where they wait.
 */
#include "conversion.h"
#include "frontend.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Task {
    uint32_t entry = 0;
    FileClass cls = CLASS_OTHER;
    double weight = 0;
    char *input = nullptr;
    uint32_t input_length = 0;
    void *output = nullptr;
    uint32_t output_length = 0;
    int ok = 0;
    std::atomic<double> fraction{0}; /* the converter's own progress, 0 to 1 */
    double seconds = 0;              /* time the conversion took */
    bool done = false;               /* main thread only */
};

struct PassControl {
    std::mutex mutex;
    std::condition_variable wake_workers;
    std::condition_variable wake_main;
    bool hold = false;
    bool stop = false;
    std::deque<Task *> queue;
    std::vector<Task *> finished;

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

/* What the converters see on a worker thread: progress goes to the task,
 * the event pump waits while the main thread holds the workers. */
class WorkerFrontend final : public Frontend {
  public:
    explicit WorkerFrontend(PassControl &control) : control_(control) {}
    Task *task = nullptr;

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

  private:
    PassControl &control_;
};

void worker_main(PassControl &control, const FileListEntry *filelist) {
    WorkerFrontend frontend(control);
    ui_set_thread_frontend(&frontend);
    for (;;) {
        Task *task;
        {
            std::unique_lock lock(control.mutex);
            control.wake_workers.wait(
                lock, [&] { return control.stop || (!control.hold && !control.queue.empty()); });
            if (control.stop) break;
            task = control.queue.front();
            control.queue.pop_front();
        }
        frontend.task = task;
        task->output = nullptr;
        const auto started = std::chrono::steady_clock::now();
        task->ok = convert_file(task->cls, filelist[task->entry].path, task->input,
                                task->input_length, &task->output, &task->output_length, 0.0, 1.0);
        task->seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        frontend.task = nullptr;
        {
            std::lock_guard lock(control.mutex);
            control.finished.push_back(task);
        }
        control.wake_main.notify_one();
    }
    ui_set_thread_frontend(nullptr);
}

}  // namespace

void generate_data_parallel(const char *out_path, FileListEntry *filelist, uint32_t nfiles,
                            double progress_min, double progress_max, unsigned jobs,
                            const char *in_path, GenerateStats *stats) {
    std::vector<Task> tasks(nfiles);
    std::vector<Task *> start_order;
    double total = 0;
    for (uint32_t i = 0; i < nfiles; i++) {
        Task &t = tasks[i];
        t.entry = i;
        t.cls = file_class(filelist[i].path);
        t.weight = class_weight(t.cls) * filelist[i].size;
        total += t.weight;
        if (t.cls == CLASS_PNG || t.cls == CLASS_OGG) start_order.push_back(&t);
        if (t.cls == CLASS_SCRIPT) {
            t.done = true;
            if (stats)
                stats->files[CLASS_SCRIPT]++, stats->bytes_in[CLASS_SCRIPT] += filelist[i].size;
        }
    }
    std::stable_sort(start_order.begin(), start_order.end(),
                     [](const Task *a, const Task *b) { return a->weight > b->weight; });

    /* Large buffers (decoded images, PCM) come and go with every file.
     * Left to itself the allocator raises its threshold for serving them
     * from its own heaps after the first ones are freed, and each worker's
     * heap then keeps the peak of its largest file: with a fixed threshold
     * they are mapped and unmapped, so memory follows the files in work. */
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    PassControl control;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobs; i++)
        workers.emplace_back(worker_main, std::ref(control), filelist);

    size_t next_start = 0;
    uint32_t next_copy = 0;
    uint32_t finished_upto = 0; /* every file before it is done */
    uint32_t shown_file = UINT32_MAX;
    std::vector<Task *> running;
    double done_weight = 0;
    double shown_progress = progress_min;
    auto last_update = std::chrono::steady_clock::now() - std::chrono::seconds(1);

    auto record = [&](Task &t, uint32_t out_length) {
        if (!stats) return;
        stats->files[t.cls]++;
        stats->bytes_in[t.cls] += filelist[t.entry].size;
        stats->bytes_out[t.cls] += out_length;
        stats->seconds[t.cls] += t.seconds;
        stats->longest_seconds = std::max(stats->longest_seconds, t.seconds);
    };

    while (finished_upto < nfiles) {
        bool busy = false;

        /* Results, in path order among those that came in together. */
        std::vector<Task *> results;
        {
            std::lock_guard lock(control.mutex);
            results.swap(control.finished);
        }
        std::sort(results.begin(), results.end(),
                  [](const Task *a, const Task *b) { return a->entry < b->entry; });
        for (Task *t : results) {
            busy = true;
            const char *path = filelist[t->entry].path;
            if (!t->ok) {
                std::free(t->output);
                t->output = nullptr;
                control.held([&] { report_conversion_failure(t->cls, path); });
                /* The user may have mended the file before choosing Retry:
                 * convert what is on disk now. */
                std::free(t->input);
                build_read_file(in_path, path, &t->input, &t->input_length);
                t->fraction.store(0);
                {
                    std::lock_guard lock(control.mutex);
                    control.queue.push_back(t);
                }
                control.wake_workers.notify_one();
                continue;
            }
            write_converted(out_path, t->cls, path, t->output, t->output_length);
            record(*t, t->output_length);
            std::free(t->output);
            std::free(t->input);
            t->output = nullptr;
            t->input = nullptr;
            t->done = true;
            done_weight += t->weight;
            running.erase(std::find(running.begin(), running.end(), t));
        }

        /* Start the next conversions while a worker is free. */
        while (running.size() < jobs && next_start < start_order.size()) {
            Task *t = start_order[next_start++];
            build_read_file(in_path, filelist[t->entry].path, &t->input, &t->input_length);
            running.push_back(t);
            {
                std::lock_guard lock(control.mutex);
                control.queue.push_back(t);
            }
            control.wake_workers.notify_one();
            busy = true;
        }

        /* Copies are done here, one at a time, while the workers convert. */
        while (next_copy < nfiles && tasks[next_copy].cls != CLASS_OTHER) next_copy++;
        if (next_copy < nfiles) {
            Task &t = tasks[next_copy++];
            const auto started = std::chrono::steady_clock::now();
            char *data;
            uint32_t length;
            build_read_file(in_path, filelist[t.entry].path, &data, &length);
            write_converted(out_path, CLASS_OTHER, filelist[t.entry].path, data, length);
            t.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            record(t, length);
            std::free(data);
            t.done = true;
            done_weight += t.weight;
            busy = true;
        }

        /* What the user sees: the first file not yet done, in path order,
         * and the work finished and under way. */
        while (finished_upto < nfiles && tasks[finished_upto].done) finished_upto++;
        const uint32_t current = std::min(finished_upto, nfiles - 1);
        if (current != shown_file) {
            shown_file = current;
            current_file = filelist[current].path;
            show_current_filename();
            ui_set_file_count(current + 1, nfiles);
        }
        const auto now = std::chrono::steady_clock::now();
        if (busy || now - last_update >= std::chrono::milliseconds(40)) {
            double under_way = 0;
            for (const Task *t : running) {
                under_way += t->weight * std::clamp(t->fraction.load(), 0.0, 1.0);
            }
            if (total > 0) {
                const double progress = progress_min + (progress_max - progress_min) *
                                                           (done_weight + under_way) / total;
                shown_progress = std::max(shown_progress, std::min(progress, progress_max));
            }
            last_update = now;
            control.held([&] { ui_set_progress(shown_progress); });
        }

        if (!busy && finished_upto < nfiles) {
            std::unique_lock lock(control.mutex);
            control.wake_main.wait_for(lock, std::chrono::milliseconds(40),
                                       [&] { return !control.finished.empty(); });
        }
    }

    {
        std::lock_guard lock(control.mutex);
        control.stop = true;
    }
    control.wake_workers.notify_all();
    for (std::thread &w : workers) w.join();
}

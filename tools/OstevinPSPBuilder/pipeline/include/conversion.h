/*
 * One file of the conversion pass, and the pass's bookkeeping: each file's
 * class and weight on the progress bar, its conversion, the files it leaves
 * in the PSP data folder, the question after a failure, the progress and
 * the statistics.  The one-thread pass (generate-run.cpp) and the pass on
 * worker threads (parallel-pass.cpp) both drive this one copy.
 */
#ifndef OSTEVIN_CONVERSION_H
#define OSTEVIN_CONVERSION_H

#include "build-files.h"
#include "build-runs.h"
#include "conversion-cache.h"
#include "data-folder.h"
#include "bounded-read.h"
#include "deleters.h"
#include "file-classes.h"
#include "memory-budget.h"
#include "output-batch.h"
#include "package.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ostevin {

/* Scans the six subfolders of in_path and sorts the list by path, ASCII
 * case ignored. */
Result list_data_files(const char *in_path, FileListEntry **filelist, uint32_t *nfiles);

/* The question after a failed conversion (the class's failure_text,
 * followed by reason when given): success when the user chose Retry. */
Result report_conversion_failure(FileClass cls, const char *path, const char *reason = nullptr);

/* The temporary files of a converted file's outputs, written by a worker
 * (stage_task_outputs) for the main thread to put in place in its turn. */
struct StagedOutputs {
    TempFile placeholder, converted;
};

/* Adds what a file leaves in the PSP data folder to batch: a converted
 * file's empty placeholder and its converted file (converted_name), or a
 * copy, whose bytes data holds; staged holds the files a worker wrote, if
 * any. */
Result write_converted(OutputBatch &batch, const char *out_path, FileClass cls, const char *path,
                       MallocBuffer data, StagedOutputs staged = StagedOutputs());

/* The default memory budget of a pass: half the physical memory. */
uint64_t default_memory_limit();

/* One file of a converted class on its way through the pass. */
struct FileTask {
    enum State {
        waiting,    /* to be read and converted */
        unreadable, /* its input could not be read without asking */
        running,    /* handed to a converter */
        converted,  /* output holds the result */
        failed,     /* the converter failed */
        refused,    /* its estimate alone passes the memory budget */
    };

    uint32_t entry = 0;
    const char *path = nullptr; /* the list's relative path */
    FileClass cls = FileClass::other;
    double weight = 0; /* weighted size, for the progress bar */
    double cost = 0;   /* expected CPU seconds, for the order of the threaded pass */
    State state = waiting;
    bool counted = false;             /* its weight is in the progress already */
    bool ok = false;                  /* the last conversion's result */
    Result failure;                   /* why it failed, until its turn shows it */
    MallocBuffer input;               /* the file's bytes, once read */
    uint64_t estimate = 0;            /* peak memory of its conversion, input included */
    MallocBuffer output;              /* the converted file, until the batch takes it */
    double seconds = 0;               /* time its conversions took */
    ConversionCache *cache = nullptr; /* where results are looked up and kept */
    bool from_cache = false;          /* the output came from the cache */
    CacheKey key;                     /* its input's key, once keyed */
    bool keyed = false;
    /* Looked up once already for this input and not found: a conversion
     * need not look again (cache_problem: why its entry was damaged). */
    bool cache_checked = false;
    std::string cache_problem;
    bool probe = false; /* handed to a worker to be read and looked up, not converted */
    std::vector<std::string> details; /* detail lines kept until its turn */
    StagedOutputs staged;             /* its outputs, written ahead of its turn */
    std::atomic<double> fraction{0};  /* the converter's own progress, 0 to 1 */
    /* Its share of the threaded pass's memory budget (main thread only). */
    BudgetReservation memory;

    FileTask() = default;
    FileTask(const FileTask &) = delete;
    FileTask &operator=(const FileTask &) = delete;
    /* Frees the input, and forgets its key and what the cache said of it. */
    void release_input();
    /* Frees the output and the files staged with it. */
    void release_output();
};

/* Converts the task's input on the calling thread, reporting progress
 * through ui_set_progress from progress_min to progress_max.  True with the
 * result in output, false with the converter's failure in failure (whose
 * lines the file's turn shows); the state is left to the caller.  With a cache the
 * result is looked up first, unless the task was looked up already (a hit
 * moves the bar to progress_max at once); a damaged entry is one detail
 * line, and a fresh result is stored in the cache at once, with the
 * detail lines the conversion wrote. */
bool convert_task(FileTask &task, double progress_min, double progress_max);

/* Takes the task's result from its cache, if the cache holds it, with the
 * conversion's detail lines kept for its turn; true then.  The key stays
 * with the task for its conversion. */
bool take_from_cache(FileTask &task);

/* Writes a converted task's outputs below out_path as temporary files, not
 * yet flushed (output-batch.h), so that its turn only renames them; held,
 * when given, is what out_path held.  On any failure nothing is kept: the
 * turn writes them and asks. */
void stage_task_outputs(FileTask &task, const char *out_path, const FolderFiles *held = nullptr);

/* The bookkeeping of one pass over a sorted file list.  Used on the main
 * thread only. */
class ConversionPass {
  public:
    /* A pass for request, moving the bar across span, over nfiles entries
     * of filelist.  With request.keep_going a file that cannot be read or
     * converted is left out (and named in report.failures) instead of
     * asked about. */
    ConversionPass(const GenerateRequest &request, ProgressSpan span, const FileListEntry *filelist,
                   uint32_t nfiles, BuildReport &report);
    ~ConversionPass();

    uint32_t file_count() const { return nfiles_; }
    const char *path(uint32_t i) const { return filelist_[i].path; }
    uint32_t scanned_size(uint32_t i) const { return filelist_[i].size; }
    FileClass cls(uint32_t i) const { return file_class(filelist_[i].path); }
    uint64_t memory_limit() const { return memory_limit_; }
    /* The memory entry i's copy takes while it is made: a large one
     * (kLargeFileBytes) is written piece by piece, never held whole. */
    uint64_t copy_memory(uint32_t i) const {
        return filelist_[i].size > kLargeFileBytes ? kReadPiece : filelist_[i].size;
    }
    /* The bytes of outputs held in memory until they have their names,
     * what the package written during the pass holds, and what is held
     * beside the pass (set_held_aside). */
    uint64_t held_outputs() const {
        return batch_.bytes_held() + (package_ ? package_->held_bytes() : 0) +
               (aside_ ? aside_->bytes() : 0);
    }
    /* Each output's final bytes go to package in its turn as well. */
    void set_package(PackageStream *package) { package_ = package; }
    /* Memory another thread holds while the pass runs, counted beside the
     * pass's own; it must outlive the pass. */
    void set_held_aside(const HeldAside *aside) { aside_ = aside; }
    /* What the PSP data folder held before the build wrote (FolderFiles):
     * outputs it did not hold replace nothing.  held outlives the pass. */
    void set_folder_files(const FolderFiles *held) {
        held_ = held;
        batch_.set_folder_files(held);
    }
    const FolderFiles *folder_files() const { return held_; }
    const char *out_path() const { return out_path_; }
    double progress_min() const { return progress_min_; }
    bool has_cache() const { return cache_ != nullptr; }

    /* A task for entry i; its cost is told from its size. */
    void init_task(FileTask &task, uint32_t i) const;
    /* The CPU seconds entry i's conversion is expected to take: from its
     * headers where its class reads them (a track's length), else from its
     * size.  It reads the file's ends. */
    double expected_cost(uint32_t i) const;
    /* The file's turn: the current-file row and the count. */
    void show_file(uint32_t i) const;
    /* Adds the file's size to the work done (once). */
    void count_done(FileTask &task);
    /* The bar's position for the work done and `under_way` more weight. */
    double progress(double under_way = 0) const;

    /* Reads the task's input, asking Abort/Retry on failure, and estimates
     * its memory; over the budget it is left refused, unless the cache
     * holds its result: then it is left converted. */
    Result read_input(FileTask &task) const;
    /* The same without asking: false (nothing read, state unreadable) when
     * the input cannot be read now.  Safe on a worker thread (it changes
     * nothing but the task). */
    bool try_read_input(FileTask &task) const;

    /* In the file's turn: its detail lines (those of the conversion's
     * failure last), then the question after a failure or refusal; on Retry the input is read again
     * (a task left unreadable is only read, with the usual question on failure) and *again is set.
     * With keep_going nothing is asked: the file is left out (whatever an earlier build left under
     * its names is removed) and *again is cleared.  Fails with the user's Abort. */
    Result retry(FileTask &task, bool *again);
    /* In the file's turn: its detail lines, its outputs and statistics. */
    Result finish(FileTask &task);
    /* In the file's turn: a copy is read and written, a script counted. */
    Result copy_or_skip(uint32_t i);
    /* Once every conversion has started: the outputs go to be flushed in
     * smaller batches, so that the pass's end waits for the last few. */
    Result hand_over_outputs_early() { return batch_.hand_over_early(); }
    /* Puts every output written so far in place (the end of the pass). */
    Result commit_outputs() { return batch_.commit(); }
    /* The file systems the outputs were written to (OutputBatch). */
    const std::vector<std::string> &written_file_systems() const { return batch_.file_systems(); }
    bool keep_going() const { return keep_going_; }
    /* Files left out so far (keep_going). */
    uint32_t left_out() const { return left_out_; }

  private:
    void estimate(FileTask &task) const;
    void deliver_details(FileTask &task) const;

    const char *in_path_;
    const char *out_path_;
    const FileListEntry *filelist_;
    uint32_t nfiles_;
    double progress_min_, progress_max_;
    uint64_t memory_limit_;
    BuildReport *stats_;
    ConversionCache *cache_;
    ClassCounts<uint64_t> bytes_; /* sizes by class, 64-bit: a class may pass 4 GiB */
    ClassCounts<uint64_t> done_;
    double total_ = 0;
    bool keep_going_;
    uint32_t left_out_ = 0;
    OutputBatch batch_;
    PackageStream *package_ = nullptr;
    const HeldAside *aside_ = nullptr;
    const FolderFiles *held_ = nullptr;

    /* Reads entry i's file whole without asking, bounded before memory is
     * taken by its class's input limit, or with as_scanned by the size the
     * scan found, which it must still have; false with the reason. */
    bool read_file(uint32_t i, bool as_scanned, MallocBuffer *data, std::string &error) const;
    /* Copies entry i piece by piece into its temporary file, flushed on its
     * own, and hands it to the batch (*copied): not when it was left out
     * (keep_going); otherwise a failure is asked about and tried again.
     * *length is the bytes copied. */
    Result stream_copy(uint32_t i, uint64_t *length, bool *copied);
    /* Leaves a file out: removes its old outputs, names it with reason. */
    Result leave_out(uint32_t i, const std::string &reason);
    /* The file is done (front end's file_done). */
    void report_done(uint32_t i, uint64_t bytes_out, double seconds,
                     const char *failure = nullptr) const;
};

/* The order in which the pass on jobs worker threads starts its
 * conversions, as indexes into costs (the files' expected CPU seconds, in
 * path order): the longest first, and those that take less than a core's
 * share of the whole divided by 32 last and in path order. */
std::vector<uint32_t> conversion_start_order(const std::vector<double> &costs, unsigned jobs);

/* Runs the pass on jobs worker threads (jobs > 1), its outputs put in
 * place at the end.  At the user's Abort the conversions under way are let
 * finish and dropped. */
Result generate_data_parallel(ConversionPass &pass, unsigned jobs);

}  // namespace ostevin

#endif

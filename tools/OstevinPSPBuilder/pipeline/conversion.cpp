#include "conversion.h"

#include "bounded-read.h"
#include "build-trace.h"
#include "conversion-cache.h"
#include "failure-lines.h"
#include "frontend.h"
#include "number-text.h"
#include "texture-reader.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ostevin {

Result list_data_files(const char *in_path, FileListEntry **filelist, uint32_t *nfiles) {
    *filelist = nullptr;
    *nfiles = 0;
    for (const char *subdir : kDataSubfolders) {
        /* Every listed file is read in its turn: a path too long to be
         * read is the failure of that file. */
        RETURN_IF_FAILED(build_scan_directory(filelist, nfiles, in_path, subdir, add_to_file_list,
                                              nullptr, LongPaths::list));
        ui_pump_events();
    }
    /* Paths equal but for case (which a build refuses) in byte order, so
     * that the later of the two is always the same one. */
    if (*nfiles > 0) {
        std::qsort(*filelist, *nfiles, sizeof(FileListEntry), [](const void *a, const void *b) {
            const int c = stricmp_ptr(a, b);
            return c != 0 ? c
                          : std::strcmp(static_cast<const FileListEntry *>(a)->path,
                                        static_cast<const FileListEntry *>(b)->path);
        });
    }
    ui_pump_events();
    return Result();
}

Result report_conversion_failure(FileClass cls, const char *path, const char *reason) {
    char message[1000];
    std::snprintf(message, sizeof(message), "%s%s%s", class_info(cls).failure_text,
                  reason ? ": " : "", reason ? reason : "");
    return build_report_error(Result::failure(false, path, message));
}

Result write_converted(OutputBatch &batch, const char *out_path, FileClass cls, const char *path,
                       MallocBuffer data, StagedOutputs staged) {
    if (!is_converted(cls)) return batch.add(out_path, path, std::move(data));
    RETURN_IF_FAILED(batch.add(out_path, path, MallocBuffer(), std::move(staged.placeholder)));
    return batch.add(out_path, converted_name(cls, path).c_str(), std::move(data),
                     std::move(staged.converted));
}

uint64_t default_memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
}

/*------------------------------------------------------------------------*/

void FileTask::release_input() {
    input.reset();
    /* What is read next may be other bytes. */
    keyed = false;
    cache_checked = false;
    cache_problem.clear();
}

void FileTask::release_output() {
    output.reset();
    staged = StagedOutputs();
}

namespace {

/* Keeps the detail lines a conversion writes on this thread, passing each
 * on where it would have gone: they are stored with its result, so that a
 * build that takes the result from the cache shows them too. */
class DetailRecorder final : public DiagnosticWriter {
  public:
    DetailRecorder() : previous_(diag_thread_writer()) { diag_set_thread_writer(this); }
    ~DetailRecorder() override { diag_set_thread_writer(previous_); }
    DetailRecorder(const DetailRecorder &) = delete;
    DetailRecorder &operator=(const DetailRecorder &) = delete;

    void write_diagnostic(const char *text) override {
        lines.emplace_back(text);
        diag_set_thread_writer(previous_);
        diag_write(text);
        diag_set_thread_writer(this);
    }
    std::vector<std::string> lines;

  private:
    DiagnosticWriter *previous_;
};

/* The task's key, hashed once per input read. */
const CacheKey &cache_key_of(FileTask &task) {
    if (!task.keyed) {
        TraceSpan span("hash", task.path);
        const FileClassInfo &info = class_info(task.cls);
        task.key = task.cache->key(task.cls, info.path_rule && info.path_rule(task.path),
                                   task.input.data(), task.input.size());
        task.keyed = true;
    }
    return task.key;
}

/* A value from the cache goes into the game as it is: it must be what the
 * converter of its class puts out. */
bool cached_value_fits(FileClass cls, const void *value, uint32_t length, std::string *why) {
    return class_info(cls).output_fits(value, length, why);
}

}  // namespace

bool take_from_cache(FileTask &task) {
    if (!task.cache) return false;
    void *out = nullptr;
    uint32_t out_length = 0;
    std::vector<std::string> details;
    /* A damaged entry is reported by the conversion that follows, once. */
    std::string problem;
    (void)cache_key_of(task);
    TraceSpan span("cache lookup", task.path);
    const CacheLookup found = task.cache->lookup(task.cls, cache_key_of(task), &out, &out_length,
                                                 &details, &problem, cached_value_fits);
    if (found != CacheLookup::hit) {
        task.cache_checked = true;
        task.cache_problem = found == CacheLookup::damaged ? problem : std::string();
        return false;
    }
    task.release_output();
    task.output = MallocBuffer(out, out_length);
    task.from_cache = true;
    /* Its detail lines come in its turn, as a worker's do. */
    task.details.insert(task.details.end(), details.begin(), details.end());
    return true;
}

bool convert_task(FileTask &task, double progress_min, double progress_max) {
    task.release_output();
    task.from_cache = false;
    task.failure = Result();
    const auto started = std::chrono::steady_clock::now();
    auto took = [&] {
        task.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    if (task.cache && !task.cache_checked && take_from_cache(task)) {
        took();
        ui_set_progress(progress_max);
        return true;
    }
    if (task.cache && !task.cache_problem.empty()) {
        diag_message("Conversion cache: entry %.12s... is damaged (%s); converting again\n",
                     cache_key_of(task).hex().c_str(), task.cache_problem.c_str());
    }
    std::optional<DetailRecorder> recorder;
    if (task.cache) recorder.emplace();
    void *out = nullptr;
    uint32_t out_length = 0;
    TraceSpan converting("convert", task.path);
    Result converted = class_info(task.cls).convert(task.path, task.input.data(), task.input.size(),
                                                    &out, &out_length, progress_min, progress_max);
    /* Whatever the converter handed out is the task's, kept or freed. */
    MallocBuffer result(out, out_length);
    converting.end();
    took();
    if (!converted.ok()) {
        task.failure = std::move(converted);
        return false;
    }
    task.output = std::move(result);
    if (task.cache) {
        /* Stored now, from the result in memory, while the other files
         * convert.  A failure is kept by the cache, and told once at the
         * build's end. */
        TraceSpan span("store", task.path);
        (void)task.cache->store_result(cache_key_of(task), task.output.data(), task.output.size(),
                                       recorder->lines);
    }
    return true;
}

void stage_task_outputs(FileTask &task, const char *out_path, const FolderFiles *held) {
    TraceSpan span("write", task.path);
    StagedOutputs staged;
    if (stage_output(out_path, task.path, nullptr, 0, &staged.placeholder, held).ok() &&
        stage_output(out_path, converted_name(task.cls, task.path).c_str(), task.output.data(),
                     task.output.size(), &staged.converted, held)
            .ok()) {
        task.staged = std::move(staged);
    }
}

/*------------------------------------------------------------------------*/

ConversionPass::ConversionPass(const GenerateRequest &request, ProgressSpan span,
                               const FileListEntry *filelist, uint32_t nfiles, BuildReport &report)
    : in_path_(request.pcdata.c_str()),
      out_path_(request.pspout.c_str()),
      filelist_(filelist),
      nfiles_(nfiles),
      progress_min_(span.min),
      progress_max_(span.max),
      memory_limit_(request.memory_limit ? request.memory_limit : default_memory_limit()),
      stats_(&report),
      cache_(request.cache),
      keep_going_(request.keep_going) {
    for (uint32_t i = 0; i < nfiles; i++) bytes_[cls(i)] += filelist[i].size;
    for (const FileClassInfo &info : kFileClasses) {
        total_ += info.weight * static_cast<double>(bytes_[info.cls]);
    }
}

ConversionPass::~ConversionPass() {
    current_file = nullptr;
}

void ConversionPass::init_task(FileTask &task, uint32_t i) const {
    task.entry = i;
    task.path = filelist_[i].path;
    task.cls = cls(i);
    task.weight = class_info(task.cls).weight * filelist_[i].size;
    task.cost = class_info(task.cls).seconds_per_byte * filelist_[i].size;
    task.cache = cache_;
}

double ConversionPass::expected_cost(uint32_t i) const {
    const FileClassInfo &info = class_info(cls(i));
    if (info.expected_seconds) {
        const double seconds =
            info.expected_seconds(join_path(in_path_, filelist_[i].path).c_str());
        if (seconds >= 0) return seconds;
    }
    return info.seconds_per_byte * filelist_[i].size;
}

void ConversionPass::show_file(uint32_t i) const {
    current_file = filelist_[i].path;
    show_current_filename();
    ui_set_file_count(i + 1, nfiles_);
}

void ConversionPass::count_done(FileTask &task) {
    if (task.counted) return;
    task.counted = true;
    done_[task.cls] += filelist_[task.entry].size;
}

double ConversionPass::progress(double under_way) const {
    if (total_ <= 0) return progress_min_;
    double done = under_way;
    for (const FileClassInfo &info : kFileClasses) {
        done += info.weight * static_cast<double>(done_[info.cls]);
    }
    const double fraction = done < total_ ? done / total_ : 1.0;
    return progress_min_ + (progress_max_ - progress_min_) * fraction;
}

void ConversionPass::estimate(FileTask &task) const {
    const uint64_t peak = class_info(task.cls).estimate(task.input.data(), task.input.size());
    task.estimate = task.input.size() + peak;
    task.state = task.estimate > memory_limit_ ? FileTask::refused : FileTask::waiting;
    /* Taken from the cache, it needs no conversion memory. */
    if (task.state == FileTask::refused && take_from_cache(task)) task.state = FileTask::converted;
}

Result ConversionPass::read_input(FileTask &task) const {
    /* Keeping going, an unreadable file is left out in its turn. */
    if (keep_going_) {
        try_read_input(task);
        return Result();
    }
    task.release_input();
    char *data = nullptr;
    uint32_t length = 0;
    const Result read =
        build_read_file(in_path_, task.path, &data, &length, class_info(task.cls).input_limit);
    task.input = MallocBuffer(data, length);
    RETURN_IF_FAILED(read);
    estimate(task);
    return Result();
}

bool ConversionPass::try_read_input(FileTask &task) const {
    task.release_input();
    /* Only a regular file of the size the scan found is read ahead: anything
     * else (a file replaced since, say by a pipe, or grown) is read in its
     * turn through the file services, which ask about it. */
    std::string error;
    if (!read_file(task.entry, true, &task.input, error)) {
        task.state = FileTask::unreadable;
        return false;
    }
    estimate(task);
    return true;
}

void ConversionPass::deliver_details(FileTask &task) const {
    for (const std::string &line : task.details) diag_write(line.c_str());
    task.details.clear();
}

Result ConversionPass::retry(FileTask &task, bool *again) {
    *again = false;
    /* The lines are shown now, the conversion's own then its failure's,
     * and kept as the reason when keeping going. */
    std::vector<std::string> lines = task.details;
    deliver_details(task);
    for (std::string &line : detail_lines(task.failure.message())) {
        diag_write(line.c_str());
        lines.push_back(std::move(line));
    }
    task.failure = Result();
    const char *message = class_info(task.cls).failure_text;
    std::string reason;
    if (task.state == FileTask::refused) {
        reason = "converting it would take about " + format_byte_size(task.estimate) +
                 " of memory, more than the limit of " + format_byte_size(memory_limit_);
    }
    if (keep_going_) {
        std::string why;
        if (task.state == FileTask::unreadable) {
            /* Read now without asking; then it is converted like any other. */
            task.release_input();
            std::string error;
            if (read_file(task.entry, false, &task.input, error)) {
                estimate(task);
                *again = true;
                return Result();
            }
            why = "cannot read it: " + error;
        } else {
            why = message;
            if (!reason.empty()) {
                why += ": " + reason;
            } else if (!lines.empty()) {
                why += ":";
                for (size_t k = 0; k < lines.size(); k++) {
                    std::string line = lines[k];
                    while (!line.empty() && line.back() == '\n') line.pop_back();
                    why += (k ? "; " : " ") + line;
                }
            }
        }
        task.release_input();
        task.release_output();
        count_done(task);
        return leave_out(task.entry, why);
    }
    if (task.state == FileTask::failed) {
        RETURN_IF_FAILED(report_conversion_failure(task.cls, task.path));
    } else if (task.state == FileTask::refused) {
        RETURN_IF_FAILED(report_conversion_failure(task.cls, task.path, reason.c_str()));
    }
    /* The user may have mended the file before choosing Retry: convert
     * what is on disk now. */
    RETURN_IF_FAILED(read_input(task));
    *again = true;
    return Result();
}

bool ConversionPass::read_file(uint32_t i, bool as_scanned, MallocBuffer *data,
                               std::string &error) const {
    const std::string full = join_path(in_path_, filelist_[i].path);
    TraceSpan span("read", filelist_[i].path);
    const uint64_t limit = as_scanned ? filelist_[i].size : class_info(cls(i)).input_limit;
    char *bytes = nullptr;
    uint32_t length = 0;
    const Result read = read_bounded_file(full.c_str(), limit, &bytes, &length);
    MallocBuffer buffer(bytes, length);
    if (!read.ok()) {
        error = read.message();
        return false;
    }
    if (as_scanned && buffer.size() != filelist_[i].size) {
        error = "it is smaller than it was when the folder was scanned";
        return false;
    }
    *data = std::move(buffer);
    return true;
}

Result ConversionPass::leave_out(uint32_t i, const std::string &reason) {
    const char *path = filelist_[i].path;
    const FileClass c = cls(i);
    /* Nothing of the file stays: not what an earlier build made of it. */
    const std::string converted = is_converted(c) ? converted_name(c, path) : std::string(path);
    for (const std::string &name : {std::string(path), converted}) {
        const std::string full = join_path(out_path_, name.c_str());
        /* An old output that stays would be packed as if it were this
         * build's: a removal that fails is asked about like a failed write.
         * A path too long for the system is one no build can have written. */
        RETURN_IF_FAILED(build_until_done([&] {
            if (g_unlink(full.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR ||
                errno == ENAMETOOLONG) {
                return Result();
            }
            return system_failure(full.c_str(), true, "Unable to remove the old output: %s", errno);
        }));
    }
    left_out_++;
    if (stats_) stats_->failures.push_back({path, reason});
    report_done(i, 0, 0, reason.c_str());
    return Result();
}

void ConversionPass::report_done(uint32_t i, uint64_t bytes_out, double seconds,
                                 const char *failure) const {
    const FileReport report = {
        i + 1, nfiles_, filelist_[i].path, cls(i), filelist_[i].size, bytes_out, seconds, failure};
    ui_frontend().file_done(report);
}

Result ConversionPass::finish(FileTask &task) {
    TraceSpan span(TraceSpan::ForFile{"turn", task.path});
    deliver_details(task);
    /* Larger than the PSP itself draws: the engine works around it. */
    bool large = false;
    TexFileInfo info;
    std::string unused;
    if (task.cls == FileClass::png &&
        read_texfile_info(reinterpret_cast<const uint8_t *>(task.output.data()), task.output.size(),
                          &info, &unused)) {
        large = info.width > TEXTURE_PSP_MAX_SIZE || info.height > TEXTURE_PSP_MAX_SIZE;
    }
    const uint32_t length = task.output.size();
    /* The batch takes the bytes, and the files a worker wrote them to:
     * released with the rest of the output, those would be removed and
     * written again here. */
    MallocBuffer output = std::move(task.output);
    StagedOutputs staged = std::move(task.staged);
    task.release_output();
    if (package_) {
        package_->provide(task.path, nullptr, 0);
        package_->provide(converted_name(task.cls, task.path).c_str(), output.data(), length);
    }
    RETURN_IF_FAILED(write_converted(batch_, out_path_, task.cls, task.path, std::move(output),
                                     std::move(staged)));
    report_done(task.entry, length, task.seconds);
    if (stats_) {
        if (large) stats_->large_textures++;
        ClassStats &counts = stats_->classes[task.cls];
        counts.files++;
        if (task.from_cache) counts.from_cache++;
        counts.bytes_in += filelist_[task.entry].size;
        counts.bytes_out += length;
        counts.seconds += task.seconds;
        stats_->longest_seconds = std::max(stats_->longest_seconds, task.seconds);
    }
    task.release_input();
    return Result();
}

Result ConversionPass::stream_copy(uint32_t i, uint64_t *length, bool *copied) {
    *copied = false;
    const std::string source = join_path(in_path_, filelist_[i].path);
    const std::string target = join_path(out_path_, filelist_[i].path);
    for (;;) {
        RETURN_IF_FAILED(build_until_done([&] {
            if (g_mkdir_with_parents(folder_of(target).c_str(), 0777) == 0) return Result();
            return system_failure(target.c_str(), true, "Unable to create parent directory: %s",
                                  errno);
        }));
        TempFile file;
        Result done =
            file.create(target, held_ ? held_->rules_for(filelist_[i].path) : TempFileRules());
        if (done.ok()) {
            done = read_bounded_pieces(source.c_str(), class_info(cls(i)).input_limit,
                                       [&](const char *data, size_t n, uint64_t at) {
                                           *length = at + n;
                                           return file.write_at(static_cast<off_t>(at), data, n);
                                       });
        }
        /* Flushed now, on its own: the batch holds none of it to write
         * again should its flush fail. */
        if (done.ok()) done = file.finish();
        if (done.ok()) {
            RETURN_IF_FAILED(batch_.add_flushed(out_path_, filelist_[i].path, std::move(file)));
            *copied = true;
            return Result();
        }
        file.discard();
        *length = 0;
        /* A failed write of the copy is asked about, and so is a failed
         * read unless the build keeps going past the files it cannot read. */
        if (!done.writing() && keep_going_) {
            return leave_out(i, "cannot read it: " + done.message());
        }
        RETURN_IF_FAILED(build_report_error(done));
    }
}

Result ConversionPass::copy_or_skip(uint32_t i) {
    const FileClass c = cls(i);
    if (class_info(c).handling == ClassHandling::leave_out) {
        if (stats_) stats_->classes[c].files++, stats_->classes[c].bytes_in += filelist_[i].size;
        report_done(i, 0, 0);
        return Result();
    }
    TraceSpan span(TraceSpan::ForFile{"copy", filelist_[i].path});
    const WorkClock clock;
    uint64_t length = 0;
    done_[c] += filelist_[i].size;
    if (filelist_[i].size > kLargeFileBytes) {
        bool copied = false;
        RETURN_IF_FAILED(stream_copy(i, &length, &copied));
        if (!copied) return Result();
        if (package_) package_->provide(filelist_[i].path, nullptr, static_cast<uint32_t>(length));
    } else {
        MallocBuffer data;
        if (keep_going_) {
            std::string error;
            if (!read_file(i, false, &data, error)) {
                return leave_out(i, "cannot read it: " + error);
            }
        } else {
            char *bytes = nullptr;
            uint32_t read = 0;
            const Result result = build_read_file(in_path_, filelist_[i].path, &bytes, &read,
                                                  class_info(c).input_limit);
            data = MallocBuffer(bytes, read);
            RETURN_IF_FAILED(result);
        }
        length = data.size();
        if (package_) package_->provide(filelist_[i].path, data.data(), data.size());
        RETURN_IF_FAILED(write_converted(batch_, out_path_, c, filelist_[i].path, std::move(data)));
    }
    const double seconds = clock.seconds();
    report_done(i, length, seconds);
    if (stats_) {
        ClassStats &counts = stats_->classes[c];
        counts.files++;
        counts.bytes_in += length;
        counts.bytes_out += length;
        counts.seconds += seconds;
        stats_->longest_seconds = std::max(stats_->longest_seconds, seconds);
    }
    return Result();
}

}  // namespace ostevin

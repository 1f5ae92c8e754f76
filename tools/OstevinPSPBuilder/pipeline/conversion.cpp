#include "conversion.h"

#include "bounded-read.h"
#include "build-trace.h"
#include "conversion-cache.h"
#include "frontend.h"
#include "memory-estimate.h"
#include "mp3-frame.h"
#include "mp3.h"
#include "number-text.h"
#include "package.h"
#include "png-bridge.h"
#include "texture-gen.h"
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

FileClass file_class(const char *path) {
    const size_t len = std::strlen(path);
    if (len < 4) return CLASS_OTHER;
    const char *ext = path + len - 4;
    if (g_ascii_strcasecmp(ext, ".png") == 0) return CLASS_PNG;
    if (g_ascii_strcasecmp(ext, ".ogg") == 0) return CLASS_OGG;
    if (is_script_path(path)) return CLASS_SCRIPT;
    return CLASS_OTHER;
}

double class_weight(FileClass cls) {
    switch (cls) {
        case CLASS_PNG:
            return 129.1;
        case CLASS_OGG:
            return 129;
        case CLASS_SCRIPT:
            return 0;
        case CLASS_OTHER:
            return 1;
    }
    return 1;
}

double expected_conversion_seconds(FileClass cls, uint64_t bytes) {
    /* As measured on the large sample data: 8.0 s for 257 MB of PNG, 18.7 s
     * for 22.5 MB of Ogg Vorbis. */
    constexpr double kPngSecondsPerByte = 3.1e-8, kOggSecondsPerByte = 8.3e-7;
    switch (cls) {
        case CLASS_PNG:
            return kPngSecondsPerByte * static_cast<double>(bytes);
        case CLASS_OGG:
            return kOggSecondsPerByte * static_cast<double>(bytes);
        case CLASS_SCRIPT:
        case CLASS_OTHER:
            break;
    }
    return 0;
}

uint64_t input_limit(FileClass cls) {
    switch (cls) {
        case CLASS_PNG:
            return kPngInputMax;
        case CLASS_OGG:
            return kOggInputMax;
        case CLASS_SCRIPT:
        case CLASS_OTHER:
            break;
    }
    return kPackageFileMax;
}

void list_data_files(const char *in_path, FileListEntry **filelist, uint32_t *nfiles) {
    *filelist = nullptr;
    *nfiles = 0;
    for (const char *subdir : kDataSubfolders) {
        /* Every listed file is read in its turn: a path too long to be
         * read is the failure of that file. */
        build_scan_directory(filelist, nfiles, in_path, subdir, add_to_file_list, nullptr,
                             LongPaths::list);
        ui_pump_events();
    }
    if (*nfiles > 0) std::qsort(*filelist, *nfiles, sizeof(FileListEntry), stricmp_ptr);
    ui_pump_events();
}

int convert_file(FileClass cls, const char *path, const char *data, uint32_t length,
                 void **out_data, uint32_t *out_length, double progress_min, double progress_max) {
    if (cls == CLASS_PNG) {
        return generate_tex(path, data, length, out_data, out_length, progress_min, progress_max);
    }
    return generate_mp3(data, length, out_data, out_length, progress_min, progress_max);
}

const char *conversion_failure_text(FileClass cls) {
    return cls == CLASS_PNG ? "Failed to convert PNG image to PSP texture"
                            : "Failed to convert Ogg audio to MP3";
}

void report_conversion_failure(FileClass cls, const char *path, const char *reason) {
    char message[1000];
    std::snprintf(message, sizeof(message), "%s%s%s", conversion_failure_text(cls),
                  reason ? ": " : "", reason ? reason : "");
    GError error = {0, 0, message};
    build_report_error(path, 0, &error);
}

std::string converted_name(FileClass cls, const char *path) {
    std::string name = path;
    name.replace(name.size() - 3, 3, cls == CLASS_PNG ? "tex" : "mp3");
    return name;
}

void write_converted(OutputBatch &batch, const char *out_path, FileClass cls, const char *path,
                     char *data, uint32_t length, StagedOutputs staged) {
    if (cls == CLASS_OTHER) {
        batch.add(out_path, path, data, length);
        return;
    }
    batch.add(out_path, path, nullptr, 0, std::move(staged.placeholder));
    batch.add(out_path, converted_name(cls, path).c_str(), data, length,
              std::move(staged.converted));
}

uint64_t default_memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
}

/*------------------------------------------------------------------------*/

FileTask::~FileTask() {
    release_input();
    release_output();
}

void FileTask::release_input() {
    std::free(input);
    input = nullptr;
    input_length = 0;
    /* What is read next may be other bytes. */
    keyed = false;
    cache_checked = false;
    cache_problem.clear();
}

void FileTask::release_output() {
    std::free(output);
    output = nullptr;
    output_length = 0;
    staged = StagedOutputs();
    keep = false;
    keep_details.clear();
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

/* The cache's kind of a task: 0 for a PNG image, 1 for an Ogg file. */
int cache_kind(const FileTask &task) {
    return task.cls == CLASS_PNG ? 0 : 1;
}

/* The task's key, hashed once per input read. */
const CacheKey &cache_key_of(FileTask &task) {
    if (!task.keyed) {
        TraceSpan span("hash", task.path);
        task.key = task.cache->key(cache_kind(task),
                                   task.cls == CLASS_PNG && tex_special_applies(task.path),
                                   task.input, task.input_length);
        task.keyed = true;
    }
    return task.key;
}

/* A value from the cache goes into the game as it is: it must be what the
 * converter of its class puts out, a texture file whose header checks out
 * and whose parts all lie in it, or an MP3 stream that starts with a
 * frame. */
bool cached_value_fits(int kind, const void *value, uint32_t length, std::string *why) {
    const auto *bytes = static_cast<const uint8_t *>(value);
    if (kind == 0) {
        TexFileInfo info;
        std::string error;
        if (read_texfile_info(bytes, length, &info, &error)) return true;
        *why = "its texture file is damaged: " + error;
        return false;
    }
    if (starts_with_mp3_frame(bytes, length)) return true;
    *why = "its MP3 data does not start with a frame";
    return false;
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
    const CacheLookup found =
        task.cache->lookup(cache_kind(task), cache_key_of(task), &out, &out_length, &details,
                           &problem, cached_value_fits);
    if (found != CacheLookup::hit) {
        task.cache_checked = true;
        task.cache_problem = found == CacheLookup::damaged ? problem : std::string();
        return false;
    }
    task.release_output();
    task.output = out;
    task.output_length = out_length;
    task.from_cache = true;
    /* Its detail lines come in its turn, as a worker's do. */
    task.details.insert(task.details.end(), details.begin(), details.end());
    return true;
}

bool convert_task(FileTask &task, double progress_min, double progress_max) {
    task.release_output();
    task.from_cache = false;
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
    const int ok = convert_file(task.cls, task.path, task.input, task.input_length, &out,
                                &out_length, progress_min, progress_max);
    converting.end();
    took();
    if (!ok) {
        std::free(out);
        return false;
    }
    task.output = out;
    task.output_length = out_length;
    if (task.cache) {
        TraceSpan span("checksum", task.path);
        /* Kept in its turn, and stored once the build's outputs are flushed. */
        task.keep = true;
        task.output_checksum = cache_value_checksum(out, out_length);
        task.keep_details = std::move(recorder->lines);
    }
    return true;
}

void stage_task_outputs(FileTask &task, const char *out_path) {
    TraceSpan span("write", task.path);
    StagedOutputs staged;
    if (stage_output(out_path, task.path, nullptr, 0, &staged.placeholder) == 0 &&
        stage_output(out_path, converted_name(task.cls, task.path).c_str(), task.output,
                     task.output_length, &staged.converted) == 0) {
        task.staged = std::move(staged);
    }
}

/*------------------------------------------------------------------------*/

ConversionPass::ConversionPass(const char *in_path, const char *out_path,
                               const FileListEntry *filelist, uint32_t nfiles, double progress_min,
                               double progress_max, uint64_t memory_limit, GenerateStats *stats,
                               ConversionCache *cache, bool keep_going)
    : in_path_(in_path),
      out_path_(out_path),
      filelist_(filelist),
      nfiles_(nfiles),
      progress_min_(progress_min),
      progress_max_(progress_max),
      memory_limit_(memory_limit ? memory_limit : default_memory_limit()),
      stats_(stats),
      cache_(cache),
      keep_going_(keep_going) {
    for (uint32_t i = 0; i < nfiles; i++) bytes_[cls(i)] += filelist[i].size;
    for (int c = 0; c < 4; c++) {
        total_ += class_weight(static_cast<FileClass>(c)) * static_cast<double>(bytes_[c]);
    }
}

ConversionPass::~ConversionPass() {
    current_file = nullptr;
}

void ConversionPass::init_task(FileTask &task, uint32_t i) const {
    task.entry = i;
    task.path = filelist_[i].path;
    task.cls = cls(i);
    task.weight = class_weight(task.cls) * filelist_[i].size;
    task.cost = expected_conversion_seconds(task.cls, filelist_[i].size);
    task.cache = cache_;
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
    for (int c = 0; c < 4; c++) {
        done += class_weight(static_cast<FileClass>(c)) * static_cast<double>(done_[c]);
    }
    const double fraction = done < total_ ? done / total_ : 1.0;
    return progress_min_ + (progress_max_ - progress_min_) * fraction;
}

void ConversionPass::estimate(FileTask &task) const {
    const uint64_t peak = task.cls == CLASS_PNG
                              ? png_conversion_memory(task.input, task.input_length)
                              : ogg_conversion_memory(task.input, task.input_length);
    task.estimate = task.input_length + peak;
    task.state = task.estimate > memory_limit_ ? FileTask::refused : FileTask::waiting;
    /* Taken from the cache, it needs no conversion memory. */
    if (task.state == FileTask::refused && take_from_cache(task)) task.state = FileTask::converted;
}

void ConversionPass::read_input(FileTask &task) const {
    /* Keeping going, an unreadable file is left out in its turn. */
    if (keep_going_) {
        try_read_input(task);
        return;
    }
    task.release_input();
    build_read_file(in_path_, task.path, &task.input, &task.input_length, input_limit(task.cls));
    estimate(task);
}

bool ConversionPass::try_read_input(FileTask &task) const {
    task.release_input();
    /* Only a regular file of the size the scan found is read ahead: anything
     * else (a file replaced since, say by a pipe, or grown) is read in its
     * turn through the file services, which ask about it. */
    std::string error;
    if (!read_file(task.entry, true, &task.input, &task.input_length, error)) {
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

bool ConversionPass::retry(FileTask &task) {
    /* The lines are shown now, and kept as the reason when keeping going. */
    const std::vector<std::string> lines = task.details;
    deliver_details(task);
    const char *message = conversion_failure_text(task.cls);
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
            if (read_file(task.entry, false, &task.input, &task.input_length, error)) {
                estimate(task);
                return true;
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
        leave_out(task.entry, why);
        return false;
    }
    /* Should the user give up here, the conversions done so far stay in
     * the cache: their outputs are put in place and their results stored
     * before the question. */
    if (cache_ && cache_->kept_count() > 0) {
        batch_.commit();
        cache_->store_kept();
    }
    if (task.state == FileTask::failed) {
        report_conversion_failure(task.cls, task.path);
    } else if (task.state == FileTask::refused) {
        report_conversion_failure(task.cls, task.path, reason.c_str());
    }
    /* The user may have mended the file before choosing Retry: convert
     * what is on disk now. */
    read_input(task);
    return true;
}

bool ConversionPass::read_file(uint32_t i, bool as_scanned, char **data, uint32_t *length,
                               std::string &error) const {
    const std::string full = join_path(in_path_, filelist_[i].path);
    TraceSpan span("read", filelist_[i].path);
    const uint64_t limit = as_scanned ? filelist_[i].size : input_limit(cls(i));
    ReadFailure failure;
    if (!read_bounded_file(full.c_str(), limit, data, length, &failure)) {
        error = failure.message;
        return false;
    }
    if (as_scanned && *length != filelist_[i].size) {
        error = "it is smaller than it was when the folder was scanned";
        std::free(*data);
        *data = nullptr;
        *length = 0;
        return false;
    }
    return true;
}

void ConversionPass::leave_out(uint32_t i, const std::string &reason) {
    const char *path = filelist_[i].path;
    const FileClass c = cls(i);
    /* Nothing of the file stays: not what an earlier build made of it. */
    const std::string converted =
        c == CLASS_PNG || c == CLASS_OGG ? converted_name(c, path) : std::string(path);
    for (const std::string &name : {std::string(path), converted}) {
        gchar *full = g_build_filename(out_path_, name.c_str(), nullptr);
        if (!full) ui_oom();
        /* An old output that stays would be packed as if it were this
         * build's: a removal that fails is asked about like a failed write.
         * A path too long for the system is one no build can have written. */
        while (g_unlink(full) != 0 && errno != ENOENT && errno != ENOTDIR &&
               errno != ENAMETOOLONG) {
            build_report_errno(full, 1, "Unable to remove the old output: %s", errno);
        }
        g_free(full);
    }
    left_out_++;
    if (stats_) stats_->failures.push_back({path, reason});
    report_done(i, 0, 0, reason.c_str());
}

void ConversionPass::report_done(uint32_t i, uint64_t bytes_out, double seconds,
                                 const char *failure) const {
    const FileReport report = {
        i + 1, nfiles_, filelist_[i].path, cls(i), filelist_[i].size, bytes_out, seconds, failure};
    ui_frontend().file_done(report);
}

void ConversionPass::finish(FileTask &task) {
    TraceSpan span(TraceSpan::ForFile{"turn", task.path});
    deliver_details(task);
    /* Larger than the PSP itself draws: the engine works around it. */
    bool large = false;
    TexFileInfo info;
    std::string unused;
    if (task.cls == CLASS_PNG && read_texfile_info(static_cast<const uint8_t *>(task.output),
                                                   task.output_length, &info, &unused)) {
        large = info.width > TEXTURE_PSP_MAX_SIZE || info.height > TEXTURE_PSP_MAX_SIZE;
    }
    const uint32_t length = task.output_length;
    if (task.keep) {
        cache_->keep_for_later(task.key,
                               join_path(out_path_, converted_name(task.cls, task.path).c_str()),
                               length, task.output_checksum, std::move(task.keep_details));
    }
    /* The batch takes the bytes. */
    write_converted(batch_, out_path_, task.cls, task.path, static_cast<char *>(task.output),
                    length, std::move(task.staged));
    task.output = nullptr;
    task.output_length = 0;
    task.release_output();
    report_done(task.entry, length, task.seconds);
    if (stats_) {
        if (large) stats_->large_textures++;
        stats_->files[task.cls]++;
        if (task.from_cache) stats_->from_cache[task.cls]++;
        stats_->bytes_in[task.cls] += filelist_[task.entry].size;
        stats_->bytes_out[task.cls] += length;
        stats_->seconds[task.cls] += task.seconds;
        stats_->longest_seconds = std::max(stats_->longest_seconds, task.seconds);
    }
    task.release_input();
}

void ConversionPass::copy_or_skip(uint32_t i) {
    const FileClass c = cls(i);
    if (c == CLASS_SCRIPT) {
        if (stats_) stats_->files[c]++, stats_->bytes_in[c] += filelist_[i].size;
        report_done(i, 0, 0);
        return;
    }
    TraceSpan span(TraceSpan::ForFile{"copy", filelist_[i].path});
    const auto started = std::chrono::steady_clock::now();
    const double asked_before = ui_frontend().question_seconds();
    char *data = nullptr;
    uint32_t length = 0;
    done_[c] += filelist_[i].size;
    if (keep_going_) {
        std::string error;
        if (!read_file(i, false, &data, &length, error)) {
            leave_out(i, "cannot read it: " + error);
            return;
        }
    } else {
        build_read_file(in_path_, filelist_[i].path, &data, &length, input_limit(c));
    }
    /* A copy under the name of a converted file ends what was kept of it. */
    if (cache_) cache_->forget_kept(join_path(out_path_, filelist_[i].path));
    write_converted(batch_, out_path_, c, filelist_[i].path, data, length);
    /* The time at an Abort/Retry question is the user's, not the copy's. */
    const double seconds = std::max(
        0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() -
                 (ui_frontend().question_seconds() - asked_before));
    report_done(i, length, seconds);
    if (stats_) {
        stats_->files[c]++;
        stats_->bytes_in[c] += length;
        stats_->bytes_out[c] += length;
        stats_->seconds[c] += seconds;
        stats_->longest_seconds = std::max(stats_->longest_seconds, seconds);
    }
}

}  // namespace ostevin

#include "output-batch.h"

#include "build-files.h"
#include "build-trace.h"
#include "frontend.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ostevin {

namespace {

/* One flush of every file system that holds one of the folders. */
Result sync_file_systems(std::vector<std::string> folders) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<dev_t> synced;
    for (const std::string &folder : folders) {
        GStatBuf st;
        if (g_stat(folder.c_str(), &st) != 0)
            return system_failure(folder.c_str(), true, "%s", errno);
        if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
        RETURN_IF_FAILED(sync_file_system(folder));
        synced.push_back(st.st_dev);
    }
    return Result();
}

std::string ascii_lower(const char *text) {
    std::string lower = text;
    for (char &c : lower) c = g_ascii_tolower(c);
    return lower;
}

}  // namespace

void FolderFiles::add(const std::string &path) {
    listed_ = true;
    names_.insert(ascii_lower(path.c_str()));
}

bool FolderFiles::may_hold(const char *path) const {
    return !listed_ || names_.count(ascii_lower(path)) > 0;
}

Result stage_output(const char *directory, const char *filename, const void *data, size_t length,
                    TempFile *file, const FolderFiles *held) {
    const std::string path = join_path(directory, filename);
    const TempFileRules rules = held ? held->rules_for(filename) : TempFileRules();
    /* The folder is there but for a build's first file in it: made only
     * when the file cannot be (a look at each folder of the path for every
     * output would cost more than the write). */
    Result staged = file->create(path, rules);
    if (!staged.ok() && (staged.errnum() == ENOENT || staged.errnum() == ENOTDIR)) {
        if (g_mkdir_with_parents(folder_of(path).c_str(), 0777) != 0) {
            return system_failure(path.c_str(), true, "Unable to create parent directory: %s",
                                  errno);
        }
        staged = file->create(path, rules);
    }
    if (staged.ok()) staged = file->write_at(0, data, length);
    if (staged.ok()) staged = file->finish_unflushed();
    if (!staged.ok()) file->discard();
    return staged;
}

OutputBatch::~OutputBatch() {
    /* The batch under way ends before its files go. */
    if (flushed_.valid()) flushed_.wait();
}

Result OutputBatch::add(const char *directory, const char *filename, MallocBuffer data,
                        TempFile staged) {
    Pending p;
    p.data = std::move(data);
    const char *bytes = p.data.data();
    const uint32_t length = p.data.size();
    p.file = std::move(staged);
    p.path = join_path(directory, filename);
    /* Not staged, or staged and gone wrong: written now, and a failure is
     * asked about as for any write. */
    if (p.file.path().empty() &&
        !stage_output(directory, filename, bytes, length, &p.file, held_).ok()) {
        RETURN_IF_FAILED(build_stage_file(nullptr, p.path.c_str(), bytes,
                                          static_cast<int32_t>(length), &p.file));
    }
    bytes_ += length;
    pending_.push_back(std::move(p));
    return hand_over(false);
}

Result OutputBatch::add_flushed(const char *directory, const char *filename, TempFile file) {
    Pending p;
    p.file = std::move(file);
    p.path = join_path(directory, filename);
    p.flushed_alone = true;
    pending_.push_back(std::move(p));
    return hand_over(false);
}

bool OutputBatch::flush_idle() const {
    return !flushed_.valid() ||
           flushed_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result OutputBatch::hand_over(bool always) {
    const bool full = pending_.size() >= kMaxFiles || bytes_ >= kMaxBytes;
    const bool early = early_ && !pending_.empty() && flush_idle();
    if (!always && !full && !early) return Result();
    RETURN_IF_FAILED(wait_for_flush());
    if (pending_.empty()) return Result();
    flushing_ = std::move(pending_);
    pending_.clear();
    flushing_bytes_ = bytes_;
    bytes_ = 0;
    flushed_ = std::async(std::launch::async, flush_and_rename, std::ref(flushing_));
    return Result();
}

OutputBatch::Flushed OutputBatch::flush_and_rename(std::vector<Pending> &files) {
    trace_name_thread("output flush", 0);
    TraceSpan flushing("flush");
    Flushed result;
    std::vector<std::string> folders;
    folders.reserve(files.size());
    for (const Pending &p : files) folders.push_back(folder_of(p.path));
    result.flush = sync_file_systems(std::move(folders));
    flushing.end();
    if (!result.flush.ok()) return result;
    TraceSpan renaming("rename");
    for (Pending &p : files) {
        if (!p.file.commit(false).ok()) break;
        result.renamed++;
    }
    return result;
}

Result OutputBatch::wait_for_flush() {
    if (!flushed_.valid()) return Result();
    TraceSpan span(TraceSpan::Wait{"wait for flush"});
    const Flushed done = flushed_.get();
    if (!done.flush.ok()) {
        /* The flush reports a failure anywhere on the file system, even in
         * another program's file: each file is written again and flushed
         * on its own, which names the files that really failed. */
        for (Pending &p : flushing_) {
            if (p.flushed_alone) continue;
            p.file.discard();
            RETURN_IF_FAILED(build_stage_file(nullptr, p.path.c_str(), p.data.data(),
                                              static_cast<int32_t>(p.data.size()), &p.file));
        }
    }
    for (size_t i = done.renamed; i < flushing_.size(); i++) {
        TempFile &file = flushing_[i].file;
        RETURN_IF_FAILED(build_until_done([&] { return file.commit(false); }));
    }
    std::string last;
    for (const Pending &p : flushing_) {
        std::string folder = folder_of(p.path);
        if (folder == last) continue;
        GStatBuf st;
        /* Gone since (another program's doing): nothing of it to flush. */
        if (g_stat(folder.c_str(), &st) == 0 &&
            std::find(devices_.begin(), devices_.end(), st.st_dev) == devices_.end()) {
            devices_.push_back(st.st_dev);
            file_systems_.push_back(folder);
        }
        last = std::move(folder);
    }
    flushing_.clear();
    flushing_bytes_ = 0;
    return Result();
}

Result OutputBatch::hand_over_early() {
    early_ = true;
    return hand_over(false);
}

Result OutputBatch::commit() {
    RETURN_IF_FAILED(hand_over(true));
    return wait_for_flush();
}

}  // namespace ostevin

#include "output-batch.h"

#include "build-files.h"
#include "frontend.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {

std::string join_path(const char *directory, const char *filename) {
    if (!directory) return filename;
    gchar *path = g_build_filename(directory, filename, nullptr);
    std::string joined = path ? path : "";
    g_free(path);
    return joined;
}

std::string folder_of(const std::string &path) {
    gchar *dir = g_path_get_dirname(path.c_str());
    std::string folder = dir ? dir : ".";
    g_free(dir);
    return folder;
}

/* One flush of every file system that holds one of the folders. */
int sync_file_systems(std::vector<std::string> folders) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<dev_t> synced;
    for (const std::string &folder : folders) {
        GStatBuf st;
        if (g_stat(folder.c_str(), &st) != 0) return errno;
        if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
        if (const int err = sync_file_system(folder)) return err;
        synced.push_back(st.st_dev);
    }
    return 0;
}

}  // namespace

int stage_output(const char *directory, const char *filename, const void *data, size_t length,
                 TempFile *file) {
    const std::string path = join_path(directory, filename);
    if (path.empty()) return ENOMEM;
    if (g_mkdir_with_parents(folder_of(path).c_str(), 0777) != 0) return errno;
    int err = file->create(path);
    if (!err) err = file->write_at(0, data, length);
    if (!err) err = file->finish_unflushed();
    if (err) file->discard();
    return err;
}

OutputBatch::~OutputBatch() = default;

void OutputBatch::add(const char *directory, const char *filename, char *data, uint32_t length,
                      TempFile staged) {
    Pending p;
    p.data.reset(data);
    p.length = length;
    p.file = std::move(staged);
    p.path = join_path(directory, filename);
    if (p.path.empty()) ui_oom();
    /* Not staged, or staged and gone wrong: written now, and a failure is
     * asked about as for any write. */
    if (p.file.path().empty() && stage_output(nullptr, p.path.c_str(), data, length, &p.file)) {
        p.file = build_stage_file(nullptr, p.path.c_str(), data, static_cast<int32_t>(length));
    }
    bytes_ += length;
    pending_.push_back(std::move(p));
    if (pending_.size() >= kMaxFiles || bytes_ >= kMaxBytes) commit();
}

void OutputBatch::flush() {
    std::vector<std::string> folders;
    folders.reserve(pending_.size());
    for (const Pending &p : pending_) folders.push_back(folder_of(p.path));
    if (sync_file_systems(std::move(folders)) == 0) return;
    /* The flush reports a failure anywhere on the file system, even in
     * another program's file: each file is written again and flushed on
     * its own, which names the files that really failed. */
    for (Pending &p : pending_) {
        p.file.discard();
        p.file =
            build_stage_file(nullptr, p.path.c_str(), p.data.get(), static_cast<int32_t>(p.length));
    }
}

void OutputBatch::commit() {
    if (pending_.empty()) return;
    flush();
    for (Pending &p : pending_) {
        while (const int err = p.file.commit(false)) {
            build_report_errno(p.path.c_str(), 1, "%s", err);
        }
    }
    pending_.clear();
    bytes_ = 0;
}

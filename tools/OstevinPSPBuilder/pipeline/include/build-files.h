/*
 * Build file services: whole-file read and write, folder scans, and the
 * Abort/Retry question.  A failed operation is asked about (build_until_done),
 * Retry repeats it; what they return is success or the user's Abort
 * (result.h), which the caller passes up to the front end.
 */
#ifndef OSTEVIN_BUILD_FILES_H
#define OSTEVIN_BUILD_FILES_H

#include "atomic-file.h"
#include "path-names.h"
#include "result.h"

#include <glib.h>

#include <cstdint>

namespace ostevin {

/* One file found by a scan for the generate run. */
struct FileListEntry {
    char *path;    /* relative, "/"-separated, case as on disk; owned */
    uint32_t size; /* bytes, as the scan found them */
};

/* A generate run's list: entries (malloc(), each path too) and their
 * count, released when it goes. */
struct FileList {
    FileListEntry *entries = nullptr;
    uint32_t count = 0;
    FileList() = default;
    FileList(const FileList &) = delete;
    FileList &operator=(const FileList &) = delete;
    ~FileList() { clear(); }
    /* Releases the entries and empties the list. */
    void clear();
};

/* Called by a scan once per regular file.  The path texts belong to the
 * scan; the two list arguments and userdata are passed through. */
using ScanDirCallback = void (*)(void *filelist_ptr, uint32_t *nfiles_ptr, const char *fullpath,
                                 const char *localpath, uint32_t filesize, void *userdata);

/* Files larger than this are copied and packed piece by piece
 * (read_bounded_pieces), never held whole: a data file may be gigabytes. */
constexpr uint64_t kLargeFileBytes = uint64_t{8} << 20;

/* Reads a whole file (directory may be null: filename is then the path).
 * *contents_ret is a new buffer (free()), zero-terminated after the data.
 * The read is bounded (bounded-read.h): anything but a regular file of at
 * most limit bytes is asked about before any memory is taken, and so is a
 * file whose size changes while it is read.  too_large, when given, is the
 * message for a file above the limit: a format given its size and the limit
 * (two unsigned long long). */
Result build_read_file(const char *directory, const char *filename, char **contents_ret,
                       uint32_t *length_ret, uint64_t limit, const char *too_large = nullptr);

/* Writes length bytes as the whole of a file, creating parent folders and
 * replacing any old file atomically: a temporary file beside it is written,
 * flushed to the disk and renamed over it (atomic-file.h).  The rename is
 * made durable by a later flush of the folder or its file system. */
Result build_write_file(const char *directory, const char *filename, const void *contents,
                        int32_t length);

/* The first half of build_write_file: the complete, flushed file under its
 * temporary name in *file, for the caller to put in place with
 * build_commit_file (or to drop, by letting it go). */
Result build_stage_file(const char *directory, const char *filename, const void *contents,
                        int32_t length, TempFile *file);
/* Renames a staged file over its final name and flushes the folder; a
 * failure is asked about with format (one %s, the system's text). */
Result build_commit_file(TempFile &file, const char *format = "%s");

/* The Abort/Retry question about a failed operation ("While reading PATH:
 * MESSAGE"): success when the user chose Retry, the Abort otherwise. */
Result build_report_error(const Result &failure);

/* Runs attempt (a function returning a Result) until it succeeds: each
 * failure of an operation is asked about, and Retry runs attempt again.
 * Returns success, the user's Abort, or a refusal as attempt gave it (a
 * refusal is not asked about).  The one place where a failure becomes the
 * question. */
template <class Attempt>
Result build_until_done(Attempt &&attempt) {
    for (;;) {
        Result result = attempt();
        if (result.kind() != Result::Kind::failed) return result;
        RETURN_IF_FAILED(build_report_error(result));
    }
}

/* A failed operation on path whose message is format (one %s) filled with
 * the system's text for errnum, cut at 1,000 bytes. */
Result system_failure(const char *path, bool writing, const char *format, int errnum);

/* What a scan does with an entry whose path is longer than the system
 * takes (a folder thousands of levels deep): ask about it, as about any
 * other failure, or list it as a file of size 0 for a caller that reads
 * every file it lists, so that the read fails as the failure of that one
 * file. */
enum class LongPaths { ask, list };

/* Lists the tree below basepath/subdir (basepath when subdir is null) and
 * calls callback for every regular file, depth first. */
Result build_scan_directory(void *filelist_ptr, uint32_t *nfiles_ptr, const char *basepath,
                            const char *subdir, ScanDirCallback callback, void *userdata,
                            LongPaths long_paths = LongPaths::ask);

/* The generate run's scan callback: filelist_ptr is a FileListEntry**. */
void add_to_file_list(void *filelist_ptr, uint32_t *nfiles_ptr, const char *fullpath,
                      const char *localpath, uint32_t filesize, void *userdata);

/* qsort() comparison over records whose first field is a path: ASCII case
 * ignored, bytes unsigned. */
int stricmp_ptr(const void *a, const void *b);

}  // namespace ostevin

#endif

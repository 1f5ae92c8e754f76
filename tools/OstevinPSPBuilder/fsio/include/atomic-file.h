/*
 * Replacing a file without ever leaving a half-written one under its name:
 * the new contents go to a temporary file beside it, which is flushed to the
 * disk, closed and only then renamed over the old file.  This is the one
 * form of it: the build's outputs, the conversion cache's entries and the
 * files pkg extract writes are all made through TempFile.
 *
 * Every temporary file the builder makes has one form, a hidden name
 * ".ostevin-tmp-XXXXXX-NAME" (NAME the final name, cut to fit), so that the
 * leftovers of a stopped build can be recognised, removed and never packed.
 *
 * Closing: a close that fails fails the write, and the file is not put in
 * place, with one exception.  A close interrupted by a signal (EINTR) has
 * still closed the descriptor on Linux, which releases it before anything
 * that can be interrupted; it is never repeated (the number may already be
 * another thread's) and it is no failure: what the close could still have
 * had to write is written by the flush, which comes before it (finish) or
 * after it (the file system's flush of finish_unflushed's callers), and
 * whose result is what tells whether the bytes reached the disk.
 *
 * What can fail returns a Result (result.h): success, or a failure of
 * writing on a path, with the system's error (errnum) and its text as the
 * message.  A TempFile's failure names its final path (for a file made by
 * create_below, the name in its folder), a folder's flush the folder.  The
 * build steps pass them to the Abort/Retry question (build-files.h), the
 * command line reports them.
 */
#ifndef OSTEVIN_ATOMIC_FILE_H
#define OSTEVIN_ATOMIC_FILE_H

#include "result.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ostevin {

/* The start of every temporary file's name. */
extern const char kTempFilePrefix[];
/* True when a file name (not a path) has the temporary form. */
bool is_temp_file_name(const char *name);
/* A fresh temporary name (no folder) for a file to be named name. */
std::string temp_file_name(const std::string &name);

/* folder/name ("name" alone when folder is null), and the folder part of
 * a path ("." when it has none). */
std::string join_path(const char *folder, const char *name);
std::string folder_of(const std::string &path);

/* The file by which a build holds its folder; never packed. */
extern const char kLockFileName[];

/* How a temporary file is made and what happens to it at a stop. */
struct TempFileRules {
    /* It takes the permission bits of the file it is to replace (and its
     * owner and group where the system allows), as an in-place save would;
     * otherwise, as with no file there, 0666 less the umask. */
    bool keep_attributes = true;
    /* It is recorded for removal by a stop (temp-files.h).  The cache's
     * entries are not: a stop may still store entries once it holds the
     * record, and a leftover entry file is removed by the cache's trim. */
    bool remove_at_stop = true;
};

/* A new file beside its final path, in the temporary form.  Removed when
 * the object goes unless it was committed. */
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile &&other) noexcept;
    TempFile &operator=(TempFile &&other) noexcept;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    /* Creates the empty file for final_path, dropping any file this object
     * held before. */
    Result create(const std::string &final_path, TempFileRules rules = {});
    /* The same for the file name in the folder open at folder (which need
     * not stay open): the file is made, renamed and removed in that folder
     * by its descriptor, so that no link put on a path to it since is
     * followed. */
    Result create_below(int folder, const std::string &name, TempFileRules rules = {});
    /* Writes all of length bytes at offset pos. */
    Result write_at(off_t pos, const void *data, size_t length);
    /* Flushes the file to the disk and closes it (both results checked, the
     * close as said above). */
    Result finish();
    /* Closes it without a flush, for a caller that flushes its whole file
     * system before the rename (output-batch.h) or that does not need its
     * bytes on the disk (the cache, whose entries check themselves). */
    Result finish_unflushed();
    /* Renames the finished file over its final path and, with
     * sync_folder set, flushes the folder, so that the new name survives a
     * crash (for a file made by create_below, only the rename: its caller
     * flushes the folders it wrote in).  After a failed flush of the folder
     * the file has its name, and a second call only flushes. */
    Result commit(bool sync_folder = true);
    /* Closes and removes the file now. */
    void discard();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    /* For a file made by create_below, the names are in its folder. */
    const std::string &path() const { return path_; }
    const std::string &final_path() const { return final_; }

  private:
    int open_in(int folder, const std::string &final_path, const std::string &prefix,
                TempFileRules rules);
    void drop_folder();

    int fd_ = -1;
    int folder_ = -1;   /* create_below's folder (its own descriptor), else -1 */
    std::string path_;  /* the temporary file; empty when none is held */
    std::string final_; /* the name it is to replace */
    bool recorded_ = false;
};

/* Flushes a folder's entries (after a rename or a removal in it). */
Result sync_folder(const std::string &folder);

/* Flushes everything written to the file system that holds folder. */
Result sync_file_system(const std::string &folder);

/* Writes length bytes as the whole of path: temporary file, flush, close,
 * rename, flush of the folder.  The folder must exist. */
Result write_file_atomic(const std::string &path, const void *data, size_t length,
                         TempFileRules rules = {});

}  // namespace ostevin

#endif

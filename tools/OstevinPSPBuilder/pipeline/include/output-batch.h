/*
 * Files put into a folder in bulk.  Each file is written whole to its
 * temporary file at once (atomic-file.h), but flushed to the disk together
 * with the others of its batch, by one flush of each file system the batch
 * writes to; only then are the batch's files renamed over their final
 * names, in the order they were added.  So every file that replaces one of
 * the user's is complete and on the disk before it takes its name, as with
 * build_write_file, for one flush per batch instead of one per file.  The
 * renames are made durable by a later flush (the generate build's, before
 * its stamp).
 *
 * The flush and the renames of a full batch run on a thread of their own
 * while the next batch fills; the next full batch, or commit(), waits for
 * them.  Near the pass's end batches go sooner (hand_over_early), so that
 * the last one, the only one the build's end waits for, holds only the
 * last files.  A batch keeps each file's bytes until the file has its name: when
 * the flush fails, each of its files is written again and flushed on its
 * own, and a rename that fails is tried again, with the Abort/Retry
 * question on failure (build-files.h), on the calling thread.  At the
 * user's Abort the batch's files that have no name yet are removed when it
 * goes.
 */
#ifndef OSTEVIN_OUTPUT_BATCH_H
#define OSTEVIN_OUTPUT_BATCH_H

#include "atomic-file.h"
#include "deleters.h"
#include "result.h"

#include <cstdint>
#include <cstdlib>
#include <future>
#include <sys/types.h>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace ostevin {

/* The regular files a folder held, by their paths in it, when a build
 * looked, before it wrote anything (start_generate_output): an output
 * whose name is not among them replaces no file, so its temporary file
 * need not look for one to take the attributes of (a look that fails for
 * every file of a new folder).  Names are compared without regard to ASCII
 * case, so that where the file system folds case a file held in another
 * case is still looked at.  Until listed, any name may be held. */
class FolderFiles {
  public:
    /* Adds path (in the folder) and marks the folder listed. */
    void add(const std::string &path);
    void set_listed() { listed_ = true; }
    /* Whether the folder may have held a regular file at path. */
    bool may_hold(const char *path) const;
    /* The rules for the temporary file that is to become path. */
    TempFileRules rules_for(const char *path) const {
        TempFileRules rules;
        rules.keep_attributes = may_hold(path);
        return rules;
    }

  private:
    bool listed_ = false;
    std::unordered_set<std::string> names_; /* ASCII lower case */
};

/* Writes length bytes as the temporary file of directory/filename (making
 * its parent folders), closed but not flushed, for a batch to take.  A
 * failure leaves nothing and is not asked about: the batch writes the file
 * again, and asks, when it is added (add).  held, when given, lists what
 * directory held (filename is a path in it).  Safe on any thread. */
Result stage_output(const char *directory, const char *filename, const void *data, size_t length,
                    TempFile *file, const FolderFiles *held = nullptr);

class OutputBatch {
  public:
    /* A batch is flushed and renamed once it holds this many files or
     * bytes; two batches (the one filling, the one being flushed) hold at
     * most twice that. */
    static constexpr size_t kMaxFiles = 1024;
    static constexpr uint64_t kMaxBytes = uint64_t(32) << 20;

    OutputBatch() = default;
    /* What was never committed is removed (its temporary files). */
    ~OutputBatch();
    OutputBatch(const OutputBatch &) = delete;
    OutputBatch &operator=(const OutputBatch &) = delete;

    /* Adds directory/filename with the bytes of data, which the batch now
     * owns (empty for an empty file).  staged, when it holds a file, is
     * that file's temporary already written with those bytes by
     * stage_output; otherwise it is written now.  A full batch goes to be
     * flushed and renamed (after the one before it is done). */
    Result add(const char *directory, const char *filename, MallocBuffer data,
               TempFile staged = TempFile());
    /* Adds directory/filename as file, a finished temporary file already
     * flushed to the disk on its own (a copy too large to hold, written
     * piece by piece): renamed in its order like the others, and never
     * written again, since its data are on the disk whatever the batch's
     * flush says.  The batch holds none of its bytes. */
    Result add_flushed(const char *directory, const char *filename, TempFile file);
    /* What the folder the files are added to held (each added by its path
     * in it); held outlives the batch's adds. */
    void set_folder_files(const FolderFiles *held) { held_ = held; }
    /* The bytes the batch holds in memory: the files filling and those
     * being flushed, kept until they have their names. */
    uint64_t bytes_held() const { return bytes_ + flushing_bytes_; }
    /* The files added and not yet handed to a flush. */
    size_t files_waiting() const { return pending_.size(); }
    /* From now on a batch goes to be flushed as soon as the one before it
     * is done, however few files it holds; those added so far go now when
     * no batch is under way.  For the end of a pass, where files come
     * slowly and the last flush is waited for. */
    Result hand_over_early();
    /* Flushes and renames every file added so far, and waits until they
     * all have their names. */
    Result commit();
    /* One folder on each file system the files put in place so far were
     * written to, in the order first written: what is to be flushed to make
     * their renames durable. */
    const std::vector<std::string> &file_systems() const { return file_systems_; }

  private:
    struct Pending {
        TempFile file;
        std::string path;
        MallocBuffer data;
        bool flushed_alone = false; /* add_flushed(): nothing to write again */
    };
    /* What the thread that flushes and renames a batch got done. */
    struct Flushed {
        Result flush;       /* of the flush: when failed, nothing renamed */
        size_t renamed = 0; /* files renamed, in order, before one failed */
    };
    static Flushed flush_and_rename(std::vector<Pending> &files);
    /* Waits for the batch under way and finishes what it left undone. */
    Result wait_for_flush();
    /* Hands the files filling to the flush, when full (or, early, when the
     * flush is idle), or always. */
    Result hand_over(bool always);
    bool flush_idle() const;
    std::vector<Pending> pending_;
    uint64_t bytes_ = 0;
    std::vector<Pending> flushing_; /* the batch under way */
    uint64_t flushing_bytes_ = 0;   /* what it holds */
    std::future<Flushed> flushed_;
    bool early_ = false; /* hand_over_early() */
    std::vector<std::string> file_systems_;
    std::vector<dev_t> devices_;
    const FolderFiles *held_ = nullptr;
};

}  // namespace ostevin

#endif

/*
 * What a build does to its output folders around its steps, so that nothing
 * is lost: it holds each folder for its length (a second build into it is
 * refused), removes the old completion stamp and the leftovers of a stopped
 * build before it writes, finds a folder it cannot write before the long
 * conversion pass, and puts the game folder's new pair in place so that a
 * stop never leaves the package of one build beside the bundle of another.
 */
#ifndef OSTEVIN_OUTPUT_FOLDERS_H
#define OSTEVIN_OUTPUT_FOLDERS_H

#include "atomic-file.h"
#include "engine-files.h"
#include "folder-holds.h"
#include "output-batch.h"
#include "result.h"

#include <string>
#include <vector>

namespace ostevin {

class PackageStream;

/* Locks on folders (flock on a lock file in each, kLockFileName), released
 * and their files removed when the object goes, or by a stop
 * (temp-files.h): a lock file is never left to make a folder look used. */
class BuildLocks {
  public:
    BuildLocks() = default;
    ~BuildLocks();
    BuildLocks(BuildLocks &&other) noexcept;
    BuildLocks &operator=(BuildLocks &&) = delete;
    BuildLocks(const BuildLocks &) = delete;
    BuildLocks &operator=(const BuildLocks &) = delete;

    /* Takes an exclusive lock on an output folder.  When another build
     * holds the folder, the refusal "Another build is using the folder
     * ..." (folder_busy_text). */
    Result lock_output(const char *folder);
    /* Takes a shared lock on an input folder: other builds may read it, a
     * build writing it is refused.  A folder that cannot hold a lock file
     * (read-only) is read without one, since no build can write it either. */
    Result lock_input(const char *folder);
    /* Holds one of the build's folders, one it writes or one it only
     * reads, against builds in folders inside or around it
     * (folder-holds.h); no file is made. */
    void hold(const char *folder, bool writing);
    /* Once every folder of the build is held, before any lock file is
     * made: when another build holds a folder inside or around one of
     * them, and either of the two writes it, the refusal "Another build is
     * using the folder ..." naming that folder. */
    Result refuse_nested_builds();

  private:
    Result acquire(const char *folder, bool exclusive);
    std::vector<int> held_; /* the lock files' descriptors (temp-files.h) */
    std::vector<FolderHold> folders_;
};

/* Before a generate build writes anything: creates and locks the PSP data
 * folder and the game folder, holds the PC data folder (pcdata, when given)
 * for reading, refuses to start inside or around another build's folders,
 * checks that both can be written, removes the stamp "data-version.txt"
 * (durably, so that a stopped build never leaves an old stamp over new
 * files) and the temporary files a stopped build left in them.  held, when
 * given, gets the files the PSP data folder holds then. */
Result start_generate_output(const char *pspout, const char *gameout, BuildLocks &locks,
                             const char *pcdata = nullptr, FolderFiles *held = nullptr);

/* Writes the stamp "data-version.txt" of pspout ahead, under its
 * temporary name and not flushed, for finish_generate_output to put in
 * place; false, with nothing made, when it cannot be written now (nothing
 * is asked: the finish writes it). */
bool stage_stamp(const char *pspout, TempFile *stamp);

/* After every file of a generate build has been written: flushes the file
 * system of the PSP data folder and of each of file_systems (where the
 * build's outputs were written: OutputBatch::file_systems), then writes the
 * stamp "data-version.txt" and flushes the folder, so that a stamp on the
 * disk always means that the files before it are there too.  A stamp
 * written ahead (stage_stamp), when staged holds one, is flushed with the
 * file system and only renamed. */
Result finish_generate_output(const char *pspout, const std::vector<std::string> &file_systems = {},
                              TempFile *staged = nullptr);

/* Before a reuse build writes anything: locks the PSP data folder for
 * reading and the game folder for writing, refuses to start inside or
 * around another build's folders, checks that the game folder can be
 * written and removes the temporary files left in it. */
Result start_reuse_output(const char *pspin, const char *gameout, BuildLocks &locks);

/* Writes the game folder's pair from the PSP data folder and the engine
 * files: EBOOT.PBP and ostevin.dat are written and flushed under temporary
 * names; then the old EBOOT.PBP is removed, the package renamed into place
 * and the bundle after it, each step flushed.  A build stopped before that
 * leaves the old pair, one stopped after it the new pair, and one stopped
 * in between a folder without EBOOT.PBP: incomplete, which the PSP does not
 * list and the next build completes, never a mixed pair.  What ahead
 * holds was written during the build's pass: the bundle's finished file,
 * and the package as far as it was written (PackageStream). */
struct GameFilesAhead {
    TempFile *eboot = nullptr;
    PackageStream *package = nullptr;
};
Result build_game_files(const char *pspdata, const char *gameout, double progress_min,
                        double progress_max, const EngineFiles &engine = builtin_engine_files(),
                        GameFilesAhead ahead = {});

/* The writable-folder check: creates and removes a probe file in folder,
 * asking Abort/Retry while that fails. */
Result check_folder_writable(const char *folder);

/* Removes the temporary files (atomic-file.h) in folder, and in its
 * subfolders when recursive is set; links are not followed.  held, when
 * given, gets the other regular files it lists. */
Result remove_leftover_temp_files(const char *folder, bool recursive, FolderFiles *held = nullptr);

/* The refusal shown when another build holds a folder. */
std::string folder_busy_text(const char *folder);

/* The folder of another build that keeps a build from starting with
 * folder, written (writing) or only read: folder itself, locked by a build
 * that writes it or, when writing is set, reads it (only with itself set:
 * no build locks the PC data folder it reads), or a folder inside or
 * around it that another build holds where either of the two writes, as a
 * build's start finds it (BuildLocks::refuse_nested_builds).  Empty when
 * there is none.  The window asks when a folder is chosen and when a build
 * is started, so that a busy one is refused there, with
 * folder_busy_text() of what this names; the locks a build takes when it
 * starts still decide. */
std::string folder_used_by_another_build(const char *folder, bool writing, bool itself = true);

}  // namespace ostevin

#endif

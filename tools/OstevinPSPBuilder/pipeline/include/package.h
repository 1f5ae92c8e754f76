/*
 * The package builder: packs a PSP data folder and the built-in scripts
 * into "ostevin.dat".
 */
#ifndef OSTEVIN_PACKAGE_H
#define OSTEVIN_PACKAGE_H

#include "atomic-file.h"
#include "engine-files.h"
#include "folder-watch.h"
#include "package-reader.h"
#include "result.h"
#include "resource/package-pkg.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ostevin {

/* One file to be stored. */
struct FileInfo {
    char *pathname;        /* path in the package; owned */
    char *realfile;        /* full path on disk, or null for a built-in script; owned */
    unsigned script_index; /* row in the engine's scripts, for a built-in script */
    uint32_t size;         /* bytes */
    int index_entry;       /* position of its record in the sorted index, -1 until found */
    int padding;           /* zero bytes (0-3) before its data */
};

class PackageStream;

/* Packs in_path (a PSP data folder) and the scripts of engine into
 * out_path/ostevin.dat, reporting
 * progress from progress_min to progress_max.  Returns when the file is
 * complete, or with the user's Abort (failures are asked about) or a
 * refusal of a folder beyond the layout's limits.  The package
 * is written under a temporary name and renamed over the old one only once
 * it is complete and flushed, so a stopped build leaves the old one whole. */
Result build_package(const char *in_path, const char *out_path, double progress_min,
                     double progress_max, const EngineFiles &engine = builtin_engine_files());
/* The same, but the finished package is handed back under its temporary
 * name in *package, for the caller to put in place with commit_package.
 * With stream, what it wrote during the pass is kept where the folder
 * turns out to be as it planned (PackageStream). */
Result stage_package(const char *in_path, const char *out_path, double progress_min,
                     double progress_max, TempFile *package,
                     const EngineFiles &engine = builtin_engine_files(),
                     PackageStream *stream = nullptr);
/* Renames a finished package over "ostevin.dat" (Abort/Retry on failure). */
Result commit_package(TempFile &package);

/* Steps after collecting: sorts filelist (nfiles files whose paths take
 * namesize bytes with their zero bytes), refuses it beyond the layout's
 * limits (names starting beyond 16 MiB, 4 GiB of package), lays out and writes
 * out_path/ostevin.dat, then releases every element and the array.
 * build_package calls it with the folder's files and the engine's scripts
 * (rows of engine.scripts, by script_index). */
Result package_write_files(FileInfo *filelist, uint32_t nfiles, uint64_t namesize,
                           const char *out_path, double progress_min, double progress_max,
                           const EngineFiles &engine = builtin_engine_files());
/* The same, handing back the finished file under its temporary name in
 * *package. */
Result package_stage_files(FileInfo *filelist, uint32_t nfiles, uint64_t namesize,
                           const char *out_path, double progress_min, double progress_max,
                           TempFile *package, const EngineFiles &engine = builtin_engine_files(),
                           PackageStream *stream = nullptr);

/* The package written while a generate build's conversion pass runs, so
 * that its end has little left to do.  It is planned from what the PSP
 * data folder is to hold when the pass is done: the files there before it
 * (listed once, before the pass: the menu icon, a user's own files) with
 * the names the pass is to leave (its outputs, the data version stamp) in
 * their place, and the engine's scripts, laid out as the package step lays
 * out such a folder.  Each file's bytes are written at their place in the
 * data area, under the package's temporary name, as the file's output
 * becomes final in its turn: in path order, the offset of a file follows
 * from the sizes before it.  A file whose bytes come before its place is
 * known is not held, nor is a file that was there: the package step reads
 * it from the folder, as it reads every file without a stream.
 *
 * From before the listing to the package step the folder is watched
 * (folder-watch.h).  When it changed only as planned (each of the pass's
 * names put in place once, by a rename, and nothing else of what is
 * packed made, written, moved or removed), the package step takes its
 * list of files from the plan instead of scanning the folder again.
 * Otherwise it scans the folder as always: a folder changed by another
 * program is packed from the folder alone; one that could not be watched
 * keeps what was written only where it holds exactly the planned files,
 * with the sizes given.  It then writes the rest, the header, the index
 * and the name table, flushes and renames as always.  The stream itself
 * asks nothing and shows nothing: a write that fails or a folder that
 * differs from the plan only leaves the whole package to the package
 * step, with its usual questions.  Used on the main thread only (its
 * watch has a thread of its own). */
class PackageStream {
  public:
    /* One file of the plan, in path order. */
    struct Entry {
        std::string path;
        int64_t size = -1;          /* -1 until known */
        uint32_t offset = 0;        /* once placed */
        const char *data = nullptr; /* bytes known from the start (scripts, stamp) */
        bool written = false;       /* its bytes are in the file */
        bool script = false;        /* one of the engine's scripts, not in the folder */
    };

    PackageStream() = default;
    PackageStream(const PackageStream &) = delete;
    PackageStream &operator=(const PackageStream &) = delete;

    /* Plans the package of pspdata, which is to hold what it holds now
     * with outputs (relative paths) and the data version stamp put in
     * place, makes the folders of outputs, and makes the package's
     * temporary file in gameout.  False, with nothing made, when the plan
     * cannot be made (the package step then works alone): a link in the
     * folder, a folder that cannot be read, names the package step would
     * ask about or refuse. */
    bool start(const char *pspdata, const char *gameout, const std::vector<std::string> &outputs,
               const EngineFiles &engine = builtin_engine_files());
    /* The final bytes of path in its turn; data null when they are not in
     * memory (a file copied piece by piece): then only its length. */
    void provide(const char *path, const void *data, uint32_t length);
    /* The memory the plan takes. */
    uint64_t held_bytes() const { return held_; }

    /* For the package step: whether anything was kept, the plan, how far
     * it was placed, and the file it was written to. */
    bool usable() const { return usable_; }
    const std::vector<Entry> &entries() const { return entries_; }
    size_t placed() const { return cursor_; }
    TempFile &file() { return file_; }
    /* Ends the watch: true when the folder was watched and holds what the
     * plan says, every size known; when it was watched and changed
     * otherwise, the stream is dropped.  Once the pass is done (the
     * stamp included). */
    bool folder_as_planned();
    /* Gives up: the package step writes all of it. */
    void drop();

  private:
    void place_next();
    bool write(Entry &e, const void *data, uint32_t length);
    /* On the watch's thread: whether a change to path is one the plan
     * expects. */
    bool expected(const std::string &path, FolderWatch::Change change);

    bool usable_ = false;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> by_path_;
    std::vector<std::string> texts_; /* the stamp's text */
    size_t cursor_ = 0;              /* entries before it are placed */
    uint64_t next_ = 0;              /* where the data after them starts */
    TempFile file_;
    off_t kicked_ = 0; /* written back to the disk up to here */
    uint64_t held_ = 0;
    /* The names the pass puts in place, each to arrive once; the
     * temporary files in the folder now.  The watch's thread keeps them
     * until folder_as_planned(). */
    std::unordered_map<std::string, size_t> arrivals_;
    std::vector<char> arrived_;
    std::unordered_set<std::string> temporaries_;
    FolderWatch watch_;
    bool watched_ = false;
};

/* The scan callback: filelist_ptr is a FileInfo**, userdata the running
 * name-table size (uint64_t*: the names of a folder may add up to more than
 * a package's table holds, which the layout then refuses).  Skips files
 * whose names end in ".lua". */
void package_add_file(void *filelist_ptr, uint32_t *nfiles_ptr, const char *fullpath,
                      const char *localpath, uint32_t filesize, void *namesize_ptr);

/* qsort() comparison of two FileInfo by pathname, ASCII case ignored. */
int stricmp_fileinfo(const void *a, const void *b);

/* Sorts index[left..right] by hash, then path (case ignored), reading the
 * paths from namebuf. */
void package_sort(PKGIndexEntry *index, unsigned nfiles, const char *namebuf, unsigned left,
                  unsigned right);

/* The order of the index: true when a orders strictly before b. */
bool pkg_entry_before(const PKGIndexEntry &a, const PKGIndexEntry &b, const char *namebuf);

}  // namespace ostevin

#endif

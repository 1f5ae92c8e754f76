/*
 * The package builder: packs a PSP data folder and the built-in scripts
 * into "ostevin.dat".
 */
#ifndef OSTEVIN_PACKAGE_H
#define OSTEVIN_PACKAGE_H

#include "atomic-file.h"
#include "engine-files.h"
#include "package-reader.h"
#include "result.h"
#include "resource/package-pkg.h"

#include <cstdint>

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
 * name in *package, for the caller to put in place with commit_package. */
Result stage_package(const char *in_path, const char *out_path, double progress_min,
                     double progress_max, TempFile *package,
                     const EngineFiles &engine = builtin_engine_files());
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
                           TempFile *package, const EngineFiles &engine = builtin_engine_files());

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

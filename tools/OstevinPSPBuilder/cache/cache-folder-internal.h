/*
 * The cache folder as a trust boundary.  What a build takes from the cache
 * goes into the game as it is, so a folder is used only when it and its
 * entries belong to the user and no one else can write them, and nothing
 * in it is reached through a link: the folder is opened once and every
 * name below it is opened, listed, made and removed relative to that
 * descriptor, without following a link.
 *
 * A folder is ours when it holds our CACHEDIR.TAG; an empty or new folder
 * becomes ours when the tag is written into it.  Any other folder that
 * holds files is the user's, and nothing in it is written or removed.
 */
#ifndef OSTEVIN_CACHE_FOLDER_INTERNAL_H
#define OSTEVIN_CACHE_FOLDER_INTERNAL_H

#include "atomic-file.h"
#include "result.h"
#include "unique-fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ostevin {

/* The cache's files are made fresh, and left out of the record a stop
 * clears: a stop still stores entries after it holds the record.  What a
 * stopped build leaves is removed by the trim. */
constexpr TempFileRules kCacheFileRules{.keep_attributes = false, .remove_at_stop = false};

extern const char kCacheEntriesFolder[];
extern const char kCacheTagFile[];
extern const char kCacheTagText[];

/* How much of a folder's safety is asked for. */
enum class CacheTrust {
    ours,    /* it holds our tag (info, clear, trim) */
    trusted, /* and it and its parents are safe from other users (a build) */
};

/* A failure of the cache on path whose message is a whole sentence that
 * names it (shown as it is, not as a failure line); errnum 0 for a folder
 * refused as unsafe or not a cache. */
Result cache_failure(bool writing, const std::string &path, std::string sentence, int errnum = 0);

/* An open cache folder, or why it cannot be used. */
struct CacheFolder {
    UniqueFd fd;
    /* Success when fd is open; otherwise why not (cache_failure). */
    Result problem;
    /* The folder does not exist (and was not to be made): no problem,
     * nothing in it. */
    bool absent = false;
};

/* Opens dir as a cache folder.  With create, a folder that does not exist
 * is made (private to the user) and an empty one adopted: its tag is
 * written.  Without, an absent folder is reported as absent. */
CacheFolder open_cache_folder(const std::string &dir, CacheTrust trust, bool create);

/* Opens (with create: makes) the folder name inside parent, not through a
 * link, and only when it is the user's and no one else can write it; -1
 * with errno otherwise (EPERM for a folder another user could change). */
int open_private_folder(int parent, const char *name, bool create);

/* Why the file behind fd may not be trusted as ours: "" when it is a
 * regular file of the user's that no one else can write.  Its attributes
 * go to *attributes when given. */
std::string untrusted_file(int fd, struct stat *attributes = nullptr);

/* True for the names of entries and of their folders. */
bool is_key_name(const char *name);
bool is_hex_pair(const char *name);

/* One entry file or leftover temporary file found by a walk. */
struct FoundFile {
    size_t folder; /* index into CacheWalk::folders */
    std::string name;
    uint64_t bytes;
    struct timespec used;
    bool temporary;
};

/* Every regular file of the entry or temporary form in the entry folders,
 * in no set order; nothing else is looked at.  What could not be read is
 * in errors (paths below dir). */
struct CacheWalk {
    UniqueFd entries;               /* "entries", when there */
    std::vector<std::string> names; /* the entry folders' names */
    std::vector<UniqueFd> folders;  /* and their descriptors */
    std::vector<FoundFile> files;
    std::vector<Result> errors;
};
CacheWalk walk_cache(int folder, const std::string &dir);

/* Removes the entry folders that are empty, and "entries" when it is. */
void remove_empty_entry_folders(CacheWalk &walk, int folder);

/* Writes name in folder as a whole, for the user alone: a temporary file,
 * not flushed, renamed over it.  A failure names name, with the system's
 * error. */
Result replace_in_folder(int folder, const char *name, const void *data, size_t length);

}  // namespace ostevin

#endif

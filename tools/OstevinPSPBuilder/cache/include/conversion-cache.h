/*
 * The conversion cache: converted files kept under the hash of everything
 * that made them, so that a rebuild converts only what changed.
 *
 * A key is a SHA-256 (libcrypto's, which uses the processor's SHA
 * instructions where it has them) over the file's class, whether the
 * special-file rule applies, kCacheFormatVersion, the run-time versions of
 * libpng, libvorbis and LAME, and the input bytes; the value is the converted bytes (the
 * ".tex" or ".mp3").  Failures are never kept.
 *
 * The folder holds "entries/XX/KEY" (XX: the first two hex digits of KEY),
 * "last-build" (the last build's lookups and hits) and "CACHEDIR.TAG".
 *
 * What a build takes from the cache goes into the game as it is, so the
 * folder is a trust boundary.  It is used only when it and its parents are
 * safe from other users (it belongs to the user, no one else can write it,
 * and no folder above it lets another user put another in its place); an
 * entry that is not the user's own, or that others can write, is damaged.
 * Nothing in the folder is reached through a link.  A new or empty folder
 * is made a cache by writing its CACHEDIR.TAG; a folder that holds other
 * files and no tag of ours is the user's, and nothing is written into it
 * or removed from it.  An
 * entry is the header (magic, layout, value and detail lengths, key), the
 * value, the conversion's detail lines and a CRC-32 of all of them; it is
 * written to a temporary file beside its place and renamed there, so no
 * reader ever sees half an entry under a real name.  Entries are not
 * flushed to the disk: one that a crash left short or wrong fails its
 * checks.  An entry that does not check out is "damaged": the caller
 * converts again and stores the fresh result over it.  Using an entry
 * touches its time, and trimming removes the least recently used first.
 *
 * A build stores each new result from memory as its conversion ends, on
 * the thread that converted it, while the other conversions go on: no
 * store waits for the end of the build, and none reads an output back.
 * An entry written before the build's outputs are flushed is flushed with
 * them where the cache folder shares their file system, in the flushes
 * that run beside the conversions.
 *
 * Lookups and stores may run on any number of threads at once, and any
 * number of processes may share one folder.
 *
 * What can fail returns a Result (result.h) whose message is one sentence
 * that names the folder or file ("cannot write to the cache folder
 * “DIR”: No space left on device"), to be shown as it is.  A cache that
 * fails is not used, and the build goes on without it: nothing of it is
 * asked about.  A lookup cannot fail: it finds an entry, none, or a
 * damaged one, with the reason.
 */
#ifndef OSTEVIN_CONVERSION_CACHE_H
#define OSTEVIN_CONVERSION_CACHE_H

#include "file-classes.h"
#include "result.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/* libcrypto's hash state (EVP_MD_CTX), which the key hasher holds. */
struct evp_md_ctx_st;

namespace ostevin {

/* Changes whenever a converter's output for the same input could change:
 * the texture or MP3 code, its settings, the special-file table. */
constexpr uint32_t kCacheFormatVersion = 1;

/* The default size limit: 2 GiB. */
constexpr uint64_t kDefaultCacheLimit = uint64_t(2) << 30;

/* What besides the input decides a conversion's result. */
struct CacheVersions {
    uint32_t format = kCacheFormatVersion;
    std::string libpng, libvorbis, lame;
};

/* The versions of the libraries this process runs with. */
CacheVersions cache_runtime_versions();

struct CacheKey {
    uint8_t bytes[32] = {};
    std::string hex() const;
    bool operator==(const CacheKey &) const = default;
};

/* The key of one conversion of a file of a converted class (its number goes
 * into the key); special when its class's path rule applies to the file. */
CacheKey cache_key(const CacheVersions &versions, FileClass cls, bool special, const void *data,
                   size_t length);

/* The same key taken piece by piece, as the input is read: length is the
 * input's whole length, which goes into the key before its bytes.  finish
 * gives the key (as cache_key over the pieces in a row) when exactly length
 * bytes were added, and false otherwise.  One thread at a time. */
class CacheKeyHasher {
  public:
    CacheKeyHasher(const CacheVersions &versions, FileClass cls, bool special, uint64_t length);
    ~CacheKeyHasher();
    CacheKeyHasher(const CacheKeyHasher &) = delete;
    CacheKeyHasher &operator=(const CacheKeyHasher &) = delete;

    void add(const void *data, size_t length);
    /* Once only. */
    bool finish(CacheKey *key);

  private:
    void add_raw(const void *data, size_t length);
    evp_md_ctx_st *ctx_;
    uint64_t length_;
    uint64_t added_ = 0;
};

/* The CRC-32 of a value, as its entry's checksum takes it in. */
uint32_t cache_value_checksum(const void *value, size_t length);

/* "$XDG_CACHE_HOME/ostevin-psp" (so "~/.cache/ostevin-psp"). */
std::string default_cache_dir();

/* Whether a value is what a conversion of the class puts out (its
 * output_fits); false with the reason in *why. */
using CacheValueCheck =
    std::function<bool(FileClass cls, const void *value, uint32_t length, std::string *why)>;

enum class CacheLookup {
    miss,    /* no entry */
    hit,     /* the value is handed out */
    damaged, /* an entry is there but does not check out */
};

/* Counts of one build, class by class (only converted classes are looked
 * up). */
struct CacheCounts {
    ClassCounts<uint64_t> lookups;
    ClassCounts<uint64_t> hits;
};

class ConversionCache {
  public:
    explicit ConversionCache(std::string dir, uint64_t limit = kDefaultCacheLimit,
                             CacheVersions versions = cache_runtime_versions());
    ~ConversionCache();
    ConversionCache(const ConversionCache &) = delete;
    ConversionCache &operator=(const ConversionCache &) = delete;

    /* Success when the folder can be used, otherwise why not.  The first
     * call opens the folder, makes it when it is absent and adopts an
     * empty one; later calls give the same answer.  A cache that cannot be
     * used finds nothing and stores nothing. */
    Result usable();

    const std::string &dir() const { return dir_; }
    uint64_t limit() const { return limit_; }
    const CacheVersions &versions() const { return versions_; }

    CacheKey key(FileClass cls, bool special, const void *data, size_t length) const {
        return cache_key(versions_, cls, special, data, length);
    }

    /* On a hit, *value is a new buffer (free()) of *length bytes and
     * *details the detail lines the conversion wrote.  On damaged,
     * *problem says what is wrong with the entry.  With check, a value
     * that it refuses is a damaged entry. */
    CacheLookup lookup(FileClass cls, const CacheKey &key, void **value, uint32_t *length,
                       std::vector<std::string> *details, std::string *problem,
                       const CacheValueCheck &check = nullptr);

    /* Keeps a value and the detail lines of its conversion under key,
     * replacing any entry there.  After the first failure (a folder that
     * cannot be used, is not writable or is full) nothing more is stored:
     * that first failure is returned by this and every later store, so
     * that it reads the same whichever entry failed first. */
    Result store_result(const CacheKey &key, const void *value, uint32_t length,
                        const std::vector<std::string> &details = {});

    /* The first failure to store (success while storing works), for the
     * build to tell once at its end. */
    Result store_failure() const;

    CacheCounts counts() const;

  private:
    /* The folder's descriptor, opened once; -1 when it cannot be used. */
    int folder();
    /* The folder of the entries whose keys start with the byte first
     * ("entries/XX"), opened once (with create: made when absent) and kept
     * for the cache's life, so that a lookup or a store opens only its
     * entry; -1 with errno (ENOENT: absent; EPERM: not the user's own). */
    int entry_folder(uint8_t first, bool create);
    /* The folder fd of first is gone (another process cleared the cache):
     * the next entry_folder opens it again. */
    void forget_entry_folder(uint8_t first, int fd);
    /* "entries" (its descriptor fd) is gone: opened again next time. */
    void forget_entries(int fd);
    /* Closed with the cache, since another thread may still use it. */
    void retire(int fd);
    /* Keeps the first failure to write and returns it. */
    Result fail(int err);
    Result fail_with(const Result &why);

    std::string dir_;
    uint64_t limit_;
    CacheVersions versions_;
    ClassCounts<std::atomic<uint64_t>> lookups_;
    ClassCounts<std::atomic<uint64_t>> hits_;
    std::atomic<bool> writes_failed_{false};
    std::once_flag open_once_;
    int folder_ = -1;
    Result problem_;
    std::atomic<int> entries_{-1}; /* "entries", once opened */
    std::array<std::atomic<int>, 256> entry_folders_;
    std::mutex retired_mutex_;
    std::vector<int> retired_;
    mutable std::mutex failure_mutex_;
    Result failure_;
};

/* What a cache folder holds. */
struct CacheUsage {
    uint64_t entries = 0;
    uint64_t bytes = 0; /* entry files, as on disk */
};

/* Counts the entries of a folder (an absent folder holds none, and so
 * does one that is not a cache: *problem then says why). */
CacheUsage cache_usage(const std::string &dir, Result *problem = nullptr);

/* Removes the least recently used entries until the entries take at most
 * limit bytes, and temporary files that a stopped build left (older than
 * an hour).  Returns what is left.  Removal that fails is passed over. */
CacheUsage cache_trim(const std::string &dir, uint64_t limit);

/* Removes every entry and temporary file and the last build's record;
 * nothing else in the folder is touched, and nothing at all in a folder
 * that is not a cache.  Returns what was removed; *errors gets a failure
 * for each file that could not be removed and each folder that could not
 * be read (whose entries stay), in the order met. */
CacheUsage cache_clear(const std::string &dir, std::vector<Result> *errors);

/* The last build's lookups and hits, kept in "last-build".  Reading is
 * false when there is no record of ours. */
Result cache_write_last_build(const std::string &dir, const CacheCounts &counts);
bool cache_read_last_build(const std::string &dir, CacheCounts *counts);

}  // namespace ostevin

#endif

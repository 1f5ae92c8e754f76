#include "conversion-cache.h"

#include "atomic-file.h"
#include "cache-folder-internal.h"
#include "bounded-read.h"
#include "deleters.h"
#include "frontend.h"
#include "quoting.h"
#include "build-trace.h"
#include "unique-fd.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <lame/lame.h>
#include <openssl/evp.h>
#include <png.h>
#include <vorbis/codec.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace ostevin {

namespace {

/* The entry file: header, value, the conversion's detail lines (each ended
 * by a zero byte), CRC-32 of all three.  The key
 * itself is a SHA-256; the check of an entry only has to catch damage, and
 * CRC-32 does that twenty times as fast. */
constexpr char kEntryMagic[8] = {'O', 'S', 'T', 'V', 'C', 'A', 'C', 'H'};
constexpr uint32_t kEntryLayout = 2;
/* Magic, layout, value length, detail length, key. */
constexpr size_t kHeaderSize = 8 + 4 + 4 + 4 + 32;
constexpr size_t kKeyOffset = 20;
/* More detail text than any conversion writes. */
constexpr uint32_t kMaxDetails = 1 << 20;
constexpr size_t kDigestSize = 4;
constexpr size_t kEntryOverhead = kHeaderSize + kDigestSize;

/* A temporary file older than this was left by a stopped build. */
constexpr time_t kStaleTemporarySeconds = 3600;

const char kLastBuildFile[] = "last-build";

/* Feeds a little-endian number to a key's hash. */
void update_u32(EVP_MD_CTX *c, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    if (EVP_DigestUpdate(c, b, 4) != 1) ui_oom(); /* the hash fails only for want of memory */
}

void update_u64(EVP_MD_CTX *c, uint64_t v) {
    update_u32(c, uint32_t(v));
    update_u32(c, uint32_t(v >> 32));
}

void update_text(EVP_MD_CTX *c, const std::string &s) {
    update_u64(c, s.size());
    if (EVP_DigestUpdate(c, s.data(), s.size()) != 1) ui_oom();
}

/* SHA-256, fetched once: a fetch per key would take the library's locks
 * on every file.  If it cannot be fetched, the built-in one is used. */
const EVP_MD *sha256() {
    static const EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

/* The checksum of an entry: its header, value (of checksum value_crc) and
 * details in a row. */
uint32_t entry_checksum(const uint8_t *header, uint32_t value_crc, size_t length,
                        const std::string &details) {
    uLong crc = crc32_z(0, header, kHeaderSize);
    crc = crc32_combine(crc, value_crc, static_cast<z_off_t>(length));
    return static_cast<uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef *>(details.data()), details.size()));
}

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* Writes the parts in a row: 0, or the errno value of a failed write. */
int write_parts(int fd, struct iovec *parts, size_t count) {
    while (count > 0) {
        if (parts->iov_len == 0) {
            parts++, count--;
            continue;
        }
        const ssize_t n = writev(fd, parts, static_cast<int>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        /* On from where a short write ended. */
        size_t done = size_t(n);
        for (; count > 0 && done >= parts->iov_len; parts++, count--) done -= parts->iov_len;
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return 0;
}

/* Reads exactly length bytes; false (errno, or 0 at a short file) otherwise. */
bool read_all(int fd, void *data, size_t length) {
    auto *p = static_cast<uint8_t *>(data);
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

}  // namespace

CacheVersions cache_runtime_versions() {
    CacheVersions v;
    v.libpng = png_get_libpng_ver(nullptr);
    v.libvorbis = vorbis_version_string();
    v.lame = get_lame_version();
    return v;
}

std::string CacheKey::hex() const {
    static const char digits[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 0; i < 32; i++) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

uint32_t cache_value_checksum(const void *value, size_t length) {
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef *>(value), length));
}

/* Entries are keyed by the class's number: PNG's and Ogg's stay as they
 * were when the cache kept a kind of its own, so existing entries stay
 * valid. */
static_assert(static_cast<uint32_t>(FileClass::png) == 0 &&
              static_cast<uint32_t>(FileClass::ogg) == 1);

CacheKeyHasher::CacheKeyHasher(const CacheVersions &versions, FileClass cls, bool special,
                               uint64_t length)
    : ctx_(EVP_MD_CTX_new()), length_(length) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256(), nullptr) != 1) ui_oom();
    static const char kDomain[] = "ostevin-psp conversion";
    add_raw(kDomain, sizeof(kDomain));
    update_u32(ctx_, versions.format);
    update_u32(ctx_, static_cast<uint32_t>(cls));
    update_u32(ctx_, special ? 1 : 0);
    update_text(ctx_, versions.libpng);
    update_text(ctx_, versions.libvorbis);
    update_text(ctx_, versions.lame);
    update_u64(ctx_, length);
}

CacheKeyHasher::~CacheKeyHasher() {
    EVP_MD_CTX_free(ctx_);
}

void CacheKeyHasher::add_raw(const void *data, size_t length) {
    if (EVP_DigestUpdate(ctx_, data, length) != 1) ui_oom();
}

void CacheKeyHasher::add(const void *data, size_t length) {
    added_ += length;
    add_raw(data, length);
}

bool CacheKeyHasher::finish(CacheKey *key) {
    unsigned n = 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(ctx_, digest, &n) != 1 || n != sizeof(key->bytes)) ui_oom();
    if (added_ != length_) return false;
    std::memcpy(key->bytes, digest, sizeof(key->bytes));
    return true;
}

CacheKey cache_key(const CacheVersions &versions, FileClass cls, bool special, const void *data,
                   size_t length) {
    CacheKeyHasher hasher(versions, cls, special, length);
    hasher.add(data, length);
    CacheKey key;
    (void)hasher.finish(&key);
    return key;
}

std::string default_cache_dir() {
    gchar *dir = g_build_filename(g_get_user_cache_dir(), "ostevin-psp", nullptr);
    std::string s = dir;
    g_free(dir);
    return s;
}

/*------------------------------------------------------------------------*/

ConversionCache::ConversionCache(std::string dir, uint64_t limit, CacheVersions versions)
    : dir_(std::move(dir)), limit_(limit), versions_(std::move(versions)) {
    for (std::atomic<int> &fd : entry_folders_) fd.store(-1);
}

ConversionCache::~ConversionCache() {
    for (std::atomic<int> &fd : entry_folders_) {
        if (fd.load() >= 0) close(fd.load());
    }
    for (const int fd : retired_) close(fd);
    if (entries_.load() >= 0) close(entries_.load());
    if (folder_ >= 0) close(folder_);
}

int ConversionCache::entry_folder(uint8_t first, bool create) {
    const int kept = entry_folders_[first].load(std::memory_order_acquire);
    if (kept >= 0) return kept;
    if (folder() < 0) return -1;
    /* Opened with no lock held (an open or a making of a folder may wait
     * for the disk); of two threads that open one at once, the first to
     * keep its descriptor wins and the other closes its own. */
    int entries = entries_.load(std::memory_order_acquire);
    if (entries < 0) {
        const int opened = open_private_folder(folder_, kCacheEntriesFolder, create);
        if (opened < 0) return -1;
        if (entries_.compare_exchange_strong(entries, opened, std::memory_order_acq_rel)) {
            entries = opened;
        } else {
            close(opened);
        }
    }
    static const char digits[] = "0123456789abcdef";
    const char name[3] = {digits[first >> 4], digits[first & 15], '\0'};
    const int fd = open_private_folder(entries, name, create);
    if (fd < 0) {
        /* Not made: "entries" itself is gone (another process cleared the
         * cache), and is opened again next time. */
        const int err = errno;
        if (create && err == ENOENT) forget_entries(entries);
        errno = err;
        return -1;
    }
    int expected = -1;
    if (!entry_folders_[first].compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
        close(fd);
        return expected;
    }
    return fd;
}

void ConversionCache::forget_entry_folder(uint8_t first, int fd) {
    int expected = fd;
    if (!entry_folders_[first].compare_exchange_strong(expected, -1)) return;
    /* Another thread may still use it: it is closed with the cache. */
    retire(fd);
    forget_entries(entries_.load());
}

void ConversionCache::forget_entries(int fd) {
    int expected = fd;
    if (fd >= 0 && entries_.compare_exchange_strong(expected, -1)) retire(fd);
}

void ConversionCache::retire(int fd) {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(fd);
}

int ConversionCache::folder() {
    std::call_once(open_once_, [&] {
        CacheFolder f = open_cache_folder(dir_, CacheTrust::trusted, true);
        folder_ = f.fd.release();
        problem_ = std::move(f.problem);
    });
    return folder_;
}

Result ConversionCache::usable() {
    folder();
    return problem_;
}

CacheLookup ConversionCache::lookup(FileClass cls, const CacheKey &key, void **value,
                                    uint32_t *length, std::vector<std::string> *details,
                                    std::string *problem, const CacheValueCheck &check) {
    lookups_[cls]++;
    *value = nullptr;
    *length = 0;
    if (details) details->clear();
    auto damaged = [&](const std::string &why) {
        if (problem) *problem = why;
        return CacheLookup::damaged;
    };
    /* Nothing is reached through a link, and only the user's own folders
     * and files are believed. */
    if (folder() < 0) return CacheLookup::miss;
    const std::string hex = key.hex();
    const int sub = entry_folder(key.bytes[0], false);
    if (sub < 0) {
        return errno == ENOENT ? CacheLookup::miss : damaged("its folder is not the user's own");
    }
    /* Opened without waiting: a pipe under the name is no entry. */
    const UniqueFd file(openat(sub, hex.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) return errno == ELOOP ? damaged("a link") : CacheLookup::miss;
    struct stat st;
    if (const std::string why = untrusted_file(file.get(), &st); !why.empty()) return damaged(why);
    /* The size is checked before memory is taken: a value has at most
     * 4 GiB - 1 bytes, its details at most kMaxDetails. */
    if (uint64_t(st.st_size) < kEntryOverhead) return damaged("truncated");
    if (uint64_t(st.st_size) - kEntryOverhead > uint64_t(UINT32_MAX) + kMaxDetails) {
        return damaged("too large");
    }

    uint8_t header[kHeaderSize];
    if (!read_all(file.get(), header, sizeof(header))) return damaged("cannot be read");
    if (std::memcmp(header, kEntryMagic, 8) != 0) return damaged("not a cache entry");
    if (get_u32(header + 8) != kEntryLayout) return damaged("written in another layout");
    const uint32_t n = get_u32(header + 12);
    const uint32_t detail_bytes = get_u32(header + 16);
    if (detail_bytes > kMaxDetails ||
        uint64_t(st.st_size) != kEntryOverhead + uint64_t(n) + detail_bytes) {
        return damaged("truncated");
    }
    if (std::memcmp(header + kKeyOffset, key.bytes, 32) != 0) return damaged("holds another key");

    void *data = std::malloc(n ? n : 1);
    if (!data) return CacheLookup::miss;
    std::string text(detail_bytes, '\0');
    uint8_t stored[kDigestSize];
    if (!read_all(file.get(), data, n) || !read_all(file.get(), text.data(), detail_bytes) ||
        !read_all(file.get(), stored, sizeof(stored))) {
        std::free(data);
        return damaged("truncated");
    }
    if (get_u32(stored) != entry_checksum(header, cache_value_checksum(data, n), n, text) ||
        (!text.empty() && text.back() != '\0')) {
        std::free(data);
        return damaged("checksum mismatch");
    }
    /* A checksum proves no more than that the bytes are as written: the
     * value must also be what a conversion of its class puts out. */
    if (std::string why; check && !check(cls, data, n, &why)) {
        std::free(data);
        return damaged(why);
    }
    if (details) {
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            details->push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    /* Used now: trimming keeps it longer.  A folder we may only read keeps
     * the old time; that is fine. */
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(file.get(), times);
    hits_[cls]++;
    *value = data;
    *length = n;
    return CacheLookup::hit;
}

/* The store threads may fail at once: system_error_text words the
 * system's text safely on any of them. */
Result ConversionCache::fail(int err) {
    return fail_with(cache_failure(
        true, dir_,
        "cannot write to the cache folder " + quote_name(dir_) + ": " + system_error_text(err),
        err));
}

Result ConversionCache::fail_with(const Result &why) {
    /* The first reason is kept; it names the folder, not the entry, so
     * that it reads the same whichever entry failed first. */
    std::lock_guard lock(failure_mutex_);
    if (!writes_failed_.exchange(true)) failure_ = why;
    return failure_;
}

Result ConversionCache::store_failure() const {
    if (!writes_failed_.load()) return Result();
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

Result ConversionCache::store_result(const CacheKey &key, const void *value, uint32_t length,
                                     const std::vector<std::string> &details) {
    if (writes_failed_.load()) return store_failure();
    if (folder() < 0) return fail_with(problem_);
    const std::string hex = key.hex();
    /* The builder's one form of temporary file, in its unflushed use: an
     * entry needs no flush to the disk (one that a crash left short fails
     * its checks and is converted again).  It is made, renamed and removed
     * in its folder by the folder's descriptor, and only the user may
     * write it.  A folder that another process removed since it was
     * opened (a cache clear) is made again, once. */
    TempFile file;
    for (int attempt = 0;; attempt++) {
        const int sub = entry_folder(key.bytes[0], true);
        const int err = sub < 0 ? errno : file.create_below(sub, hex, kCacheFileRules).errnum();
        if (!err) break;
        if (err != ENOENT || attempt > 0) return fail(err);
        if (sub >= 0) forget_entry_folder(key.bytes[0], sub);
    }
    if (fchmod(file.fd(), 0600) != 0) return fail(errno);
    uint8_t header[kHeaderSize];
    std::memcpy(header, kEntryMagic, 8);
    put_u32(header + 8, kEntryLayout);
    std::string text;
    for (const std::string &line : details) text += line + '\0';
    if (text.size() > kMaxDetails) text.clear();
    put_u32(header + 12, length);
    put_u32(header + 16, static_cast<uint32_t>(text.size()));
    std::memcpy(header + kKeyOffset, key.bytes, 32);
    uint8_t sum[kDigestSize];
    put_u32(sum, entry_checksum(header, cache_value_checksum(value, length), length, text));
    struct iovec parts[] = {{header, sizeof(header)},
                            {const_cast<void *>(value), value ? length : 0},
                            {text.data(), text.size()},
                            {sum, sizeof(sum)}};
    int err = write_parts(file.fd(), parts, std::size(parts));
    if (!err) err = file.finish_unflushed().errnum();
    if (!err) err = file.commit(false).errnum();
    if (!err) return Result();
    file.discard();
    return fail(err);
}

CacheCounts ConversionCache::counts() const {
    CacheCounts c;
    for (const FileClassInfo &info : kFileClasses) {
        c.lookups[info.cls] = lookups_[info.cls].load();
        c.hits[info.cls] = hits_[info.cls].load();
    }
    return c;
}

/*------------------------------------------------------------------------*/

CacheUsage cache_usage(const std::string &dir, Result *problem) {
    CacheUsage usage;
    const CacheFolder folder = open_cache_folder(dir, CacheTrust::ours, false);
    if (problem) *problem = folder.problem;
    if (folder.fd.get() < 0) return usage;
    for (const FoundFile &f : walk_cache(folder.fd.get(), dir).files) {
        if (f.temporary) continue;
        usage.entries++;
        usage.bytes += f.bytes;
    }
    return usage;
}

CacheUsage cache_trim(const std::string &dir, uint64_t limit) {
    CacheUsage left;
    const CacheFolder folder = open_cache_folder(dir, CacheTrust::ours, false);
    if (folder.fd.get() < 0) return left;
    CacheWalk walk = walk_cache(folder.fd.get(), dir);
    const time_t now = std::time(nullptr);
    std::vector<const FoundFile *> entries;
    auto remove = [&](const FoundFile &f) {
        return unlinkat(walk.folders[f.folder].get(), f.name.c_str(), 0) == 0 || errno == ENOENT;
    };
    for (const FoundFile &f : walk.files) {
        if (f.temporary) {
            if (now - f.used.tv_sec > kStaleTemporarySeconds) remove(f);
            continue;
        }
        entries.push_back(&f);
        left.entries++;
        left.bytes += f.bytes;
    }
    /* Least recently used first; the same time in path order. */
    std::sort(entries.begin(), entries.end(), [&](const FoundFile *a, const FoundFile *b) {
        if (a->used.tv_sec != b->used.tv_sec) return a->used.tv_sec < b->used.tv_sec;
        if (a->used.tv_nsec != b->used.tv_nsec) return a->used.tv_nsec < b->used.tv_nsec;
        if (a->folder != b->folder) return walk.names[a->folder] < walk.names[b->folder];
        return a->name < b->name;
    });
    for (const FoundFile *f : entries) {
        if (left.bytes <= limit) break;
        if (remove(*f)) {
            left.entries--;
            left.bytes -= f->bytes;
        }
    }
    return left;
}

CacheUsage cache_clear(const std::string &dir, std::vector<Result> *errors) {
    CacheUsage removed;
    const CacheFolder folder = open_cache_folder(dir, CacheTrust::ours, false);
    if (folder.fd.get() < 0) {
        if (!folder.problem.ok()) errors->push_back(folder.problem);
        return removed;
    }
    auto cannot_remove = [&](const std::string &path) {
        const int err = errno;
        errors->push_back(cache_failure(
            true, path, "cannot remove " + quote_name(path) + ": " + system_error_text(err), err));
    };
    CacheWalk walk = walk_cache(folder.fd.get(), dir);
    errors->insert(errors->end(), walk.errors.begin(), walk.errors.end());
    for (const FoundFile &f : walk.files) {
        if (unlinkat(walk.folders[f.folder].get(), f.name.c_str(), 0) != 0 && errno != ENOENT) {
            cannot_remove(dir + "/" + kCacheEntriesFolder + "/" + walk.names[f.folder] + "/" +
                          f.name);
            continue;
        }
        if (!f.temporary) {
            removed.entries++;
            removed.bytes += f.bytes;
        }
    }
    if (unlinkat(folder.fd.get(), kLastBuildFile, 0) != 0 && errno != ENOENT) {
        cannot_remove(dir + "/" + kLastBuildFile);
    }
    remove_empty_entry_folders(walk, folder.fd.get());
    return removed;
}

namespace {

/* A converted class's two lines in "last-build": "png-lookups 1702" and
 * "png-hits 1699", in the order of the classes. */
std::string lookups_name(const FileClassInfo &info) {
    return std::string(info.json_name) + "-lookups";
}
std::string hits_name(const FileClassInfo &info) {
    return std::string(info.json_name) + "-hits";
}

/* Reads "NAME VALUE" at at, after any white space. */
bool read_count(const char *&at, const std::string &name, uint64_t &value) {
    while (g_ascii_isspace(*at)) at++;
    if (std::strncmp(at, name.c_str(), name.size()) != 0) return false;
    at += name.size();
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(at, &end, 10);
    if (end == at || errno == ERANGE) return false;
    value = v;
    at = end;
    return true;
}

}  // namespace

Result cache_write_last_build(const std::string &dir, const CacheCounts &counts) {
    std::string text;
    for (const FileClassInfo &info : kFileClasses) {
        if (!is_converted(info.cls)) continue;
        text += lookups_name(info) + " " + std::to_string(counts.lookups[info.cls]) + "\n";
        text += hits_name(info) + " " + std::to_string(counts.hits[info.cls]) + "\n";
    }
    const CacheFolder folder = open_cache_folder(dir, CacheTrust::trusted, true);
    if (folder.fd.get() < 0) return folder.problem;
    return replace_in_folder(folder.fd.get(), kLastBuildFile, text.data(), text.size());
}

bool cache_read_last_build(const std::string &dir, CacheCounts *counts) {
    *counts = CacheCounts();
    const std::string path = dir + "/" + kLastBuildFile;
    /* A record is a few short lines that the cache wrote: anything larger,
     * or anything but a file of its own, is not ours. */
    char *text = nullptr;
    uint32_t length = 0;
    if (!read_bounded_file(path.c_str(), 4096, &text, &length, LinkRule::refuse).ok()) {
        return false;
    }
    CacheCounts read;
    const char *at = text;
    bool ok = true;
    for (const FileClassInfo &info : kFileClasses) {
        if (!is_converted(info.cls)) continue;
        ok = ok && read_count(at, lookups_name(info), read.lookups[info.cls]) &&
             read_count(at, hits_name(info), read.hits[info.cls]);
    }
    std::free(text);
    if (!ok) return false;
    *counts = read;
    return true;
}

}  // namespace ostevin

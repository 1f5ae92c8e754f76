/*
 * The conversion cache: keys, entries that check out or are caught
 * damaged, folders that cannot be written, trimming, clearing.
 */
#include "conversion-cache.h"

#include "atomic-file.h"

#include "build-command.h"
#include "build-runs.h"
#include "build-summary.h"
#include "test-support.h"
#include "texture-gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// Fixed version texts in place of those of the linked libraries, so that the keys in tests that
// use it stay the same from one machine to the next. The format field keeps the default that
// CacheVersions gives it.
CacheVersions test_versions() {
    CacheVersions v;
    v.libpng = "1.6.39";
    v.libvorbis = "Xiph.Org libVorbis 1.3.7";
    v.lame = "3.100";
    return v;
}

/* Looks a key up; the value as a string, or why it missed. */
struct Found {
    CacheLookup result;
    std::string value;
    std::vector<std::string> details;
    std::string problem;
};

Found find(ConversionCache &cache, const CacheKey &key, FileClass cls = FileClass::png) {
    void *value = nullptr;
    uint32_t length = 0;
    Found f;
    f.result = cache.lookup(cls, key, &value, &length, &f.details, &f.problem);
    if (value) f.value.assign(static_cast<const char *>(value), length);
    std::free(value);
    return f;
}

// Mirrors the cache's layout on disk: below "entries", a folder named by the first two hex digits
// of the key, and in it a file named by all 64. A key that starts with "a3" lies at entries/a3/a3
// and so on. A change of the layout must be made here too, or the tests damage and inspect the
// wrong files.
fs::path entry_file(const ConversionCache &cache, const CacheKey &key) {
    const std::string hex = key.hex();
    return fs::path(cache.dir()) / "entries" / hex.substr(0, 2) / hex;
}

/* A tmpfs of the given size, mounted for the test's life.  Needs root. */
class SmallTmpfs {
  public:
    // Tries the mount only as root, since the && stops before the command otherwise. Failure is
    // not reported here: the caller must ask mounted() and skip its check. Declare the object
    // after the TempDir that holds its folder, so that it is destroyed, and the folder unmounted,
    // before that TempDir goes.
    SmallTmpfs(const fs::path &at, const std::string &options) : at_(at) {
        fs::create_directories(at);
        mounted_ = geteuid() == 0 &&
                   run_command("mount -t tmpfs -o " + options + " tmpfs " + shell_quote(at)) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) run_command("umount " + shell_quote(at_));
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

/* A read-only bind mount of a folder over itself for the test's life (or
 * until undone).  Needs root.  Whatever holds a descriptor in the folder
 * must be gone before the end; a busy mount is still detached. */
class ReadOnlyBind {
  public:
    explicit ReadOnlyBind(const fs::path &at) : at_(at) {
        if (geteuid() != 0) return;
        mounted_ = run_command("mount --bind " + shell_quote(at) + " " + shell_quote(at)) == 0;
        if (mounted_ && run_command("mount -o remount,bind,ro " + shell_quote(at)) != 0) undo();
    }
    ~ReadOnlyBind() { undo(); }
    ReadOnlyBind(const ReadOnlyBind &) = delete;
    ReadOnlyBind &operator=(const ReadOnlyBind &) = delete;
    bool ready() const { return mounted_; }
    void undo() {
        if (!mounted_) return;
        if (run_command("umount " + shell_quote(at_)) != 0)
            run_command("umount -l " + shell_quote(at_));
        mounted_ = false;
    }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// Sets the access and the modification time alike, so it does not matter which of the two the
// trimming reads. The ASSERT returns from this helper only, not from the test that called it, and
// it needs the helper to return void.
void set_used_time(const fs::path &file, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

}  // namespace

TEST(CacheKey, EveryPartOfTheKeyCounts) {
    const CacheVersions base = test_versions();
    const std::string input = "input bytes";
    const CacheKey key = cache_key(base, FileClass::png, false, input.data(), input.size());
    EXPECT_EQ(key, cache_key(base, FileClass::png, false, input.data(), input.size()))
        << "not a pure function";
    EXPECT_EQ(key.hex().size(), 64u);

    struct Case {
        const char *what;
        CacheKey key;
    };
    CacheVersions format = base, png = base, vorbis = base, lame = base;
    format.format++;
    png.libpng = "1.6.40";
    vorbis.libvorbis = "Xiph.Org libVorbis 1.3.8";
    lame.lame = "3.101";
    /* Moving a byte from one text to the next must change the key too. */
    CacheVersions shifted = base;
    shifted.libpng = base.libpng + "X";
    shifted.libvorbis = base.libvorbis.substr(1);
    const std::string changed = "input byteS";
    const Case cases[] = {
        {"class", cache_key(base, FileClass::ogg, false, input.data(), input.size())},
        {"special-file rule", cache_key(base, FileClass::png, true, input.data(), input.size())},
        {"format version", cache_key(format, FileClass::png, false, input.data(), input.size())},
        {"libpng version", cache_key(png, FileClass::png, false, input.data(), input.size())},
        {"libvorbis version", cache_key(vorbis, FileClass::png, false, input.data(), input.size())},
        {"LAME version", cache_key(lame, FileClass::png, false, input.data(), input.size())},
        {"version texts' borders",
         cache_key(shifted, FileClass::png, false, input.data(), input.size())},
        {"one input byte", cache_key(base, FileClass::png, false, changed.data(), changed.size())},
        {"input length", cache_key(base, FileClass::png, false, input.data(), input.size() - 1)},
    };
    for (const Case &c : cases) EXPECT_NE(c.key, key) << c.what;

    /* The keys of caches written by earlier builds: they must still hit. */
    EXPECT_EQ(key.hex(), "f166eec3415933c0de22692a07fbe7c59b7d420e0227658e1ad1f54ac261b0cf");
    EXPECT_EQ(cases[0].key.hex(),
              "0393bfbaf342eb112684e04664ff222a4348770705ed5476debf985fd26a91fe");
    EXPECT_EQ(cases[1].key.hex(),
              "2ceadb32cd58ccf3e33bfc89f02d6ed6119ab1342649e621954be058b13b34f3");

    const CacheVersions runtime = cache_runtime_versions();
    EXPECT_FALSE(runtime.libpng.empty());
    EXPECT_FALSE(runtime.libvorbis.empty());
    EXPECT_FALSE(runtime.lame.empty());
    EXPECT_EQ(runtime.format, kCacheFormatVersion);
}

/* The key as earlier builds made it, with GLib's SHA-256 over the same
 * fields: the keys of their caches must still hit. */
static CacheKey reference_key(const CacheVersions &v, FileClass cls, bool special,
                              const std::string &input) {
    GChecksum *c = g_checksum_new(G_CHECKSUM_SHA256);
    auto u32 = [&](uint32_t x) {
        const uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
        g_checksum_update(c, b, 4);
    };
    auto u64 = [&](uint64_t x) { u32(uint32_t(x)), u32(uint32_t(x >> 32)); };
    auto text = [&](const std::string &t) {
        u64(t.size());
        g_checksum_update(c, reinterpret_cast<const guchar *>(t.data()), gssize(t.size()));
    };
    static const char kDomain[] = "ostevin-psp conversion";
    g_checksum_update(c, reinterpret_cast<const guchar *>(kDomain), sizeof(kDomain));
    u32(v.format), u32(static_cast<uint32_t>(cls)), u32(special ? 1 : 0);
    text(v.libpng), text(v.libvorbis), text(v.lame), text(input);
    CacheKey key;
    gsize n = sizeof(key.bytes);
    g_checksum_get_digest(c, key.bytes, &n);
    g_checksum_free(c);
    return key;
}

TEST(CacheKey, TakenPieceByPieceAndAsEarlierBuildsTookIt) {
    const CacheVersions v = test_versions();
    /* Past SHA-256's block edges and many of them. */
    std::string input(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < input.size(); i++) input[i] = char((i * 2654435761u) >> 13);
    const CacheKey whole = cache_key(v, FileClass::ogg, true, input.data(), input.size());
    EXPECT_EQ(whole, reference_key(v, FileClass::ogg, true, input));
    EXPECT_EQ(cache_key(v, FileClass::png, false, "", 0),
              reference_key(v, FileClass::png, false, ""));

    struct Split {
        const char *what;
        std::vector<size_t> pieces; /* the last takes the rest */
    };
    const Split splits[] = {
        {"whole", {}},
        {"an empty piece first", {0}},
        {"one byte, then the rest", {1}},
        {"a block less one byte", {63}},
        {"pieces as the reads take them", {65536, 65536, 1 << 20, 0, 7}},
    };
    for (const Split &s : splits) {
        CacheKeyHasher hasher(v, FileClass::ogg, true, input.size());
        size_t at = 0;
        for (const size_t n : s.pieces) hasher.add(input.data() + at, n), at += n;
        hasher.add(input.data() + at, input.size() - at);
        CacheKey key;
        ASSERT_TRUE(hasher.finish(&key)) << s.what;
        EXPECT_EQ(key, whole) << s.what;
    }
    /* Fewer or more bytes than declared give no key. */
    for (const size_t given : {input.size() - 1, input.size() + 1}) {
        CacheKeyHasher hasher(v, FileClass::ogg, true, input.size());
        hasher.add(input.data(), std::min(given, input.size()));
        if (given > input.size()) hasher.add("x", 1);
        CacheKey key;
        EXPECT_FALSE(hasher.finish(&key)) << given;
    }
}

TEST(CacheStore, StoredValueComesBackAndCounts) {
    TempDir dir;
    ConversionCache cache((dir / "cache").string(), kDefaultCacheLimit, test_versions());
    const std::string value(100000, 'v');
    const CacheKey png = cache.key(FileClass::png, false, "a", 1);
    const CacheKey ogg = cache.key(FileClass::ogg, false, "a", 1);
    const CacheKey empty = cache.key(FileClass::png, false, "e", 1);

    EXPECT_EQ(find(cache, png).result, CacheLookup::miss);
    const std::vector<std::string> details = {"libpng warning: odd\n", "", "second line\n"};
    ASSERT_TRUE(succeeded(cache.store_result(png, value.data(), value.size(), details)));
    ASSERT_TRUE(succeeded(cache.store_result(empty, "", 0)));
    const Found hit = find(cache, png);
    EXPECT_EQ(hit.result, CacheLookup::hit);
    EXPECT_TRUE(hit.value == value);
    EXPECT_EQ(hit.details, details);
    EXPECT_EQ(find(cache, empty).result, CacheLookup::hit);
    EXPECT_EQ(find(cache, ogg, FileClass::ogg).result, CacheLookup::miss)
        << "an Ogg key is not a PNG key";

    const CacheCounts counts = cache.counts();
    EXPECT_EQ(counts.lookups[FileClass::png], 3u);
    EXPECT_EQ(counts.hits[FileClass::png], 2u);
    EXPECT_EQ(counts.lookups[FileClass::ogg], 1u);
    EXPECT_EQ(counts.hits[FileClass::ogg], 0u);
    EXPECT_TRUE(succeeded(cache.store_failure())) << "no failure to store";
    EXPECT_TRUE(fs::exists(dir / "cache" / "CACHEDIR.TAG"));

    const CacheUsage usage = cache_usage(cache.dir());
    EXPECT_EQ(usage.entries, 2u);
    EXPECT_EQ(usage.bytes,
              fs::file_size(entry_file(cache, png)) + fs::file_size(entry_file(cache, empty)));

    /* No temporary file is left beside the entries. */
    for (const auto &e : fs::recursive_directory_iterator(dir / "cache" / "entries")) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

TEST(CacheStore, DamagedEntriesAreCaughtAndReplaced) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    const std::string value = "converted bytes of the texture file";
    const CacheKey key = cache.key(FileClass::png, false, "in", 2);
    const CacheKey other = cache.key(FileClass::png, false, "other", 5);
    ASSERT_TRUE(succeeded(cache.store_result(key, value.data(), value.size())));
    ASSERT_TRUE(succeeded(cache.store_result(other, "another value", 13)));
    const std::string good = read_file(entry_file(cache, key));
    const std::string other_entry = read_file(entry_file(cache, other));

    auto flipped = [&](size_t at) {
        std::string s = good;
        s[at] ^= 0x01;
        return s;
    };
    struct Case {
        const char *what;
        std::string bytes;
        const char *problem;
    };
    const Case cases[] = {
        {"empty", "", "truncated"},
        {"truncated in the header", good.substr(0, 20), "truncated"},
        {"truncated in the value", good.substr(0, 60), "truncated"},
        {"last byte missing", good.substr(0, good.size() - 1), "truncated"},
        {"one more byte", good + "x", "truncated"},
        {"a value byte flipped", flipped(54), "checksum mismatch"},
        {"a checksum byte flipped", flipped(good.size() - 3), "checksum mismatch"},
        {"a length byte flipped", flipped(12), "truncated"},
        {"a key byte flipped", flipped(30), "holds another key"},
        {"a detail length byte flipped", flipped(16), "truncated"},
        {"another key's entry", other_entry, "holds another key"},
        {"a foreign file", std::string(200, 'z'), "not a cache entry"},
        {"another layout",
         [&] {
             std::string s = good;
             s[8] = 9;
             return s;
         }(),
         "written in another layout"},
    };
    for (const Case &c : cases) {
        write_file(entry_file(cache, key), c.bytes);
        const Found f = find(cache, key);
        EXPECT_EQ(f.result, CacheLookup::damaged) << c.what;
        EXPECT_EQ(f.problem, c.problem) << c.what;
        ASSERT_TRUE(succeeded(cache.store_result(key, value.data(), value.size()))) << c.what;
        const Found again = find(cache, key);
        EXPECT_EQ(again.result, CacheLookup::hit) << c.what << ": not replaced";
        EXPECT_EQ(again.value, value) << c.what;
    }

    /* A folder under an entry's name is no entry; storing over it fails. */
    fs::remove(entry_file(cache, key));
    fs::create_directory(entry_file(cache, key));
    EXPECT_EQ(find(cache, key).result, CacheLookup::damaged);

    /* Nor is a pipe, which is not waited on, and which storing replaces. */
    fs::remove(entry_file(cache, key));
    ASSERT_EQ(mkfifo(entry_file(cache, key).c_str(), 0600), 0);
    const Found pipe = find(cache, key);
    EXPECT_EQ(pipe.result, CacheLookup::damaged);
    EXPECT_EQ(pipe.problem, "not a file");
    ASSERT_TRUE(succeeded(cache.store_result(key, value.data(), value.size())));
    EXPECT_EQ(find(cache, key).result, CacheLookup::hit);
}

TEST(CacheStore, UnwritableFolderStopsStoringOnceWithAReason) {
    TempDir dir;
    /* A file where the folder should be: nobody can write there, root
     * included. */
    write_file(dir / "file", "x");
    ConversionCache blocked((dir / "file" / "cache").string(), kDefaultCacheLimit, test_versions());
    const CacheKey key = blocked.key(FileClass::png, false, "a", 1);
    const Result first = blocked.store_result(key, "v", 1);
    EXPECT_FALSE(first.ok());
    EXPECT_NE(first.message().find("Not a directory"), std::string::npos) << first.message();
    const Result second = blocked.store_result(blocked.key(FileClass::png, false, "b", 1), "v", 1);
    EXPECT_EQ(second.message(), first.message()) << "the first reason is the one kept";
    EXPECT_EQ(blocked.store_failure().message(), first.message());
    EXPECT_EQ(find(blocked, key).result, CacheLookup::miss);
}

TEST(CacheStore, ReadOnlyFolderIsStillRead) {
    TempDir dir;
    const fs::path folder = dir / "cache";
    const CacheKey kept = [&] {
        ConversionCache writer(folder.string(), kDefaultCacheLimit, test_versions());
        const CacheKey key = writer.key(FileClass::png, false, "kept", 4);
        EXPECT_TRUE(succeeded(writer.store_result(key, "kept value", 10)));
        return key;
    }();

    /* Read-only for everyone: a read-only mount over it as root, the
     * permission bits otherwise. */
    ReadOnlyBind ro(folder);
    if (geteuid() == 0) {
        if (!ro.ready())
            GTEST_SKIP() << "a read-only bind mount could not be made (needs root and mount)";
    } else {
        fs::permissions(folder / "entries", fs::perms::owner_read | fs::perms::owner_exec);
        for (const auto &e : fs::directory_iterator(folder / "entries"))
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    ConversionCache cache(folder.string(), kDefaultCacheLimit, test_versions());
    const Found f = find(cache, kept);
    EXPECT_EQ(f.result, CacheLookup::hit);
    EXPECT_EQ(f.value, "kept value");
    const Result refused = cache.store_result(cache.key(FileClass::png, false, "new", 3), "v", 1);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.message(), "");
    EXPECT_FALSE(cache.store_result(kept, "kept value", 10).ok());

    if (geteuid() != 0) {
        for (const auto &e : fs::directory_iterator(folder / "entries"))
            fs::permissions(e.path(), fs::perms::owner_all);
        fs::permissions(folder / "entries", fs::perms::owner_all);
    }
}

TEST(CacheStore, FullFolderStopsStoringAndLeavesNoHalfEntry) {
    TempDir dir;
    const fs::path folder = dir / "small";
    SmallTmpfs tmpfs(folder, "size=64k,mode=0700");
    if (!tmpfs.mounted()) GTEST_SKIP() << "a small tmpfs could not be mounted (needs root)";
    ConversionCache cache(folder.string(), kDefaultCacheLimit, test_versions());
    const CacheKey small = cache.key(FileClass::png, false, "s", 1);
    ASSERT_TRUE(succeeded(cache.store_result(small, "small", 5)));
    const std::string big(256 * 1024, 'b');
    const CacheKey large = cache.key(FileClass::png, false, "l", 1);
    const Result full = cache.store_result(large, big.data(), big.size());
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.errnum(), ENOSPC);
    EXPECT_NE(full.message().find("No space left"), std::string::npos) << full.message();
    EXPECT_EQ(find(cache, large).result, CacheLookup::miss);
    EXPECT_EQ(find(cache, small).result, CacheLookup::hit);
    const CacheUsage usage = cache_usage(folder.string());
    EXPECT_EQ(usage.entries, 1u);
    for (const auto &e : fs::recursive_directory_iterator(folder / "entries")) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
    }
}

TEST(CacheStore, StoringGoesOnAfterAnotherProcessClearsTheFolder) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    /* A key, another in its entry folder, and one in another folder. */
    auto key_of = [&](int i) {
        const std::string in = "input " + std::to_string(i);
        return cache.key(FileClass::png, false, in.data(), in.size());
    };
    std::vector<CacheKey> keys = {key_of(0)};
    std::optional<CacheKey> same, other;
    for (int i = 1; !same || !other; i++) {
        const CacheKey k = key_of(i);
        std::optional<CacheKey> &slot = k.bytes[0] == keys[0].bytes[0] ? same : other;
        if (!slot) slot = k;
    }
    keys.push_back(*same);
    keys.push_back(*other);
    ASSERT_TRUE(succeeded(cache.store_result(keys[0], "first", 5)));
    EXPECT_EQ(find(cache, keys[2]).result, CacheLookup::miss);
    /* Another process (cache clear) removes the entries and their folders
     * while this cache has them open. */
    std::vector<Result> errors;
    EXPECT_EQ(cache_clear(cache.dir(), &errors).entries, 1u);
    EXPECT_TRUE(errors.empty());
    ASSERT_FALSE(fs::exists(fs::path(cache.dir()) / "entries"));
    EXPECT_EQ(find(cache, keys[0]).result, CacheLookup::miss);
    /* A folder not opened yet, then the one opened before the clear. */
    EXPECT_TRUE(succeeded(cache.store_result(keys[2], "third", 5)));
    EXPECT_TRUE(succeeded(cache.store_result(keys[1], "second", 6)));
    EXPECT_TRUE(succeeded(cache.store_failure()));
    EXPECT_EQ(find(cache, keys[1]).value, "second");
    EXPECT_EQ(find(cache, keys[2]).value, "third");
    EXPECT_EQ(cache_usage(cache.dir()).entries, 2u);
}

TEST(CacheStore, ThreadsStoringAndReadingOneKey) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    const std::string value(300000, 'q');
    const CacheKey key = cache.key(FileClass::ogg, false, "same", 4);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                if (!cache.store_result(key, value.data(), value.size()).ok()) wrong++;
                const Found f = find(cache, key, FileClass::ogg);
                if (f.result != CacheLookup::hit || f.value != value) wrong++;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache_usage(cache.dir()).entries, 1u);
}

/* An entry laid out byte by byte as earlier builds wrote it: magic,
 * layout 2, value and detail lengths, key, value, detail lines (each ended
 * by a zero byte), and the CRC-32 of all of them. */
static std::string entry_as_written_before(const CacheKey &key, const std::string &value,
                                           const std::string &details) {
    auto u32 = [](uint32_t x) {
        return std::string{char(x), char(x >> 8), char(x >> 16), char(x >> 24)};
    };
    std::string e = "OSTVCACH" + u32(2) + u32(uint32_t(value.size())) +
                    u32(uint32_t(details.size())) +
                    std::string(reinterpret_cast<const char *>(key.bytes), 32) + value + details;
    return e + u32(cache_value_checksum(e.data(), e.size()));
}

TEST(CacheStore, EntriesOfEarlierBuildsHitAndStoresWriteTheSameBytes) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    struct Case {
        const char *what;
        std::string value;
        std::vector<std::string> details;
    };
    const Case cases[] = {
        {"with detail lines", std::string(70000, 't'), {"one line\n", "two\n"}},
        {"without", "mp3 bytes", {}},
        {"empty", "", {"only a line\n"}},
    };
    for (const Case &c : cases) {
        const CacheKey key = cache.key(FileClass::png, false, c.what, std::strlen(c.what));
        std::string text;
        for (const std::string &line : c.details) text += line + '\0';
        const std::string before = entry_as_written_before(key, c.value, text);
        ASSERT_TRUE(
            succeeded(cache.store_result(key, c.value.data(), uint32_t(c.value.size()), c.details)))
            << c.what;
        EXPECT_TRUE(read_file(entry_file(cache, key)) == before) << c.what << ": another layout";
        write_file(entry_file(cache, key), before);
        fs::permissions(entry_file(cache, key), fs::perms::owner_read | fs::perms::owner_write);
        const Found f = find(cache, key);
        EXPECT_EQ(f.result, CacheLookup::hit) << c.what << ": " << f.problem;
        EXPECT_TRUE(f.value == c.value) << c.what;
        EXPECT_EQ(f.details, c.details) << c.what;
    }
}

TEST(CacheTrim, LeastRecentlyUsedGoFirstAndStaleTemporariesGo) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    const std::string value(1000, 'x');
    std::vector<CacheKey> keys;
    for (int i = 0; i < 5; i++) {
        const std::string in = "input " + std::to_string(i);
        keys.push_back(cache.key(FileClass::png, false, in.data(), in.size()));
        ASSERT_TRUE(succeeded(cache.store_result(keys.back(), value.data(), value.size())));
        set_used_time(entry_file(cache, keys.back()), 1000000 + i * 10);
    }
    const uint64_t entry_size = fs::file_size(entry_file(cache, keys[0]));
    /* Using the oldest makes it the newest. */
    ASSERT_EQ(find(cache, keys[0]).result, CacheLookup::hit);

    const fs::path sub = entry_file(cache, keys[0]).parent_path();
    const fs::path stale = sub / (".ostevin-tmp-AAAAAA-" + keys[0].hex());
    const fs::path fresh = sub / (".ostevin-tmp-BBBBBB-" + keys[0].hex());
    write_file(stale, "half");
    write_file(fresh, "half");
    set_used_time(stale, std::time(nullptr) - 7200);
    const fs::path stranger = dir / "entries" / "notes.txt";
    write_file(stranger, "not ours");

    const CacheUsage left = cache_trim(cache.dir(), 3 * entry_size);
    EXPECT_EQ(left.entries, 3u);
    EXPECT_LE(left.bytes, 3 * entry_size);
    EXPECT_TRUE(fs::exists(entry_file(cache, keys[0]))) << "the one used last is kept";
    EXPECT_FALSE(fs::exists(entry_file(cache, keys[1])));
    EXPECT_FALSE(fs::exists(entry_file(cache, keys[2])));
    EXPECT_TRUE(fs::exists(entry_file(cache, keys[3])));
    EXPECT_TRUE(fs::exists(entry_file(cache, keys[4])));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh)) << "another build may be writing it";
    EXPECT_TRUE(fs::exists(stranger));

    EXPECT_EQ(cache_trim(cache.dir(), 0).entries, 0u);
    EXPECT_EQ(cache_usage(cache.dir()).bytes, 0u);
}

TEST(CacheClear, RemovesOnlyWhatIsOurs) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    for (int i = 0; i < 3; i++) {
        const std::string in = std::to_string(i);
        ASSERT_TRUE(succeeded(
            cache.store_result(cache.key(FileClass::ogg, false, in.data(), in.size()), "mp3", 3)));
    }
    ASSERT_TRUE(succeeded(cache_write_last_build(cache.dir(), cache.counts())));
    /* What the user put into the cache folder since is theirs. */
    write_file(dir / "notes.txt", "mine");
    write_file(dir / "entries" / "mine.txt", "mine too");

    std::vector<Result> errors;
    const CacheUsage removed = cache_clear(cache.dir(), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front().message();
    EXPECT_EQ(removed.entries, 3u);
    EXPECT_EQ(cache_usage(cache.dir()).entries, 0u);
    CacheCounts counts;
    EXPECT_FALSE(cache_read_last_build(cache.dir(), &counts));
    EXPECT_EQ(read_file(dir / "notes.txt"), "mine");
    EXPECT_EQ(read_file(dir / "entries" / "mine.txt"), "mine too");
    EXPECT_EQ(cache_clear((dir / "absent").string(), &errors).entries, 0u);
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(fs::exists(dir / "absent")) << "clearing made a folder";
}

TEST(CacheLastBuild, RecordComesBack) {
    TempDir dir;
    CacheCounts written;
    written.lookups[FileClass::png] = 1702;
    written.hits[FileClass::png] = 1699;
    written.lookups[FileClass::ogg] = 5000000000ull;
    written.hits[FileClass::ogg] = 7;
    ASSERT_TRUE(succeeded(cache_write_last_build((dir / "new").string(), written)));
    /* The record's text is what earlier versions wrote and read. */
    EXPECT_EQ(read_file(dir / "new" / "last-build"),
              "png-lookups 1702\npng-hits 1699\nogg-lookups 5000000000\nogg-hits 7\n");
    CacheCounts read;
    ASSERT_TRUE(cache_read_last_build((dir / "new").string(), &read));
    for (FileClass cls : {FileClass::png, FileClass::ogg}) {
        EXPECT_EQ(read.lookups[cls], written.lookups[cls]);
        EXPECT_EQ(read.hits[cls], written.hits[cls]);
    }
    write_file(dir / "bad" / "last-build", "png-lookups x\n");
    EXPECT_FALSE(cache_read_last_build((dir / "bad").string(), &read));
    write_file(dir / "big" / "last-build", std::string(10000, '1'));
    EXPECT_FALSE(cache_read_last_build((dir / "big").string(), &read));
}

/*------------------------------------------------------------------------*/
/* Builds that use the cache. */

namespace {

/* The small sample data (seed 1), the same paths drawn from seed 2 for
 * changed files, and a build of it without a cache to compare against. */
class CacheBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        std::string out;
        ASSERT_EQ(run_command(
                      cli_path() + " sample-data " + shell_quote(pcdata()) + " --size small", &out),
                  0)
            << out;
        ASSERT_EQ(run_command(cli_path() + " sample-data " + shell_quote(*dir / "other") +
                                  " --size small --seed 2",
                              &out),
                  0)
            << out;
        for (const auto &[path, bytes] : read_tree(pcdata())) {
            const bool png = path.ends_with(".png") && path != "gfx/title/logo.png";
            if (png && changed_png.empty()) changed_png = path;
            if (path.ends_with(".ogg") && changed_ogg.empty()) changed_ogg = path;
        }
        ASSERT_FALSE(changed_png.empty());
        ASSERT_FALSE(changed_ogg.empty());
        ScriptedFrontend ui;
        reference = new BuildReport(build(pcdata(), *dir / "ref", nullptr, 3));
    }
    static void TearDownTestSuite() {
        delete reference;
        delete dir;
    }
    static fs::path pcdata() { return *dir / "pc"; }

    /* A generate build of pc into out/psp and out/game. */
    static BuildReport build(const fs::path &pc, const fs::path &out, ConversionCache *cache,
                             unsigned jobs) {
        BuildReport report = generate_build({.pcdata = pc,
                                             .pspout = out / "psp",
                                             .gameout = out / "game",
                                             .jobs = jobs,
                                             .cache = cache});
        EXPECT_TRUE(succeeded(report.result));
        return report;
    }

    /* The PSP data folder and the game folder are those of the reference. */
    static void expect_as_reference(const fs::path &out, const fs::path &ref = *dir / "ref") {
        EXPECT_EQ(tree_differences(out / "psp", ref / "psp"), "");
        EXPECT_EQ(tree_differences(out / "game", ref / "game"), "");
    }

    /* The sample with one PNG and one Ogg file changed. */
    static fs::path changed_copy(const fs::path &where) {
        fs::copy(pcdata(), where, fs::copy_options::recursive);
        fs::copy_file(*dir / "other" / changed_png, where / changed_png,
                      fs::copy_options::overwrite_existing);
        fs::copy_file(*dir / "other" / changed_ogg, where / changed_ogg,
                      fs::copy_options::overwrite_existing);
        return where;
    }

    // Counts the messages that start with "Conversion cache". Other messages of a build are left
    // out, so a test can ask for an exact number.
    static int warnings(const ScriptedFrontend &ui) {
        return int(
            std::count_if(ui.diagnostics.begin(), ui.diagnostics.end(),
                          [](const std::string &d) { return d.starts_with("Conversion cache"); }));
    }

    static TempDir *dir;
    static BuildReport *reference;
    static std::string changed_png, changed_ogg;
};

TempDir *CacheBuild::dir = nullptr;
BuildReport *CacheBuild::reference = nullptr;
std::string CacheBuild::changed_png, CacheBuild::changed_ogg;

}  // namespace

TEST_F(CacheBuild, RebuildTakesEveryConversionFromTheCacheOnAnyThreadCount) {
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        TempDir work;
        ConversionCache cache((work / "cache").string());
        ScriptedFrontend ui;
        const BuildReport first = build(pcdata(), work / "first", &cache, jobs);
        EXPECT_EQ(
            first.classes[FileClass::png].from_cache + first.classes[FileClass::ogg].from_cache,
            0u);
        expect_as_reference(work / "first");
        /* Each file is looked up once, whatever the number of jobs. */
        CacheCounts cold;
        ASSERT_TRUE(cache_read_last_build(cache.dir(), &cold));
        EXPECT_EQ(cold.lookups[FileClass::png], first.classes[FileClass::png].files);
        EXPECT_EQ(cold.lookups[FileClass::ogg], first.classes[FileClass::ogg].files);

        ConversionCache again((work / "cache").string());
        ScriptedFrontend ui2;
        const BuildReport second = build(pcdata(), work / "second", &again, jobs);
        EXPECT_GT(second.classes[FileClass::png].files, 0u);
        EXPECT_GT(second.classes[FileClass::ogg].files, 0u);
        EXPECT_EQ(second.classes[FileClass::png].from_cache, second.classes[FileClass::png].files)
            << "a PNG image was converted again";
        EXPECT_EQ(second.classes[FileClass::ogg].from_cache, second.classes[FileClass::ogg].files)
            << "an Ogg file was converted again";
        EXPECT_EQ(second.classes[FileClass::other].files,
                  reference->classes[FileClass::other].files);
        EXPECT_EQ(warnings(ui2), 0);
        expect_as_reference(work / "second");

        /* The bar still climbs by every file's full weight. */
        for (size_t i = 1; i < ui2.progress.size(); i++)
            EXPECT_GE(ui2.progress[i], ui2.progress[i - 1]) << i;
        EXPECT_DOUBLE_EQ(ui2.progress.back(), ui.progress.back());

        CacheCounts last;
        ASSERT_TRUE(cache_read_last_build(cache.dir(), &last));
        EXPECT_EQ(last.hits[FileClass::png], second.classes[FileClass::png].files);
        EXPECT_EQ(last.lookups[FileClass::ogg], second.classes[FileClass::ogg].files);
    }
}

TEST_F(CacheBuild, ChangedFilesAloneAreConvertedAgain) {
    TempDir work;
    ConversionCache cache((work / "cache").string());
    ScriptedFrontend ui;
    build(pcdata(), work / "first", &cache, 3);
    const fs::path changed = changed_copy(work / "changed");
    const BuildReport stats = build(changed, work / "second", &cache, 3);
    EXPECT_EQ(stats.classes[FileClass::png].from_cache, stats.classes[FileClass::png].files - 1);
    EXPECT_EQ(stats.classes[FileClass::ogg].from_cache, stats.classes[FileClass::ogg].files - 1);
    build(changed, work / "fresh", nullptr, 1);
    expect_as_reference(work / "second", work / "fresh");
    EXPECT_NE(tree_differences(work / "second" / "psp", work / "first" / "psp"), "");
}

TEST_F(CacheBuild, AnotherFormatVersionOrLibraryVersionReusesNothing) {
    TempDir work;
    {
        ConversionCache cache((work / "cache").string());
        ScriptedFrontend ui;
        build(pcdata(), work / "first", &cache, 3);
    }
    CacheVersions format = cache_runtime_versions(), png = format, lame = format;
    format.format++;
    png.libpng += "-other";
    lame.lame += "-other";
    for (const CacheVersions &v : {format, png, lame}) {
        ConversionCache cache((work / "cache").string(), kDefaultCacheLimit, v);
        ScriptedFrontend ui;
        const BuildReport stats = build(pcdata(), work / "again", &cache, 3);
        EXPECT_EQ(stats.classes[FileClass::png].from_cache, 0u);
        EXPECT_EQ(stats.classes[FileClass::ogg].from_cache, 0u);
        expect_as_reference(work / "again");
        fs::remove_all(work / "again");
    }
}

TEST_F(CacheBuild, DamagedEntriesAreConvertedAgainAndReplaced) {
    TempDir work;
    const fs::path folder = work / "cache";
    {
        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        build(pcdata(), work / "first", &cache, 3);
    }
    std::vector<fs::path> entries;
    for (const auto &e : fs::recursive_directory_iterator(folder / "entries")) {
        if (e.is_regular_file()) entries.push_back(e.path());
    }
    std::sort(entries.begin(), entries.end());
    ASSERT_GE(entries.size(), 3u);
    const std::string good[3] = {read_file(entries[0]), read_file(entries[1]),
                                 read_file(entries[2])};

    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        write_file(entries[0], good[0].substr(0, good[0].size() / 2));
        std::string flipped = good[1];
        flipped[flipped.size() / 2] ^= 0x10;
        write_file(entries[1], flipped);
        write_file(entries[2], "a file of someone else's");

        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        const BuildReport stats = build(pcdata(), work / "again", &cache, jobs);
        EXPECT_EQ(stats.classes[FileClass::png].files + stats.classes[FileClass::ogg].files -
                      stats.classes[FileClass::png].from_cache -
                      stats.classes[FileClass::ogg].from_cache,
                  3u);
        EXPECT_EQ(warnings(ui), 3);
        for (const std::string &d : ui.diagnostics) {
            if (d.starts_with("Conversion cache")) {
                EXPECT_NE(d.find("is damaged"), d.npos) << d;
            }
        }
        expect_as_reference(work / "again");
        fs::remove_all(work / "again");
        for (int i = 0; i < 3; i++) EXPECT_EQ(read_file(entries[i]), good[i]) << "not replaced";
    }
}

TEST_F(CacheBuild, UnwritableCacheFolderGivesOneWarningAndTheRightOutput) {
    TempDir work;
    const fs::path ro = work / "ro";
    const fs::path full = work / "full";
    fs::create_directories(ro);
    struct Case {
        const char *what;
        fs::path folder;
        bool ready;
        const char *skip;
    };
    write_file(work / "file", "x");
    std::vector<Case> cases = {{"a file on the way", work / "file" / "cache", true, ""}};
    /* As root only a read-only mount keeps a build from writing. */
    ReadOnlyBind ro_mount(ro);
    if (geteuid() == 0) {
        cases.push_back({"read-only", ro, ro_mount.ready(), "a read-only bind mount (needs root)"});
    } else {
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"read-only", ro, true, ""});
    }
    SmallTmpfs tmpfs(full, "size=256k,mode=0700");
    cases.push_back({"full", full, tmpfs.mounted(), "a small tmpfs (needs root)"});

    std::string skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.ready) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + c.skip;
            continue;
        }
        ConversionCache cache(c.folder.string());
        ScriptedFrontend ui;
        build(pcdata(), work / "out", &cache, 3);
        EXPECT_EQ(warnings(ui), 1);
        EXPECT_TRUE(ui.errors.empty());
        EXPECT_TRUE(ui.retry_lines.empty());
        /* Said when the folder is opened, or when storing fails. */
        if (!ui.diagnostics.empty()) {
            const std::string &last = ui.diagnostics.back();
            EXPECT_TRUE(last.find("went on without keeping its conversions") != last.npos ||
                        last.find("goes on without it") != last.npos)
                << last;
        }
        expect_as_reference(work / "out");
        fs::remove_all(work / "out");
    }
    if (geteuid() != 0) fs::permissions(ro, fs::perms::owner_all);
    if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

TEST_F(CacheBuild, SizeLimitHoldsAfterTheBuild) {
    TempDir work;
    const uint64_t limit = 100 * 1024;
    ConversionCache cache((work / "cache").string(), limit);
    ScriptedFrontend ui;
    const BuildReport stats = build(pcdata(), work / "out", &cache, 3);
    ASSERT_GT(stats.classes[FileClass::png].bytes_out + stats.classes[FileClass::ogg].bytes_out,
              limit)
        << "the sample is too small";
    const CacheUsage usage = cache_usage(cache.dir());
    EXPECT_LE(usage.bytes, limit);
    expect_as_reference(work / "out");
}

TEST_F(CacheBuild, TwoProcessesAtOnceShareOneCacheFolder) {
    TempDir work;
    const std::string cache = shell_quote(work / "cache");
    auto command = [&](const std::string &name) {
        return cli_path() + " generate " + shell_quote(pcdata()) + " " +
               shell_quote(work / name / "psp") + " " + shell_quote(work / name / "game") +
               " --yes --jobs 2 --cache-dir " + cache + " </dev/null >" +
               shell_quote(work / (name + ".log")) + " 2>&1";
    };
    /* Twice: at first both find the cache empty, then both find it full. */
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Starts both builds in the background and waits for each by its process number, since a
        // plain wait would lose their exit statuses. The two are packed into one number: 1 and 2
        // give 1 * 16 + 2 = 18, and two successes give 0.
        const std::string both = "(" + command("a") + ") & pa=$!; (" + command("b") +
                                 ") & pb=$!; wait $pa; a=$?; wait $pb; b=$?; exit $((a * 16 + b))";
        std::string out;
        EXPECT_EQ(run_command("bash -c " + shell_quote(both), &out), 0)
            << out << read_file(work / "a.log") << read_file(work / "b.log");
        expect_as_reference(work / "a");
        expect_as_reference(work / "b");
        if (round == 1) {
            EXPECT_NE(read_file(work / "a.log").find("from cache"), std::string::npos);
        }
        fs::remove_all(work / "a");
        fs::remove_all(work / "b");
    }
    for (const auto &e : fs::recursive_directory_iterator(work / "cache" / "entries")) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
    }
}

TEST_F(CacheBuild, CommandLineDefaultFolderNoCacheInfoAndClear) {
    TempDir work;
    const std::string env = "XDG_CACHE_HOME=" + shell_quote(work / "xdg") + " ";
    const fs::path folder = work / "xdg" / "ostevin-psp";
    auto generate = [&](const std::string &name, const std::string &options, std::string *out) {
        return run_command(env + cli_path() + " generate " + shell_quote(pcdata()) + " " +
                               shell_quote(work / name / "psp") + " " +
                               shell_quote(work / name / "game") + " --yes " + options +
                               " </dev/null 2>&1",
                           out);
    };
    const std::string pngs = format_count(reference->classes[FileClass::png].files);
    std::string out;

    ASSERT_EQ(generate("none", "--no-cache", &out), 0) << out;
    EXPECT_FALSE(fs::exists(folder)) << "--no-cache made a cache";
    EXPECT_NE(out.find(pngs + " PNG images converted  "), std::string::npos) << out;
    EXPECT_EQ(out.find("from cache"), std::string::npos) << out;

    ASSERT_EQ(generate("first", "", &out), 0) << out;
    EXPECT_NE(out.find(pngs + " PNG images converted (0 from cache)"), std::string::npos) << out;
    ASSERT_EQ(generate("second", "--cache-limit 2G", &out), 0) << out;
    EXPECT_NE(out.find(pngs + " PNG images converted (" + pngs + " from cache)"), std::string::npos)
        << out;
    expect_as_reference(work / "second");

    const CacheUsage usage = cache_usage(folder.string());
    EXPECT_EQ(usage.entries,
              reference->classes[FileClass::png].files + reference->classes[FileClass::ogg].files);
    ASSERT_EQ(run_command(env + cli_path() + " cache info", &out), 0) << out;
    EXPECT_NE(out.find("Cache folder: " + folder.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Entries: " + format_count(usage.entries) + " ("), std::string::npos) << out;
    EXPECT_NE(out.find("Last build: " + pngs + " of " + pngs + " PNG images"), std::string::npos)
        << out;
    EXPECT_NE(out.find("(hit rate 100.0%)"), std::string::npos) << out;

    ASSERT_EQ(run_command(env + cli_path() + " cache clear", &out), 0) << out;
    EXPECT_NE(out.find("Removed " + format_count(usage.entries) + " entries"), std::string::npos)
        << out;
    EXPECT_EQ(cache_usage(folder.string()).entries, 0u);
    ASSERT_EQ(run_command(env + cli_path() + " cache info", &out), 0) << out;
    EXPECT_NE(out.find("Entries: 0 (0 bytes)\nLast build: none recorded"), std::string::npos)
        << out;

    /* --cache-dir wins over the default; a bad size is a usage error. */
    ASSERT_EQ(generate("third", "--cache-dir " + shell_quote(work / "mine"), &out), 0) << out;
    EXPECT_EQ(cache_usage((work / "mine").string()).entries, usage.entries);
    EXPECT_EQ(cache_usage(folder.string()).entries, 0u);
    EXPECT_EQ(generate("fourth", "--cache-limit lots", &out), 2) << out;
    EXPECT_EQ(run_command(env + cli_path() + " cache tidy", &out), 2) << out;
}

TEST_F(CacheBuild, AFileOverTheMemoryBudgetIsTakenFromTheCache) {
    TempDir work;
    ConversionCache cache((work / "cache").string(), kDefaultCacheLimit, test_versions());
    {
        ScriptedFrontend ui;
        build(pcdata(), work / "first", &cache, 3);
    }
    const fs::path changed = changed_copy(work / "changed-pc");
    /* A budget of one byte refuses every conversion: those the cache holds
     * need none, and only the two changed files are left out, in path
     * order, on one thread as on several.  Every copy is larger than the
     * budget: each is made once nothing else is under way, and a build
     * that waited for room instead would never end. */
    const double kDeadline = kSanitizerBuild ? 120 : 20;
    for (unsigned jobs : {1u, 3u}) {
        ScriptedFrontend ui;
        const fs::path out = work / ("jobs-" + std::to_string(jobs));
        BuildReport stats;
        call_within(kDeadline,
                    "the build with a budget of one byte on " + std::to_string(jobs) + " threads",
                    [&] {
                        stats = generate_build({.pcdata = changed,
                                                .pspout = out / "psp",
                                                .gameout = out / "game",
                                                .jobs = jobs,
                                                .memory_limit = 1,
                                                .cache = &cache,
                                                .keep_going = true});
                    });
        EXPECT_TRUE(succeeded(stats.result));
        EXPECT_EQ(stats.left_out(), 2u) << jobs;
        EXPECT_TRUE(ui.retry_lines.empty()) << jobs;
        ASSERT_EQ(stats.failures.size(), 2u) << jobs;
        /* The image is in gfx, before the Ogg file's folder. */
        EXPECT_EQ(stats.failures[0].path, changed_png) << jobs;
        EXPECT_EQ(stats.failures[1].path, changed_ogg) << jobs;
        for (const BuildReport::Failure &f : stats.failures) {
            EXPECT_NE(f.reason.find("more than the limit of 1 bytes"), std::string::npos)
                << f.reason;
        }
        EXPECT_EQ(stats.classes[FileClass::png].from_cache, stats.classes[FileClass::png].files)
            << jobs;
        EXPECT_EQ(stats.classes[FileClass::ogg].from_cache, stats.classes[FileClass::ogg].files)
            << jobs;
        EXPECT_EQ(stats.classes[FileClass::png].files, reference->classes[FileClass::png].files - 1)
            << jobs;
        EXPECT_EQ(stats.classes[FileClass::ogg].files, reference->classes[FileClass::ogg].files - 1)
            << jobs;
        /* What was taken is what the first build made. */
        for (const auto &[path, bytes] : read_tree(out / "psp")) {
            if (!path.ends_with(".tex") && !path.ends_with(".mp3")) continue;
            EXPECT_EQ(bytes, read_file(work / "first/psp" / path)) << path;
        }
    }
}

TEST_F(CacheBuild, JsonCarriesTheCountsFromTheCachePerClass) {
    TempDir work;
    const fs::path changed = changed_copy(work / "changed-pc");
    /* The --json report of a build of pc into work/name: the files and
     * from_cache counts of each class. */
    auto counts = [&](const fs::path &pc, const std::string &name) {
        const fs::path report = work / (name + ".json");
        std::string log;
        /* The report alone on standard output; the rest is the log. */
        EXPECT_EQ(run_command("{ " + cli_path() + " generate " + shell_quote(pc) + " " +
                                  shell_quote(work / name / "psp") + " " +
                                  shell_quote(work / name / "game") + " --yes --json --cache-dir " +
                                  shell_quote(work / "cache") + " </dev/null >" +
                                  shell_quote(report) + "; }",
                              &log),
                  0)
            << log;
        const std::string out = read_file(report);
        std::vector<std::pair<int64_t, int64_t>> found;
        JsonParser *parser = json_parser_new();
        GError *error = nullptr;
        if (!json_parser_load_from_data(parser, out.c_str(), gssize(out.size()), &error)) {
            ADD_FAILURE() << "not JSON: " << error->message << "\n" << out;
            g_error_free(error);
        } else {
            JsonObject *classes = json_object_get_object_member(
                json_node_get_object(json_parser_get_root(parser)), "classes");
            for (const char *c : {"png", "ogg", "script", "other"}) {
                JsonObject *o = json_object_get_object_member(classes, c);
                found.emplace_back(json_object_get_int_member(o, "files"),
                                   json_object_get_int_member(o, "from_cache"));
            }
        }
        g_object_unref(parser);
        return found;
    };
    const int64_t png = reference->classes[FileClass::png].files,
                  ogg = reference->classes[FileClass::ogg].files;
    const int64_t scripts = reference->classes[FileClass::script].files,
                  other = reference->classes[FileClass::other].files;
    using Counts = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(counts(pcdata(), "cold"), (Counts{{png, 0}, {ogg, 0}, {scripts, 0}, {other, 0}}));
    EXPECT_EQ(counts(changed, "changed"),
              (Counts{{png, png - 1}, {ogg, ogg - 1}, {scripts, 0}, {other, 0}}));
    EXPECT_EQ(counts(changed, "again"), (Counts{{png, png}, {ogg, ogg}, {scripts, 0}, {other, 0}}));
}

// Units are powers of 1024 and fractions are worked out exactly, then rounded down: 1.5G is 3 *
// 2^29 bytes, and 1.0001K is 1024.1024 and becomes 1024. The largest number of T that fits is
// 16777215, as 16777216 * 2^40 is 2^64, one more than 64 bits hold.
TEST(SizeOption, DecimalNumbersWithAnOptionalUnitAndNothingElse) {
    const std::pair<const char *, uint64_t> good[] = {
        {"1", 1},
        {"1048576", 1048576},
        {"512M", uint64_t(512) << 20},
        {"2G", uint64_t(2) << 30},
        {"2g", uint64_t(2) << 30},
        {"1.5G", uint64_t(3) << 29},
        {"1.5K", 1536},
        {"0.5k", 512},
        {"1.0001K", 1024}, /* a fraction of a byte is dropped */
        {"007M", uint64_t(7) << 20},
        {"3T", uint64_t(3) << 40},
        {"1.000000000000000000000000001T", uint64_t(1) << 40},
        {"16777215T", uint64_t(16777215) << 40},
        {"18446744073709551615", UINT64_MAX},
        {"1GB", uint64_t(1) << 30}, /* the units are binary with or without "B" */
        {"1KiB", 1024},
        {"1.5gib", uint64_t(3) << 29},
        {"100B", 100},
        {"100b", 100},
    };
    for (const auto &[text, bytes] : good) {
        uint64_t got = 0;
        EXPECT_TRUE(parse_memory_size(text, &got)) << text;
        EXPECT_EQ(got, bytes) << text;
    }
    const char *const bad[] = {
        "",
        "0",
        "0K",
        "0.0001K", /* less than a byte */
        "1.5",
        "1.0", /* a fraction of a byte */
        "0x10",
        "0x1G",
        "1e3",
        "1E3K",
        "inf",
        "nan", /* strtod's other forms */
        "1.",
        ".5G",
        "1,5G",
        "-1G",
        "+1G",
        " 1G",
        "1G ",
        "1 G",
        "1.5B", /* a fraction of a byte */
        "1iB",
        "1GiBB",
        "1GBB",
        "1Gi",
        "1BB",
        "1P",
        "1KK",
        "lots",
        "16777216T",
        "18446744073709551616",
        "99999999999999999999", /* 2^64 and more */
    };
    for (const char *text : bad) {
        // A refused text must leave the result untouched, so a caller's default survives. The 42
        // would show a partial result written before the error was found.
        uint64_t got = 42;
        EXPECT_FALSE(parse_memory_size(text, &got)) << "'" << text << "'";
        EXPECT_EQ(got, 42u) << "'" << text << "'";
    }
}

TEST(BuildSummary, CountsWithThousandsSeparatorsAndFromCache) {
    const std::pair<uint64_t, const char *> counts[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1702, "1,702"}, {1234567, "1,234,567"}};
    for (const auto &[n, text] : counts) EXPECT_EQ(format_count(n), text);
    BuildReport stats;
    stats.classes[FileClass::png].files = 1702;
    stats.classes[FileClass::png].from_cache = 1699;
    stats.classes[FileClass::ogg].files = 3;
    stats.classes[FileClass::other].files = 41;
    EXPECT_EQ(class_summary(stats, FileClass::png, true),
              "1,702 PNG images converted (1,699 from cache)");
    EXPECT_EQ(class_summary(stats, FileClass::png, false), "1,702 PNG images converted");
    EXPECT_EQ(build_summary(stats, true),
              "1,702 PNG images converted (1,699 from cache), 3 Ogg files converted (0 from "
              "cache), 41 files copied");
}

TEST_F(CacheBuild, DetailLinesOfAConversionComeBackWithItsResult) {
    TempDir work;
    ConversionCache cache((work / "cache").string());
    const std::string line = "Odd but usable\n";
    std::vector<std::string> first_transcript;
    {
        /* On one thread the event pump runs inside the conversion (from its
         * second pump in the file's turn on): a line written there stands
         * for a converter's warning. */
        ScriptedFrontend ui;
        bool written = false;
        int pumps = 0;
        ui.on_pump = [&] {
            if (!written && current_file && changed_png == current_file && ++pumps == 2) {
                written = true;
                diag_message("%s", line.c_str());
            }
        };
        build(pcdata(), work / "first", &cache, 1);
        ASSERT_TRUE(written);
        first_transcript = ui.transcript;
    }
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        ScriptedFrontend ui;
        const BuildReport stats = build(pcdata(), work / "again", &cache, jobs);
        EXPECT_EQ(stats.classes[FileClass::png].from_cache, stats.classes[FileClass::png].files);
        EXPECT_EQ(ui.transcript, first_transcript) << "not shown as in the first build";
        fs::remove_all(work / "again");
    }
}

TEST_F(CacheBuild, EntriesAreStoredAsTheConversionsEndNotAfterTheBuild) {
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        TempDir work;
        ConversionCache cache((work / "cache").string());
        ScriptedFrontend ui;
        /* While the pass runs (before the folder is stamped), the entries
         * of the conversions done so far are in place already. */
        int looked = 0, stored = 0;
        ui.on_pump = [&] {
            if (fs::exists(work / "out/psp/data-version.txt")) return;
            looked++;
            stored += cache_usage(cache.dir()).entries > 0;
        };
        const BuildReport stats = build(pcdata(), work / "out", &cache, jobs);
        EXPECT_GT(looked, 0);
        EXPECT_GT(stored, 0);
        expect_as_reference(work / "out");
        EXPECT_EQ(cache_usage(cache.dir()).entries,
                  stats.classes[FileClass::png].files + stats.classes[FileClass::ogg].files);
        EXPECT_EQ(warnings(ui), 0);
    }
}

TEST_F(CacheBuild, WhatWasConvertedBeforeAQuestionIsInTheCacheWhenItIsAsked) {
    const std::string broken = "sfx/zzz-broken.ogg";
    std::map<std::string, std::string> files = read_tree(pcdata());
    /* The entry of a file in the sample, by its path. */
    auto entry_of = [&](const ConversionCache &cache, const std::string &path) {
        const bool png = path.ends_with(".png");
        const std::string &bytes = files[path];
        return entry_file(
            cache, cache.key(png ? FileClass::png : FileClass::ogg,
                             png && tex_special_applies(path.c_str()), bytes.data(), bytes.size()));
    };
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        TempDir work;
        fs::copy(pcdata(), work / "pc", fs::copy_options::recursive);
        write_file(work / "pc" / broken, "OggS but not really");
        ConversionCache cache((work / "cache").string());
        ScriptedFrontend ui;
        std::vector<std::string> missing;
        ui.on_retry = [&](const std::string &) {
            for (const auto &[path, bytes] : files) {
                if (!path.ends_with(".png") && !path.ends_with(".ogg")) continue;
                const bool before = g_ascii_strcasecmp(path.c_str(), broken.c_str()) < 0;
                if (before && !fs::exists(entry_of(cache, path))) missing.push_back(path);
            }
            /* Mended before Retry. */
            fs::copy_file(pcdata() / changed_ogg, work / "pc" / broken,
                          fs::copy_options::overwrite_existing);
            return true;
        };
        build(work / "pc", work / "out", &cache, jobs);
        ASSERT_EQ(ui.retry_lines.size(), 1u);
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first " << missing[0];
        EXPECT_EQ(read_file(work / "out/psp/data-version.txt"), "5");
    }
}

/* The entries under their real names, each checked to hit. */
static size_t whole_entries(ConversionCache &cache) {
    size_t entries = 0;
    const fs::path folder = fs::path(cache.dir()) / "entries";
    if (!fs::exists(folder)) return 0;
    for (const auto &e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (!e.is_regular_file() || is_temp_file_name(name.c_str())) continue;
        EXPECT_EQ(name.size(), 64u) << name;
        CacheKey key;
        for (int i = 0; i < 32 && 2 * i + 1 < int(name.size()); i++)
            key.bytes[i] = uint8_t(std::stoi(name.substr(2 * i, 2), nullptr, 16));
        const Found f = find(cache, key);
        EXPECT_EQ(f.result, CacheLookup::hit) << name << ": " << f.problem;
        entries++;
    }
    return entries;
}

TEST_F(CacheBuild, AKilledBuildLeavesOnlyWholeEntries) {
    TempDir work;
    const fs::path folder = work / "cache";
    /* Killed while the pass stores its entries. */
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        ui.on_pump = [&] {
            if (cache_usage(folder.string()).entries > 0) raise(SIGKILL);
        };
        build(pcdata(), work / "killed", &cache, 3);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    ConversionCache cache(folder.string());
    EXPECT_GT(whole_entries(cache), 0u);
    ScriptedFrontend ui;
    build(pcdata(), work / "again", &cache, 3);
    EXPECT_EQ(warnings(ui), 0);
    expect_as_reference(work / "again");
}

/* Runs a generate build of the sample into work/stopped with the cache in
 * folder, its output in log (or nowhere), and sends it sig (SIGINT: Ctrl-C)
 * once a few converted files are in place, picked by watching the folder.
 * The outputs take their names together near the end of the pass, a few
 * milliseconds before the flush that comes before the data version's
 * stamp: that flush takes a while (as on a slow disk, through the fault
 * library; not in a sanitizer build), so that the signal comes before the
 * stamp even when the look that sends it is late.  slow_cache makes every
 * entry the cache stores take a while too.  Returns the wait status;
 * *sent says whether the signal came first. */
static int interrupted_generate(const fs::path &pcdata, const fs::path &work,
                                const fs::path &folder, const fs::path *log, bool slow_cache,
                                bool *sent, int sig = SIGINT) {
    const fs::path psp = work / "stopped/psp";
    /* As the fault library sees the flush's folder: its path resolved. */
    const std::string flushed = (fs::canonical(work) / "stopped/psp").string();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int out = log ? open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : null;
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (!kSanitizerBuild) {
            setenv("LD_PRELOAD", OSTEVIN_IO_FAULTS, 1);
            setenv("OSTEVIN_IO_SLOW_SYNCFS_IN", flushed.c_str(), 1);
        }
        if (slow_cache) setenv("OSTEVIN_IO_SLOW_IN", folder.c_str(), 1);
        const std::string cli = cli_path(), pc = pcdata.string(), game = (work / "stopped/game");
        const std::string cache = folder.string(), where = psp.string();
        execl(cli.c_str(), cli.c_str(), "generate", pc.c_str(), where.c_str(), game.c_str(),
              "--yes", "--jobs", "2", "--cache-dir", cache.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto converted = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(psp, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename();
            n += !is_temp_file_name(name.c_str()) &&
                 (name.ends_with(".tex") || name.ends_with(".mp3"));
        }
        return n;
    };
    int status = 0;
    *sent = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!*sent && converted() >= 3) {
            kill(pid, sig);
            *sent = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); /* the next look */
    }
    return status;
}

TEST_F(CacheBuild, CtrlCInTheMiddleKeepsWhatWasConverted) {
    TempDir work;
    const fs::path folder = work / "cache";
    /* Stopped once a few converted files are in place, before the end. */
    bool sent = false;
    const int status = interrupted_generate(pcdata(), work.path(), folder, nullptr, false, &sent);
    ASSERT_TRUE(sent) << "the build ended first";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

    ConversionCache cache(folder.string());
    EXPECT_GE(cache_usage(folder.string()).entries, 3u);
    ScriptedFrontend ui;
    const BuildReport stats = build(pcdata(), work / "again", &cache, 3);
    EXPECT_GE(stats.classes[FileClass::png].from_cache + stats.classes[FileClass::ogg].from_cache,
              3u);
    EXPECT_EQ(warnings(ui), 0) << "a damaged entry";
    expect_as_reference(work / "again");
}

/* SIGTERM asks the build to end now: it stores nothing more at the stop,
 * and what the cache holds are whole entries of what it converted before. */
TEST_F(CacheBuild, SigtermInTheMiddleEndsAtOnceLeavingWholeEntries) {
    TempDir work;
    const fs::path folder = work / "cache", log = work / "output";
    bool sent = false;
    const int status =
        interrupted_generate(pcdata(), work.path(), folder, &log, false, &sent, SIGTERM);
    ASSERT_TRUE(sent) << "the build ended first";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << read_file(log);
    EXPECT_NE(read_file(log).find("Stopped."), std::string::npos) << read_file(log);
    EXPECT_EQ(read_file(log).find("Finished!"), std::string::npos) << read_file(log);
    ConversionCache cache(folder.string());
    (void)whole_entries(cache);
}

// Storing each entry takes long here. The build must stop without first storing what it has, so
// neither the version stamp nor the game package may exist, and the output must say "Stopped." and
// not "Finished!".
TEST_F(CacheBuild, CtrlCOnASlowCacheStopsTheBuildAtOnce) {
    if (kSanitizerBuild)
        GTEST_SKIP() << "the fault library would be preloaded before the sanitizer's runtime";
    TempDir work;
    const fs::path folder = work / "cache", psp = work / "stopped/psp", log = work / "output";
    /* Stopped once a few converted files are in place: storing all that the
     * build has made by then, before stopping it, would let it finish. */
    bool sent = false;
    const int status = interrupted_generate(pcdata(), work.path(), folder, &log, true, &sent);
    ASSERT_TRUE(sent) << "the build ended first";
    // Read before the checks on the status, so that a failure there can show what the program
    // wrote.
    const std::string output = read_file(log);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << output;
    EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
    EXPECT_EQ(output.find("Finished!"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(psp / "data-version.txt"));
    EXPECT_FALSE(fs::exists(work / "stopped/game/EBOOT.PBP"));
}

/*
 * The conversion cache: keys, entries that check out or are caught
 * damaged, folders that cannot be written, trimming, clearing.
 */
#include "conversion-cache.h"

#include "test-support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
    std::string problem;
};

Found find(ConversionCache &cache, const CacheKey &key, int kind = 0) {
    void *value = nullptr;
    uint32_t length = 0;
    Found f;
    f.result = cache.lookup(kind, key, &value, &length, &f.problem);
    if (value) f.value.assign(static_cast<const char *>(value), length);
    std::free(value);
    return f;
}

fs::path entry_file(const ConversionCache &cache, const CacheKey &key) {
    const std::string hex = key.hex();
    return fs::path(cache.dir()) / "entries" / hex.substr(0, 2) / hex;
}

/* A tmpfs of the given size, mounted for the test's life.  Needs root. */
class SmallTmpfs {
  public:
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

void set_used_time(const fs::path &file, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

}  // namespace

TEST(CacheKey, EveryPartOfTheKeyCounts) {
    const CacheVersions base = test_versions();
    const std::string input = "input bytes";
    const CacheKey key = cache_key(base, 0, false, input.data(), input.size());
    EXPECT_EQ(key, cache_key(base, 0, false, input.data(), input.size())) << "not a pure function";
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
        {"class", cache_key(base, 1, false, input.data(), input.size())},
        {"special-file rule", cache_key(base, 0, true, input.data(), input.size())},
        {"format version", cache_key(format, 0, false, input.data(), input.size())},
        {"libpng version", cache_key(png, 0, false, input.data(), input.size())},
        {"libvorbis version", cache_key(vorbis, 0, false, input.data(), input.size())},
        {"LAME version", cache_key(lame, 0, false, input.data(), input.size())},
        {"version texts' borders", cache_key(shifted, 0, false, input.data(), input.size())},
        {"one input byte", cache_key(base, 0, false, changed.data(), changed.size())},
        {"input length", cache_key(base, 0, false, input.data(), input.size() - 1)},
    };
    for (const Case &c : cases) EXPECT_NE(c.key, key) << c.what;

    const CacheVersions runtime = cache_runtime_versions();
    EXPECT_FALSE(runtime.libpng.empty());
    EXPECT_FALSE(runtime.libvorbis.empty());
    EXPECT_FALSE(runtime.lame.empty());
    EXPECT_EQ(runtime.format, kCacheFormatVersion);
}

TEST(CacheStore, StoredValueComesBackAndCounts) {
    TempDir dir;
    ConversionCache cache((dir / "cache").string(), kDefaultCacheLimit, test_versions());
    const std::string value(100000, 'v');
    const CacheKey png = cache.key(0, false, "a", 1);
    const CacheKey ogg = cache.key(1, false, "a", 1);
    const CacheKey empty = cache.key(0, false, "e", 1);

    EXPECT_EQ(find(cache, png).result, CacheLookup::miss);
    ASSERT_TRUE(cache.store(png, value.data(), value.size()));
    ASSERT_TRUE(cache.store(empty, "", 0));
    const Found hit = find(cache, png);
    EXPECT_EQ(hit.result, CacheLookup::hit);
    EXPECT_TRUE(hit.value == value);
    EXPECT_EQ(find(cache, empty).result, CacheLookup::hit);
    EXPECT_EQ(find(cache, ogg, 1).result, CacheLookup::miss) << "an Ogg key is not a PNG key";

    const CacheCounts counts = cache.counts();
    EXPECT_EQ(counts.lookups[0], 3u);
    EXPECT_EQ(counts.hits[0], 2u);
    EXPECT_EQ(counts.lookups[1], 1u);
    EXPECT_EQ(counts.hits[1], 0u);
    EXPECT_EQ(cache.write_failure(), "");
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
    const CacheKey key = cache.key(0, false, "in", 2);
    const CacheKey other = cache.key(0, false, "other", 5);
    ASSERT_TRUE(cache.store(key, value.data(), value.size()));
    ASSERT_TRUE(cache.store(other, "another value", 13));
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
        {"a value byte flipped", flipped(50), "checksum mismatch"},
        {"a checksum byte flipped", flipped(good.size() - 3), "checksum mismatch"},
        {"a length byte flipped", flipped(12), "truncated"},
        {"a key byte flipped", flipped(20), "holds another key"},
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
        ASSERT_TRUE(cache.store(key, value.data(), value.size())) << c.what;
        const Found again = find(cache, key);
        EXPECT_EQ(again.result, CacheLookup::hit) << c.what << ": not replaced";
        EXPECT_EQ(again.value, value) << c.what;
    }

    /* A folder under an entry's name is no entry; storing over it fails. */
    fs::remove(entry_file(cache, key));
    fs::create_directory(entry_file(cache, key));
    EXPECT_EQ(find(cache, key).result, CacheLookup::damaged);
}

TEST(CacheStore, UnwritableFolderStopsStoringOnceWithAReason) {
    TempDir dir;
    /* A file where the folder should be: nobody can write there, root
     * included. */
    write_file(dir / "file", "x");
    ConversionCache blocked((dir / "file" / "cache").string(), kDefaultCacheLimit, test_versions());
    const CacheKey key = blocked.key(0, false, "a", 1);
    EXPECT_FALSE(blocked.store(key, "v", 1));
    EXPECT_NE(blocked.write_failure().find("Not a directory"), std::string::npos)
        << blocked.write_failure();
    const std::string first = blocked.write_failure();
    EXPECT_FALSE(blocked.store(blocked.key(0, false, "b", 1), "v", 1));
    EXPECT_EQ(blocked.write_failure(), first) << "the first reason is the one kept";
    EXPECT_EQ(find(blocked, key).result, CacheLookup::miss);
}

TEST(CacheStore, ReadOnlyFolderIsStillRead) {
    TempDir dir;
    const fs::path folder = dir / "cache";
    ConversionCache writer(folder.string(), kDefaultCacheLimit, test_versions());
    const CacheKey kept = writer.key(0, false, "kept", 4);
    ASSERT_TRUE(writer.store(kept, "kept value", 10));

    /* Read-only for everyone: a read-only mount over it as root, the
     * permission bits otherwise. */
    std::unique_ptr<SmallTmpfs> ro;
    if (geteuid() == 0) {
        if (run_command("mount --bind " + shell_quote(folder) + " " + shell_quote(folder)) != 0 ||
            run_command("mount -o remount,bind,ro " + shell_quote(folder)) != 0) {
            run_command("umount " + shell_quote(folder) + " 2>/dev/null");
            GTEST_SKIP() << "a read-only bind mount could not be made (needs root and mount)";
        }
    } else {
        fs::permissions(folder / "entries", fs::perms::owner_read | fs::perms::owner_exec);
        for (const auto &e : fs::directory_iterator(folder / "entries"))
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    ConversionCache cache(folder.string(), kDefaultCacheLimit, test_versions());
    const Found f = find(cache, kept);
    EXPECT_EQ(f.result, CacheLookup::hit);
    EXPECT_EQ(f.value, "kept value");
    EXPECT_FALSE(cache.store(cache.key(0, false, "new", 3), "v", 1));
    EXPECT_NE(cache.write_failure(), "");
    EXPECT_FALSE(cache.store(kept, "kept value", 10));

    if (geteuid() == 0) {
        run_command("umount " + shell_quote(folder));
    } else {
        for (const auto &e : fs::directory_iterator(folder / "entries"))
            fs::permissions(e.path(), fs::perms::owner_all);
        fs::permissions(folder / "entries", fs::perms::owner_all);
    }
}

TEST(CacheStore, FullFolderStopsStoringAndLeavesNoHalfEntry) {
    TempDir dir;
    const fs::path folder = dir / "small";
    SmallTmpfs tmpfs(folder, "size=64k");
    if (!tmpfs.mounted()) GTEST_SKIP() << "a small tmpfs could not be mounted (needs root)";
    ConversionCache cache(folder.string(), kDefaultCacheLimit, test_versions());
    const CacheKey small = cache.key(0, false, "s", 1);
    ASSERT_TRUE(cache.store(small, "small", 5));
    const std::string big(256 * 1024, 'b');
    const CacheKey large = cache.key(0, false, "l", 1);
    EXPECT_FALSE(cache.store(large, big.data(), big.size()));
    EXPECT_NE(cache.write_failure().find("No space left"), std::string::npos)
        << cache.write_failure();
    EXPECT_EQ(find(cache, large).result, CacheLookup::miss);
    EXPECT_EQ(find(cache, small).result, CacheLookup::hit);
    const CacheUsage usage = cache_usage(folder.string());
    EXPECT_EQ(usage.entries, 1u);
    for (const auto &e : fs::recursive_directory_iterator(folder / "entries")) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
    }
}

TEST(CacheStore, ThreadsStoringAndReadingOneKey) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    const std::string value(300000, 'q');
    const CacheKey key = cache.key(1, false, "same", 4);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                if (!cache.store(key, value.data(), value.size())) wrong++;
                const Found f = find(cache, key, 1);
                if (f.result != CacheLookup::hit || f.value != value) wrong++;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache_usage(cache.dir()).entries, 1u);
}

TEST(CacheTrim, LeastRecentlyUsedGoFirstAndStaleTemporariesGo) {
    TempDir dir;
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    const std::string value(1000, 'x');
    std::vector<CacheKey> keys;
    for (int i = 0; i < 5; i++) {
        const std::string in = "input " + std::to_string(i);
        keys.push_back(cache.key(0, false, in.data(), in.size()));
        ASSERT_TRUE(cache.store(keys.back(), value.data(), value.size()));
        set_used_time(entry_file(cache, keys.back()), 1000000 + i * 10);
    }
    const uint64_t entry_size = fs::file_size(entry_file(cache, keys[0]));
    /* Using the oldest makes it the newest. */
    ASSERT_EQ(find(cache, keys[0]).result, CacheLookup::hit);

    const fs::path sub = entry_file(cache, keys[0]).parent_path();
    const fs::path stale = sub / ("." + keys[0].hex() + ".tmpAAAAAA");
    const fs::path fresh = sub / ("." + keys[0].hex() + ".tmpBBBBBB");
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
    /* A cache folder chosen by mistake holds the user's own files too. */
    write_file(dir / "notes.txt", "mine");
    write_file(dir / "entries" / "mine.txt", "mine too");
    ConversionCache cache(dir.str(), kDefaultCacheLimit, test_versions());
    for (int i = 0; i < 3; i++) {
        const std::string in = std::to_string(i);
        ASSERT_TRUE(cache.store(cache.key(1, false, in.data(), in.size()), "mp3", 3));
    }
    ASSERT_TRUE(cache_write_last_build(cache.dir(), cache.counts()));

    std::string error;
    const CacheUsage removed = cache_clear(cache.dir(), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(removed.entries, 3u);
    EXPECT_EQ(cache_usage(cache.dir()).entries, 0u);
    CacheCounts counts;
    EXPECT_FALSE(cache_read_last_build(cache.dir(), &counts));
    EXPECT_EQ(read_file(dir / "notes.txt"), "mine");
    EXPECT_EQ(read_file(dir / "entries" / "mine.txt"), "mine too");
    EXPECT_EQ(cache_clear((dir / "absent").string(), &error).entries, 0u);
}

TEST(CacheLastBuild, RecordComesBack) {
    TempDir dir;
    CacheCounts written;
    written.lookups[0] = 1702;
    written.hits[0] = 1699;
    written.lookups[1] = 5000000000ull;
    written.hits[1] = 7;
    ASSERT_TRUE(cache_write_last_build((dir / "new").string(), written));
    CacheCounts read;
    ASSERT_TRUE(cache_read_last_build((dir / "new").string(), &read));
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(read.lookups[k], written.lookups[k]);
        EXPECT_EQ(read.hits[k], written.hits[k]);
    }
    write_file(dir / "bad" / "last-build", "png-lookups x\n");
    EXPECT_FALSE(cache_read_last_build((dir / "bad").string(), &read));
    write_file(dir / "big" / "last-build", std::string(10000, '1'));
    EXPECT_FALSE(cache_read_last_build((dir / "big").string(), &read));
}

TEST(CacheSize, Parsing) {
    struct Case {
        const char *text;
        bool ok;
        uint64_t size;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"1234", true, 1234},
        {"2G", true, uint64_t(2) << 30},
        {"2GiB", true, uint64_t(2) << 30},
        {"2GB", true, uint64_t(2) << 30},
        {"500m", true, uint64_t(500) << 20},
        {"64K", true, 64 << 10},
        {"1T", true, uint64_t(1) << 40},
        {"", false, 0},
        {"-1", false, 0},
        {"G", false, 0},
        {"2X", false, 0},
        {"2GiBs", false, 0},
        {"1.5G", false, 0},
        {"99999999999999999999", false, 0},
        {"20000000T", false, 0},
    };
    for (const Case &c : cases) {
        uint64_t size = 12345;
        EXPECT_EQ(parse_cache_size(c.text, &size), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

/*
 * The conversion cache as a trust boundary: what another user could have
 * put there, links inside it, values that are no output of their class, a
 * cache folder among the build's own folders or in a folder of the user's,
 * and a clear that cannot remove everything.
 */
#include "conversion-cache.h"

#include "build-runs.h"
#include "quoting.h"
#include "test-support.h"
#include "texture-gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* The second user: a uid and gid no account has. */
constexpr int kOtherUser = 4321;

std::string as_other_user(const std::string &command) {
    const std::string id = std::to_string(kOtherUser);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups sh -c " +
           shell_quote(command);
}

/* Root can take the second user's uid with setpriv. */
bool other_user_available() {
    return geteuid() == 0 && run_command(as_other_user("true") + " 2>/dev/null") == 0;
}

void set_mode(const fs::path &path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void give_away(const fs::path &path) {
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> cache_lines(const ScriptedFrontend &ui) {
    std::vector<std::string> lines;
    for (const std::string &d : ui.diagnostics) {
        if (d.starts_with("Conversion cache")) lines.push_back(d);
    }
    return lines;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += l;
    return text;
}

std::string joined(const std::vector<Result> &failures) {
    std::string text;
    for (const Result &f : failures) text += f.message();
    return text;
}

/* The entry file of key in folder. */
fs::path entry_file(const fs::path &folder, const CacheKey &key) {
    const std::string hex = key.hex();
    return folder / "entries" / hex.substr(0, 2) / hex;
}

}  // namespace

TEST(CacheTrust, AFolderThatAnotherUserCouldChangeIsNotUsed) {
    TempDir work;
    const bool root = geteuid() == 0;
    struct Case {
        const char *what;
        std::function<fs::path()> make;
        const char *problem; /* "" when it is used */
        bool needs_root;
    };
    const Case cases[] = {
        {"private",
         [&] {
             fs::create_directory(work / "private");
             set_mode(work / "private", 0700);
             return work / "private";
         },
         "", false},
        {"new, two levels down", [&] { return work / "new" / "cache"; }, "", false},
        {"writable by everyone",
         [&] {
             fs::create_directory(work / "all");
             set_mode(work / "all", 0777);
             return work / "all";
         },
         "others can write to the cache folder", false},
        {"writable by its group",
         [&] {
             fs::create_directory(work / "group");
             set_mode(work / "group", 0770);
             return work / "group";
         },
         "others can write to the cache folder", false},
        {"inside a folder everyone can write",
         [&] {
             fs::create_directories(work / "open" / "cache");
             set_mode(work / "open", 0777);
             set_mode(work / "open" / "cache", 0700);
             return work / "open" / "cache";
         },
         "which others can write to (mode 0777)", false},
        {"inside a sticky folder everyone can write",
         [&] {
             fs::create_directories(work / "sticky" / "cache");
             set_mode(work / "sticky", 01777);
             set_mode(work / "sticky" / "cache", 0700);
             return work / "sticky" / "cache";
         },
         "", false},
        {"another user's",
         [&] {
             fs::create_directory(work / "theirs");
             set_mode(work / "theirs", 0700);
             give_away(work / "theirs");
             return work / "theirs";
         },
         "belongs to another user", true},
        {"inside another user's folder",
         [&] {
             fs::create_directories(work / "their-home" / "cache");
             set_mode(work / "their-home" / "cache", 0700);
             give_away(work / "their-home");
             return work / "their-home" / "cache";
         },
         "which belongs to another user", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        const fs::path folder = c.make();
        ConversionCache cache(folder.string());
        const CacheKey key = cache.key(FileClass::png, false, "in", 2);
        if (std::string(c.problem).empty()) {
            EXPECT_TRUE(succeeded(cache.usable()));
            EXPECT_TRUE(succeeded(cache.store_result(key, "v", 1)));
            void *value = nullptr;
            uint32_t length = 0;
            EXPECT_EQ(cache.lookup(FileClass::png, key, &value, &length, nullptr, nullptr),
                      CacheLookup::hit);
            std::free(value);
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
            continue;
        }
        const std::string problem = cache.usable().message();
        EXPECT_FALSE(cache.usable().ok());
        EXPECT_TRUE(contains(problem, c.problem)) << problem;
        EXPECT_TRUE(contains(problem, folder.string())) << problem;
        EXPECT_EQ(cache.store_result(key, "v", 1).message(), problem);
        EXPECT_FALSE(fs::exists(folder / "CACHEDIR.TAG"));
        EXPECT_FALSE(fs::exists(folder / "entries"));
    }
    if (!root) GTEST_SKIP() << "not tried: folders of another user (needs root)";
}

TEST(CacheTrust, NoLinkInTheCacheFolderIsFollowed) {
    TempDir dir;
    const fs::path folder = dir / "cache";
    ConversionCache cache(folder.string());
    const CacheKey moved_key = cache.key(FileClass::png, false, "moved", 5);
    const CacheKey linked_key = cache.key(FileClass::png, false, "linked", 6);
    ASSERT_TRUE(succeeded(cache.store_result(moved_key, "moved value", 11)));
    ASSERT_TRUE(succeeded(cache.store_result(linked_key, "linked value", 12)));
    ASSERT_NE(moved_key.hex().substr(0, 2), linked_key.hex().substr(0, 2));

    /* An entry folder moved out and linked back: its entry is not read
     * through the link, nor removed. */
    const fs::path moved = dir / "moved";
    fs::rename(entry_file(folder, moved_key).parent_path(), moved);
    fs::create_directory_symlink(moved, entry_file(folder, moved_key).parent_path());
    /* An entry that is a link to a copy of itself. */
    const fs::path copy = dir / "copy";
    fs::copy_file(entry_file(folder, linked_key), copy);
    fs::remove(entry_file(folder, linked_key));
    fs::create_symlink(copy, entry_file(folder, linked_key));
    /* A folder elsewhere holding what looks like entries and an old
     * temporary file, linked in under an entry folder's name. */
    const fs::path victim = dir / "victim";
    const std::string key_name(64, 'a');
    const std::string old_temporary = ".ostevin-tmp-AAAAAA-" + key_name;
    write_file(victim / key_name, "the user's");
    write_file(victim / old_temporary, "the user's");
    const struct timespec old_times[2] = {{std::time(nullptr) - 7200, 0},
                                          {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (victim / old_temporary).c_str(), old_times, 0), 0);
    const std::string free_pair = moved_key.hex().substr(0, 1) == "0" ? "ff" : "00";
    fs::create_directory_symlink(victim, folder / "entries" / free_pair);
    /* And a second cache whose "entries" is a link. */
    const fs::path second = dir / "second";
    {
        ConversionCache made(second.string());
        ASSERT_TRUE(succeeded(made.store_result(made.key(FileClass::png, false, "x", 1), "x", 1)));
    }
    fs::remove_all(second / "entries");
    write_file(dir / "elsewhere" / "aa" / key_name, "the user's");
    fs::create_directory_symlink(dir / "elsewhere", second / "entries");

    ConversionCache again(folder.string());
    for (const CacheKey &key : {moved_key, linked_key}) {
        void *value = nullptr;
        uint32_t length = 0;
        std::string problem;
        EXPECT_EQ(again.lookup(FileClass::png, key, &value, &length, nullptr, &problem),
                  CacheLookup::damaged)
            << "read through a link";
        std::free(value);
    }
    EXPECT_EQ(cache_usage(folder.string()).entries, 0u);
    EXPECT_EQ(cache_usage(second.string()).entries, 0u);

    cache_trim(folder.string(), 0);
    cache_trim(second.string(), 0);
    std::vector<Result> errors;
    cache_clear(folder.string(), &errors);
    cache_clear(second.string(), &errors);
    EXPECT_TRUE(errors.empty()) << joined(errors);
    EXPECT_TRUE(fs::exists(moved / moved_key.hex())) << "removed through a link";
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(read_file(victim / key_name), "the user's");
    EXPECT_EQ(read_file(victim / old_temporary), "the user's");
    EXPECT_EQ(read_file(dir / "elsewhere" / "aa" / key_name), "the user's");

    /* Storing over a linked entry folder stores nothing through it. */
    EXPECT_FALSE(again.store_result(moved_key, "new", 3).ok());
    EXPECT_FALSE(fs::exists(moved / (moved_key.hex() + ".new")));
    EXPECT_EQ(fs::directory_entry(moved).exists(), true);
    size_t in_moved = 0;
    for (const auto &e : fs::directory_iterator(moved)) in_moved += e.exists();
    EXPECT_EQ(in_moved, 1u) << "written through a link";
}

TEST(CacheTrust, AFolderOfTheUsersIsNotAdopted) {
    TempDir work;
    const fs::path mine = work / "mine";
    write_file(mine / "notes.txt", "mine");
    write_file(mine / "last-build", "my own last build");
    const fs::path empty = work / "empty";
    fs::create_directory(empty);
    const fs::path ours = work / "ours";
    {
        ConversionCache made(ours.string());
        ASSERT_TRUE(succeeded(made.usable()));
    }
    write_file(ours / "notes.txt", "put there since");

    ConversionCache user(mine.string());
    EXPECT_TRUE(contains(user.usable().message(), "is not a conversion cache"))
        << user.usable().message();
    EXPECT_FALSE(user.store_result(user.key(FileClass::png, false, "a", 1), "v", 1).ok());
    EXPECT_FALSE(cache_write_last_build(mine.string(), CacheCounts()).ok());
    std::vector<Result> errors;
    cache_clear(mine.string(), &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(contains(errors[0].message(), "is not a conversion cache")) << errors[0].message();
    Result problem;
    cache_usage(mine.string(), &problem);
    EXPECT_EQ(problem.message(), errors[0].message());
    cache_trim(mine.string(), 0);
    EXPECT_EQ(read_tree(mine), (std::map<std::string, std::string>{
                                   {"last-build", "my own last build"}, {"notes.txt", "mine"}}));

    /* An empty folder becomes a cache, and a cache stays one. */
    for (const fs::path &folder : {empty, ours}) {
        ConversionCache cache(folder.string());
        EXPECT_TRUE(succeeded(cache.usable())) << folder;
        EXPECT_TRUE(fs::exists(folder / "CACHEDIR.TAG")) << folder;
        EXPECT_TRUE(succeeded(cache.store_result(cache.key(FileClass::png, false, "a", 1), "v", 1)))
            << folder;
    }
}

TEST(CacheTrust, ClearSaysWhatItCouldNotRemove) {
    if (!other_user_available()) GTEST_SKIP() << "needs root and setpriv for a second user";
    TempDir work;
    const fs::path folder = work / "cache";
    /* Two entry folders of two entries each. */
    std::vector<CacheKey> keys;
    {
        ConversionCache cache(folder.string());
        std::map<std::string, std::vector<CacheKey>> by_folder;
        for (int i = 0; keys.size() < 4 && i < 100000; i++) {
            const std::string in = std::to_string(i);
            const CacheKey key = cache.key(FileClass::png, false, in.data(), in.size());
            std::vector<CacheKey> &same = by_folder[key.hex().substr(0, 2)];
            same.push_back(key);
            if (same.size() == 2) keys.insert(keys.end(), same.begin(), same.end());
        }
        for (const CacheKey &key : keys) ASSERT_TRUE(succeeded(cache.store_result(key, "v", 1)));
    }
    ASSERT_EQ(keys.size(), 4u) << "no two entry folders of two entries found";
    ASSERT_EQ(run_command("chown -R " + std::to_string(kOtherUser) + ":" +
                          std::to_string(kOtherUser) + " " + shell_quote(folder)),
              0);
    const fs::path locked = entry_file(folder, keys[0]).parent_path();
    set_mode(locked, 0);

    std::string out;
    EXPECT_EQ(run_command(as_other_user(cli_path() + " cache clear --cache-dir " +
                                        shell_quote(folder) + " </dev/null"),
                          &out),
              1)
        << out;
    EXPECT_TRUE(contains(out, "Removed 2 entries")) << out;
    EXPECT_TRUE(
        contains(out, "ostevin-psp cache: cannot read " + locked.string() + ": Permission denied"))
        << out;
    set_mode(locked, 0700);
    size_t left = 0;
    for (const auto &e : fs::recursive_directory_iterator(folder / "entries"))
        left += e.is_regular_file();
    EXPECT_EQ(left, 2u);
}

/*------------------------------------------------------------------------*/
/* Builds that are offered a cache they must not trust. */

namespace {

class TrustBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        fs::permissions(dir->path(),
                        fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        write_sample_pcdata(pcdata());
        for (const auto &[path, bytes] : read_tree(pcdata())) {
            if (path.ends_with(".png") && path != "gfx/title/logo.png") pngs.push_back(path);
            if (path.ends_with(".ogg")) oggs.push_back(path);
        }
        ScriptedFrontend ui;
        build(pcdata(), *dir / "ref", nullptr);
    }
    static void TearDownTestSuite() { delete dir; }
    static fs::path pcdata() { return *dir / "pc"; }

    static BuildReport build(const fs::path &pc, const fs::path &out, ConversionCache *cache) {
        BuildReport report = generate_build({.pcdata = pc,
                                             .pspout = out / "psp",
                                             .gameout = out / "game",
                                             .jobs = 3,
                                             .cache = cache});
        EXPECT_TRUE(succeeded(report.result));
        return report;
    }
    static void expect_as_reference(const fs::path &out) {
        EXPECT_EQ(tree_differences(out / "psp", *dir / "ref" / "psp"), "");
        EXPECT_EQ(tree_differences(out / "game", *dir / "ref" / "game"), "");
    }
    /* The key of a file of the sample, as a build looks it up. */
    static CacheKey key_of(ConversionCache &cache, const std::string &path) {
        const std::string bytes = read_file(pcdata() / path);
        const bool png = path.ends_with(".png");
        return cache.key(png ? FileClass::png : FileClass::ogg,
                         png && tex_special_applies(path.c_str()), bytes.data(), bytes.size());
    }
    static std::string converted(const std::string &path) {
        return path.substr(0, path.size() - 3) + (path.ends_with(".png") ? "tex" : "mp3");
    }

    static TempDir *dir;
    static std::vector<std::string> pngs, oggs;
};

TempDir *TrustBuild::dir = nullptr;
std::vector<std::string> TrustBuild::pngs, TrustBuild::oggs;

}  // namespace

TEST_F(TrustBuild, AnEntryForgedByAnotherUserIsNeverPacked) {
    if (!other_user_available()) GTEST_SKIP() << "needs root and setpriv for a second user";
    ASSERT_GE(pngs.size(), 2u);
    TempDir work;
    const fs::path folder = work / "shared";
    {
        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        build(pcdata(), work / "first", &cache);
    }
    /* Made under umask 000: everyone may write the cache. */
    ASSERT_EQ(run_command("chmod -R a+rwX " + shell_quote(folder)), 0);
    /* The other user puts another image's texture under the first one's
     * key, with a checksum that checks out. */
    const fs::path forged = work / "forged";
    {
        ConversionCache staging((work / "staging").string());
        const std::string other = read_file(*dir / "ref" / "psp" / converted(pngs[1]));
        ASSERT_TRUE(
            succeeded(staging.store_result(key_of(staging, pngs[0]), other.data(), other.size())));
        fs::copy_file(entry_file(work / "staging", key_of(staging, pngs[0])), forged);
        fs::permissions(forged,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    ConversionCache probe((work / "staging").string());
    const fs::path target = entry_file(folder, key_of(probe, pngs[0]));
    std::string out;
    ASSERT_EQ(run_command(as_other_user("rm -f " + shell_quote(target) + " && cp " +
                                        shell_quote(forged) + " " + shell_quote(target)),
                          &out),
              0)
        << out;

    {
        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        const BuildReport stats = build(pcdata(), work / "open", &cache);
        const std::vector<std::string> lines = cache_lines(ui);
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_TRUE(contains(lines[0], "others can write to the cache folder " + folder.string()))
            << lines[0];
        EXPECT_TRUE(contains(lines[0], "goes on without it")) << lines[0];
        EXPECT_EQ(
            stats.classes[FileClass::png].from_cache + stats.classes[FileClass::ogg].from_cache,
            0u);
        expect_as_reference(work / "open");
    }

    /* The folders are made private again; the forged entry is still the
     * other user's. */
    ASSERT_EQ(run_command("chmod -R go-w " + shell_quote(folder)), 0);
    {
        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        const BuildReport stats = build(pcdata(), work / "private", &cache);
        const std::vector<std::string> lines = cache_lines(ui);
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_TRUE(contains(lines[0], "is damaged (it belongs to another user)")) << lines[0];
        EXPECT_EQ(stats.classes[FileClass::png].from_cache + 1,
                  stats.classes[FileClass::png].files);
        expect_as_reference(work / "private");
    }
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "the forged entry was not replaced";
}

TEST_F(TrustBuild, AValueThatIsNoOutputOfItsClassIsConvertedAgain) {
    ASSERT_GE(pngs.size(), 2u);
    ASSERT_GE(oggs.size(), 1u);
    TempDir work;
    const fs::path folder = work / "cache";
    {
        ConversionCache cache(folder.string());
        ScriptedFrontend ui;
        build(pcdata(), work / "first", &cache);
    }
    /* Written as the user, with checksums that check out. */
    const std::string texture = read_file(*dir / "ref" / "psp" / converted(pngs[1]));
    const std::string mp3 = read_file(*dir / "ref" / "psp" / converted(oggs[0]));
    struct Case {
        std::string path;
        std::string value;
        const char *problem;
    };
    const Case cases[] = {
        {pngs[0], texture.substr(0, texture.size() / 2), "its texture file is damaged"},
        {pngs[1], mp3, "its texture file is damaged"},
        {oggs[0], texture, "its MP3 data does not start with a frame"},
    };
    {
        ConversionCache cache(folder.string());
        for (const Case &c : cases) {
            ASSERT_TRUE(succeeded(
                cache.store_result(key_of(cache, c.path), c.value.data(), c.value.size())));
        }
    }
    ConversionCache cache(folder.string());
    ScriptedFrontend ui;
    const BuildReport stats = build(pcdata(), work / "again", &cache);
    const std::vector<std::string> lines = cache_lines(ui);
    ASSERT_EQ(lines.size(), std::size(cases)) << joined(lines);
    for (const Case &c : cases) {
        const std::string hex = key_of(cache, c.path).hex().substr(0, 12);
        EXPECT_TRUE(std::any_of(
            lines.begin(), lines.end(),
            [&](const std::string &l) { return contains(l, hex) && contains(l, c.problem); }))
            << c.path << ": " << joined(lines);
    }
    EXPECT_EQ(stats.classes[FileClass::png].files + stats.classes[FileClass::ogg].files -
                  stats.classes[FileClass::png].from_cache -
                  stats.classes[FileClass::ogg].from_cache,
              std::size(cases));
    expect_as_reference(work / "again");
}

TEST_F(TrustBuild, ACacheFolderAmongTheBuildsFoldersIsNotUsed) {
    TempDir work;
    const fs::path pc = work / "pc";
    fs::copy(pcdata(), pc, fs::copy_options::recursive);
    const fs::path out = work / "out";
    struct Case {
        const char *what;
        fs::path folder;
        const char *relation;
    };
    const Case cases[] = {
        {"the PC data folder", pc, " is the PC data folder"},
        {"inside the PC data folder", pc / "gfx" / "cache", " lies inside the PC data folder"},
        {"the PSP data folder", out / "psp", " is the PSP data folder"},
        {"inside the PSP data folder", out / "psp" / "data" / "cache",
         " lies inside the PSP data folder"},
        {"inside the game folder", out / "game" / "cache", " lies inside the game folder"},
        {"around the PSP data and game folders", out, " holds the PSP data folder"},
        {"around the PC data folder", work.path(), " holds the PC data folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConversionCache cache(c.folder.string());
        ScriptedFrontend ui;
        const BuildReport stats = build(pc, out, &cache);
        const std::vector<std::string> lines = cache_lines(ui);
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_TRUE(contains(lines[0], "the cache folder " + c.folder.string() + c.relation))
            << lines[0];
        EXPECT_EQ(
            stats.classes[FileClass::png].from_cache + stats.classes[FileClass::ogg].from_cache,
            0u);
        expect_as_reference(out);
        EXPECT_EQ(tree_differences(pc, pcdata()), "") << "written into the PC data folder";
        EXPECT_FALSE(fs::exists(c.folder / "CACHEDIR.TAG"));
        fs::remove_all(out);
    }
}

TEST_F(TrustBuild, TheCommandLineSaysWhyACacheFolderIsNotUsed) {
    TempDir work;
    const fs::path mine = work / "mine";
    write_file(mine / "last-build", "my own last build");
    std::string out;
    ASSERT_EQ(cli("generate --yes --cache-dir " + shell_quote(mine) + " " + shell_quote(pcdata()) +
                      " " + shell_quote(work / "psp") + " " + shell_quote(work / "game") + " 2>&1",
                  &out),
              0)
        << out;
    EXPECT_TRUE(contains(out, "Conversion cache: the folder " + mine.string() +
                                  " holds files and is not a conversion cache"))
        << out;
    EXPECT_EQ(read_tree(mine),
              (std::map<std::string, std::string>{{"last-build", "my own last build"}}));
    EXPECT_EQ(tree_differences(work / "game", *dir / "ref" / "game"), "");
    EXPECT_EQ(cli("cache clear --cache-dir " + shell_quote(mine) + " 2>&1", &out), 1) << out;
    EXPECT_TRUE(contains(out, "ostevin-psp cache: the folder " + mine.string())) << out;
    EXPECT_EQ(cli("cache info --cache-dir " + shell_quote(mine) + " 2>&1", &out), 1) << out;
    EXPECT_EQ(read_file(mine / "last-build"), "my own last build");
}

/* The cache folder's path in the line that says why it is not used is
 * quoted as every name is: a name with escape bytes and a line break can
 * neither drive the terminal nor forge a line. */
TEST_F(TrustBuild, TheCacheFolderIsNamedQuotedInTheRefusal) {
    TempDir work;
    const fs::path pc = work / "pc";
    fs::copy(pcdata(), pc, fs::copy_options::recursive);
    const std::string evil = "ca\x1b]0;owned\x07\nConversion cache: fine";
    struct Case {
        const char *what;
        fs::path folder;
        std::function<void(const fs::path &)> make;
        std::string says;
    };
    const Case cases[] = {
        {"holds files", work / evil, [](const fs::path &f) { write_file(f / "mine.txt", "mine"); },
         "the folder " + quote_name((work / evil).string()) + " holds files"},
        {"others can write", work / ("open-" + evil),
         [](const fs::path &f) {
             fs::create_directories(f);
             set_mode(f, 0777);
         },
         "others can write to the cache folder " + quote_name((work / ("open-" + evil)).string()) +
             " (mode 0777)"},
        {"inside the PC data folder", pc / "gfx" / evil, [](const fs::path &) {},
         "the cache folder " + quote_name((pc / "gfx" / evil).string()) +
             " lies inside the PC data folder " + pc.string()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(c.folder);
        ConversionCache cache(c.folder.string());
        ScriptedFrontend ui;
        build(pc, work / "out", &cache);
        const std::vector<std::string> lines = cache_lines(ui);
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_TRUE(contains(lines[0], c.says)) << lines[0];
        EXPECT_FALSE(contains(lines[0], evil)) << lines[0];
        EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1) << lines[0];
        fs::remove_all(work / "out");
    }
}

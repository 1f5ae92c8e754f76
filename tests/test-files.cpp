#include "build-files.h"
#include "conversion.h"
#include "package.h"
#include "test-support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

std::string read_with_service(const std::string &dir, const char *name) {
    char *data = nullptr;
    uint32_t len = 12345;
    EXPECT_TRUE(succeeded(build_read_file(dir.c_str(), name, &data, &len, UINT32_MAX)));
    std::string s(data, len);
    EXPECT_EQ(data[len], '\0') << "the buffer is zero-terminated after the data";
    std::free(data);
    return s;
}

/* What a scan reported, call by call. */
struct Found {
    // Copies, because the text a scan hands to its callback need not outlive the call.
    std::string fullpath, localpath;
    uint32_t size;
};

// The three pointers are overwritten by each report, so they show the last call only. They refer
// to locals of scan() and may be compared only while it runs.
struct ScanLog {
    std::vector<Found> found;
    void *list_arg = nullptr;
    uint32_t *count_arg = nullptr;
    void *user_arg = nullptr;
};

// The callback given to the scan. It leaves *nfiles_ptr alone on purpose: scan() can then tell
// from the unchanged count that the scan does no counting of its own and leaves that to the
// callback.
void record(void *filelist_ptr, uint32_t *nfiles_ptr, const char *fullpath, const char *localpath,
            uint32_t filesize, void *userdata) {
    ScanLog *log = static_cast<ScanLog *>(userdata);
    log->list_arg = filelist_ptr;
    log->count_arg = nfiles_ptr;
    log->user_arg = userdata;
    log->found.push_back({fullpath, localpath, filesize});
}

/* The scan of base/subdir; at the user's Abort the process ends, as a
 * front end ends it. */
std::vector<Found> scan(const std::string &base, const char *subdir, ScanLog *log_out = nullptr) {
    ScanLog log;
    int list_token = 0;
    uint32_t count = 7;
    end_like_a_front_end(
        build_scan_directory(&list_token, &count, base.c_str(), subdir, record, &log));
    if (!log.found.empty()) {
        EXPECT_EQ(log.list_arg, &list_token) << "list argument passed through";
        EXPECT_EQ(log.count_arg, &count) << "count argument passed through";
        EXPECT_EQ(log.user_arg, &log) << "user data passed through";
    }
    EXPECT_EQ(count, 7u) << "the scan itself does not touch the count";
    if (log_out) *log_out = log;
    return log.found;
}

std::vector<std::string> local_paths(const std::vector<Found> &found) {
    std::vector<std::string> v;
    for (const Found &f : found) v.push_back(f.localpath);
    return v;
}

// Takes a copy, so the caller's order is kept. Tests sort because the order in which a folder
// lists its entries is up to the file system.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(FileServices, WriteCreatesTwoMissingLevelsAndReadsBack) {
    TempDir dir;
    ScriptedFrontend ui;
    EXPECT_TRUE(succeeded(build_write_file(dir.str().c_str(), "a/b/c.txt", "hello", 5)));
    EXPECT_TRUE(fs::is_directory(dir / "a/b"));
    EXPECT_EQ(read_with_service(dir.str(), "a/b/c.txt"), "hello");
    EXPECT_TRUE(ui.retry_lines.empty());
}

TEST(FileServices, NullDirectoryTakesFilenameAsWholePath) {
    TempDir dir;
    ScriptedFrontend ui;
    const std::string path = (dir / "x/y.bin").string();
    EXPECT_TRUE(succeeded(build_write_file(nullptr, path.c_str(), "\0\1\2", 3)));
    char *data;
    uint32_t len;
    EXPECT_TRUE(succeeded(build_read_file(nullptr, path.c_str(), &data, &len, UINT32_MAX)));
    EXPECT_EQ(std::string(data, len), std::string("\0\1\2", 3));
    std::free(data);
}

TEST(FileServices, ZeroLengthWriteReplacesEarlierFile) {
    TempDir dir;
    ScriptedFrontend ui;
    write_file(dir / "f.txt", "old contents");
    EXPECT_TRUE(succeeded(build_write_file(dir.str().c_str(), "f.txt", "", 0)));
    EXPECT_TRUE(fs::exists(dir / "f.txt"));
    EXPECT_EQ(fs::file_size(dir / "f.txt"), 0u);
    EXPECT_EQ(read_with_service(dir.str(), "f.txt"), "");
    /* No temporary file is left beside it. */
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileServices, MissingFileIsAskedAboutThenReadAfterRetry) {
    TempDir dir;
    ScriptedFrontend ui;
    const std::string path = (dir / "late.txt").string();
    // The file comes into being only while the question is open, so the read can succeed only if
    // Retry opens the path afresh.
    ui.on_retry = [&](const std::string &) {
        write_file(path, "arrived");
        return true;
    };
    EXPECT_EQ(read_with_service(dir.str(), "late.txt"), "arrived");
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The system's own error text after it is left open.
    EXPECT_EQ(ui.retry_lines[0].rfind("While reading " + path + ": ", 0), 0u) << ui.retry_lines[0];
}

TEST(FileServices, ParentThatIsAFileIsAskedAboutWithTheFilesPath) {
    TempDir dir;
    ScriptedFrontend ui;
    write_file(dir / "blocker", "a file where a folder should be");
    const std::string path = (dir / "blocker/sub/out.bin").string();
    ui.on_retry = [&](const std::string &) {
        fs::remove(dir / "blocker");
        return true;
    };
    EXPECT_TRUE(succeeded(build_write_file(dir.str().c_str(), "blocker/sub/out.bin", "data", 4)));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0],
              "While writing " + path + ": Unable to create parent directory: Not a directory");
    EXPECT_EQ(read_file(path), "data");
}

TEST(FileServices, FailedWriteIsRepeatedAfterRetry) {
    TempDir dir;
    ScriptedFrontend ui;
    fs::create_directories(dir / "target.bin");  // a folder in the file's place
    ui.on_retry = [&](const std::string &) {
        fs::remove(dir / "target.bin");
        return true;
    };
    EXPECT_TRUE(succeeded(build_write_file(dir.str().c_str(), "target.bin", "abc", 3)));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0].rfind("While writing " + (dir / "target.bin").string() + ": ", 0),
              0u);
    EXPECT_EQ(read_file(dir / "target.bin"), "abc");
}

TEST(FileServices, AbortEndsTheProcessWithStatus1) {
    TempDir dir;
    const std::string d = dir.str();
    EXPECT_EXIT(
        {
            ScriptedFrontend ui;  // no script: every question is answered with Abort
            char *data;
            uint32_t len;
            end_like_a_front_end(build_read_file(d.c_str(), "missing", &data, &len, UINT32_MAX));
            std::exit(0);
        },
        testing::ExitedWithCode(1), "");
}

TEST(FileServices, ErrorLineNamesWordPathAndMessage) {
    ScriptedFrontend ui;
    ui.on_retry = [](const std::string &) { return true; };
    const char *message = "File size changed (got 6, expected 5)";
    EXPECT_TRUE(succeeded(build_report_error(Result::failure(true, "/some/where", message))));
    EXPECT_TRUE(succeeded(build_report_error(Result::failure(false, "/else", message))));
    ASSERT_EQ(ui.retry_lines.size(), 2u);
    EXPECT_EQ(ui.retry_lines[0],
              "While writing /some/where: File size changed (got 6, expected 5)");
    EXPECT_EQ(ui.retry_lines[1], "While reading /else: File size changed (got 6, expected 5)");
}

TEST(FileScan, ReportsFilesDepthFirstAndPassesOverBrokenLinks) {
    TempDir dir;
    ScriptedFrontend ui;
    write_files(dir.path(), {{"x.png", "12345"}, {"sub/y.ogg", "abc"}, {".hidden", ""}});
    fs::create_symlink(dir / "nowhere", dir / "broken");
    // A FIFO is neither a file nor a folder. Like the broken link it must be missing from the
    // report without a question, while the empty .hidden is an ordinary file and is reported with
    // size 0.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

    const std::vector<Found> found = scan(dir.str(), nullptr);
    EXPECT_EQ(sorted(local_paths(found)),
              (std::vector<std::string>{".hidden", "sub/y.ogg", "x.png"}));
    for (const Found &f : found) {
        EXPECT_EQ(f.fullpath, (dir / f.localpath).string());
        EXPECT_EQ(f.size, fs::file_size(f.fullpath)) << f.localpath;
    }
    EXPECT_TRUE(ui.retry_lines.empty());
}

TEST(FileScan, SubfolderFilesComeWhereTheSubfolderIsListed) {
    TempDir dir;
    ScriptedFrontend ui;
    for (const char *name : {"a1", "a2", "a3"}) write_file(dir / name, "x");
    for (const char *name : {"s/b1", "s/b2", "s/t/c1"}) write_file(dir / name, "y");
    const std::vector<std::string> got = local_paths(scan(dir.str(), nullptr));
    ASSERT_EQ(got.size(), 6u);
    /* The files of s (and of s/t) form one run in the report. */
    auto in_s = [](const std::string &p) { return p.rfind("s/", 0) == 0; };
    const auto first = std::find_if(got.begin(), got.end(), in_s);
    // Three of the six files lie under s, so the first of them stands at index 3 at the latest and
    // first + 3 is at most 6, the end. Their order among themselves is left open.
    EXPECT_TRUE(std::all_of(first, first + 3, in_s));
}

// The local path stays relative to the base, not to the subfolder: scanning gfx gives gfx/a.png,
// not a.png. Base plus local path therefore names the file again, and mus is not entered.
TEST(FileScan, SubdirPrefixesRelativePaths) {
    TempDir dir;
    ScriptedFrontend ui;
    write_files(dir.path(),
                {{"gfx/title/logo.png", "png"}, {"gfx/a.png", "pn"}, {"mus/m.ogg", "o"}});
    const std::vector<Found> found = scan(dir.str(), "gfx");
    EXPECT_EQ(sorted(local_paths(found)),
              (std::vector<std::string>{"gfx/a.png", "gfx/title/logo.png"}));
    for (const Found &f : found) EXPECT_EQ(f.fullpath, (dir / f.localpath).string());
}

TEST(FileScan, EmptyFolderReportsNothing) {
    TempDir dir;
    ScriptedFrontend ui;
    EXPECT_TRUE(scan(dir.str(), nullptr).empty());
    EXPECT_TRUE(ui.retry_lines.empty());
}

// Only links to a folder on the way down to the link are loops: to-root and to-a both lead to
// ancestors of a/b. alias leads to a sibling, so o.txt is reported twice, under other and under
// a/alias. Remembering every folder ever visited would wrongly drop one of the two.
TEST(FileScan, LinkBackIntoTheScanIsSkippedWithAWarning) {
    TempDir dir;
    ScriptedFrontend ui;
    write_files(dir.path(), {{"top.txt", "t"}, {"a/b/deep.txt", "d"}, {"other/o.txt", "o"}});
    fs::create_directory_symlink(dir.path(), dir / "a/b/to-root");
    fs::create_directory_symlink(dir / "a", dir / "a/b/to-a");
    fs::create_directory_symlink(dir / "other", dir / "a/alias");  // not a loop: followed

    // Holds back everything written to stderr until GetCapturedStderr, so the capture has to
    // enclose the scan.
    testing::internal::CaptureStderr();
    const std::vector<std::string> got = sorted(local_paths(scan(dir.str(), nullptr)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        got, (std::vector<std::string>{"a/alias/o.txt", "a/b/deep.txt", "other/o.txt", "top.txt"}));
    EXPECT_NE(err.find((dir / "a/b/to-root").string()), std::string::npos) << err;
    EXPECT_NE(err.find((dir / "a/b/to-a").string()), std::string::npos) << err;
    EXPECT_NE(err.find("leads back into a folder being scanned"), std::string::npos) << err;
}

// The border is the base folder pc, not the scanned subfolder gfx: the link to pc/mus counts as
// inside although mus itself is not scanned. Links leading out are followed with a warning; links
// to pc or to a folder above it are skipped with another, as following them would come back to the
// scan.
TEST(FileScan, LinksLeavingTheFolderAreFollowedAndNamed) {
    TempDir dir;
    ScriptedFrontend ui;
    write_files(dir.path(), {{"outside/secret.txt", "top secret"},
                             {"outside/folder/o.txt", "o"},
                             {"pc/gfx/a.png", "a"},
                             {"pc/mus/m.ogg", "m"}});
    fs::create_symlink(dir / "outside/secret.txt", dir / "pc/gfx/file-out");
    fs::create_directory_symlink(dir / "outside/folder", dir / "pc/gfx/folder-out");
    fs::create_symlink("../mus/m.ogg", dir / "pc/gfx/inside");           // stays inside: no word
    // Counted from pc/gfx, the three steps lead to pc, to the temporary folder and to the folder
    // that holds it.
    fs::create_directory_symlink("../../..", dir / "pc/gfx/up");         // holds the data folder
    fs::create_directory_symlink(dir / "pc", dir / "pc/gfx/root");       // is the data folder
    fs::create_directory_symlink(dir / "pc/mus", dir / "pc/gfx/music");  // inside: followed

    const std::string pc = (dir / "pc").string();
    const std::vector<std::string> got = sorted(local_paths(scan(pc, "gfx")));
    EXPECT_EQ(got, (std::vector<std::string>{"gfx/a.png", "gfx/file-out", "gfx/folder-out/o.txt",
                                             "gfx/inside", "gfx/music/m.ogg"}));
    std::string lines;
    for (const std::string &d : ui.diagnostics) lines += d;
    for (const char *link : {"file-out", "folder-out"}) {
        EXPECT_NE(lines.find("WARNING: " + pc + "/gfx/" + link +
                             " is a link to outside the folder being built\n"),
                  std::string::npos)
            << lines;
    }
    for (const char *link : {"up", "root"}) {
        EXPECT_NE(lines.find("WARNING: skipping " + pc + "/gfx/" + link +
                             ": it leads to a folder that holds the folder being built\n"),
                  std::string::npos)
            << lines;
    }
    // Two warnings for links leading out and two for skipped ones make 4, so the links inside and
    // music were followed silently.
    EXPECT_EQ(ui.diagnostics.size(), 4u) << lines;
    EXPECT_EQ(lines.find("top secret"), std::string::npos);
    EXPECT_TRUE(ui.retry_lines.empty());
}

// Unlike a link to nothing, which is passed over, a link that cannot be resolved because it runs
// in a circle is an error the user is asked about.
TEST(FileScan, LinkLoopIsAskedAboutThenScannedAfterRetry) {
    TempDir dir;
    ScriptedFrontend ui;
    write_file(dir / "ok.txt", "ok");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    // Replacing loop-a is enough for both names. If loop-b was asked about, it now resolves to the
    // new file; if loop-a was, it is a plain file itself and loop-b resolves later. Either way one
    // question suffices.
    ui.on_retry = [&](const std::string &) {
        fs::remove(dir / "loop-a");
        write_file(dir / "loop-a", "mended");
        return true;
    };
    const std::vector<std::string> got = sorted(local_paths(scan(dir.str(), nullptr)));
    /* Whichever of the pair is listed first is asked about; after the
     * mending both lead to the new file. */
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0].rfind("While reading " + (dir / "loop-").string(), 0), 0u);
    EXPECT_NE(ui.retry_lines[0].find(
                  ": Unable to read file attributes: Too many levels of symbolic links"),
              std::string::npos)
        << ui.retry_lines[0];
    EXPECT_EQ(got, (std::vector<std::string>{"loop-a", "loop-b", "ok.txt"}));
}

TEST(FileScan, FileWhosePathPassesPathMaxIsAskedAbout) {
    /* In a folder whose own path fits: the file cannot be read by its
     * path, so the build cannot go on without it; Abort ends it. */
    TempDir dir;
    // Each step adds 151 characters, so the loop ends with a length from PATH_MAX - 200 to
    // PATH_MAX - 50. The folder can still be opened by its path, but a slash and a name of 255
    // characters bring the file to at least PATH_MAX + 56.
    fs::path deep = dir.path();
    while (deep.string().size() < PATH_MAX - 200) deep /= std::string(150, 'd');
    write_file(deep / "short", "s");
    const std::string long_name(255, 'f');
    ASSERT_EQ(
        std::rename((deep / "short").c_str(), (deep.string() + "/" + long_name).c_str()) == 0 ||
            [&] {
                // The long path is too long for rename as well. Relative to an open folder only
                // the short names are resolved, so renameat can still create the file.
                const int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
                const int rc = renameat(fd, "short", fd, long_name.c_str());
                close(fd);
                return rc == 0;
            }(),
        true);
    EXPECT_EXIT(
        {
            ScriptedFrontend ui;
            ui.on_retry = [](const std::string &line) {
                // The exit test matches its pattern against the child's stderr, so the question is
                // printed there before false answers it with Abort.
                std::fprintf(stderr, "question: %s\n", line.c_str());
                return false;
            };
            scan(dir.str(), nullptr);
        },
        testing::ExitedWithCode(1),
        "question: While reading " + dir.str() +
            "/d+/.*/f{255}: Unable to read file "
            "attributes: File name too long");
}

// A starting folder that does not exist is asked about rather than taken as empty. The handler
// creates the folder along with a file, and Retry must list it anew.
TEST(FileScan, UnlistableFolderIsAskedAboutThenScannedAfterRetry) {
    TempDir dir;
    ScriptedFrontend ui;
    const std::string missing = (dir / "later").string();
    ui.on_retry = [&](const std::string &) {
        write_file(dir / "later/f.bin", "ff");
        return true;
    };
    const std::vector<Found> found = scan(missing, nullptr);
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0].rfind("While reading " + missing + ": ", 0), 0u);
    EXPECT_EQ(local_paths(found), std::vector<std::string>{"f.bin"});
}

TEST(FileScan, FileOf4GiBOrMoreIsRefusedNotCutTo32Bits) {
    TempDir dir;
    ScriptedFrontend ui;
    const fs::path big = dir / "big.bin";
    write_file(big, "");
    // Cut to 32 bits, this size would be 5. The file is shrunk to 9 bytes on Retry, so the size
    // reported at the end cannot be mistaken for the cut value.
    fs::resize_file(big, (uint64_t{1} << 32) + 5);  // sparse: takes no room
    ui.on_retry = [&](const std::string &) {
        fs::resize_file(big, 9);
        return true;
    };
    const std::vector<Found> found = scan(dir.str(), nullptr);
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0], "While reading " + big.string() +
                                     ": Unable to read file attributes: Value too large for "
                                     "defined data type");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].size, 9u);
}

// Adds three entries through the same callback signature the scan uses, then sorts them with the
// comparison made for qsort. The full path and the user data have no bearing on the entry, hence
// the placeholder and the null.
TEST(FileList, AddsCopiesAndSortsIgnoringCase) {
    FileListEntry *list = nullptr;
    uint32_t n = 0;
    for (const char *p : {"b.txt", "A.txt", "c.TXT"}) {
        std::string path = p;  // the scan's text is released after the call
        add_to_file_list(&list, &n, "/ignored", path.c_str(), static_cast<uint32_t>(path.size()),
                         nullptr);
        // Overwrites the caller's text, so an entry that kept the pointer instead of a copy would
        // not compare equal below.
        path.assign(path.size(), '#');
    }
    ASSERT_EQ(n, 3u);
    // Before the sort the entries stand in the order they were added, so index 1 is the second
    // one.
    EXPECT_STREQ(list[1].path, "A.txt");
    EXPECT_EQ(list[1].size, 5u);
    std::qsort(list, n, sizeof(FileListEntry), stricmp_ptr);
    EXPECT_STREQ(list[0].path, "A.txt");
    EXPECT_STREQ(list[1].path, "b.txt");
    EXPECT_STREQ(list[2].path, "c.TXT");
    // Each path is an allocation of its own and has to go before the array that holds the
    // pointers.
    for (uint32_t i = 0; i < n; i++) std::free(list[i].path);
    std::free(list);
}

TEST(FileList, PathComparisonFoldsAsciiCapitalsOnly) {
    struct Case {
        const char *a, *b;
        int sign;
    };
    // The cases fix the direction of folding. '_' is 95 and 'a' is 97, so a_b comes before aab;
    // folding to capitals would compare 95 with 65 and turn that round. Z folds to 122 and so
    // follows a, although its own byte, 90, is smaller. The byte E9 is 233 and follows z; as a
    // signed char it would be negative and come first.
    const Case cases[] = {
        {"abc", "ABC", 0},    {"a_b", "aab", -1},   /* '_' orders before the letters */
        {"A_B", "aab", -1},   {"gfx", "gfx/a", -1}, /* a prefix orders first */
        {"Z", "a", 1},        {"a\xE9", "az", 1},   /* bytes compare unsigned */
        {"\xC9", "\xE9", -1},                       /* only ASCII capitals fold */
        {"", "", 0},
    };
    for (const Case &c : cases) {
        const int r = path_casecmp(c.a, c.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1. The swapped call
        // must give the opposite sign, since qsort needs a consistent order.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        const int back = path_casecmp(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

/* A script is left out of the conversion and of the package alike. */
TEST(FileList, ScriptsAreTheLuaPathsWhereverTheyLie) {
    struct Case {
        const char *path;
        bool script;
    };
    const Case cases[] = {
        {"scripts/main.lua", true},
        {"ai/Guard.LUA", true},
        {"gfx/odd.Lua", true},
        {".lua", true},
        {"data/.lua", true},
        {"lua", false},
        {"a.lu", false},
        {"a.luac", false},
        {"a.lua.txt", false},
        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_script_path(c.path), c.script) << c.path;
        EXPECT_EQ(file_class(c.path) == FileClass::script, c.script) << c.path;
        FileInfo *list = nullptr;
        uint32_t n = 0;
        uint64_t namesize = 0; /* the scan's user data: a 64-bit sum */
        package_add_file(&list, &n, c.path, c.path, 1, &namesize);
        EXPECT_EQ(n, c.script ? 0u : 1u) << c.path;
        for (uint32_t i = 0; i < n; i++) {
            std::free(list[i].pathname);
            std::free(list[i].realfile);
        }
        std::free(list);
    }
}

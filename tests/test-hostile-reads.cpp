/*
 * Hostile files where the build reads its input: a pipe without a writer,
 * a link to /dev/zero, a sparse file of 100 GiB (it takes no room), a folder
 * and a file that changes size while it is read.  Each must be refused
 * before the read takes memory by it or waits on it.  The builds run in a
 * child under a memory ceiling of 1 GB (RLIMIT_AS; left out in sanitizer
 * builds, which reserve address space of their own) and an alarm, so that a
 * read that takes gigabytes or waits fails the test, not the machine.
 */
#include "bounded-read.h"
#include "build-files.h"
#include "build-runs.h"
#include "conversion-cache.h"
#include "conversion.h"
#include "data-folder.h"
#include "eboot.h"
#include "file-ends.h"
#include "engine-files.h"
#include "folder-checks.h"
#include "package.h"
#include "test-support.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHuge = uint64_t{100} << 30; /* 100 GiB, sparse */
constexpr rlim_t kCeilingBytes = rlim_t{1} << 30;
/* Each of these reads takes a moment; one that waits is ended by then. */
constexpr unsigned kAlarmSeconds = 30;

enum class Hostile { fifo, dev_zero, huge };

const char *hostile_name(Hostile h) {
    switch (h) {
        case Hostile::fifo:
            return "a pipe without a writer";
        case Hostile::dev_zero:
            return "a link to /dev/zero";
        case Hostile::huge:
            return "a sparse file of 100 GiB";
    }
    return "";
}

/* What the question says of it. */
const char *hostile_says(Hostile h) {
    return h == Hostile::huge ? "is too large: 107374182400 bytes, more than the 4294967295 allowed"
                              : "is not a regular file";
}

/* Puts the hostile file in place of whatever is at path. */
void put_hostile(Hostile h, const fs::path &path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    switch (h) {
        case Hostile::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Hostile::dev_zero:
            fs::create_symlink("/dev/zero", path);
            break;
        case Hostile::huge:
            write_file(path, "x");
            fs::resize_file(path, kHuge);
            break;
    }
}

/* Runs body in a child under the memory ceiling, with an alarm for a read
 * that would wait; the child's exit status and standard error are what
 * the death test matches. */
void under_ceiling(const std::function<void()> &body) {
    if (!kSanitizerBuild) {
        const rlimit limit = {kCeilingBytes, kCeilingBytes};
        setrlimit(RLIMIT_AS, &limit);
    }
    alarm(kAlarmSeconds);
    body();
}

/* text, matched as itself in a death test's expression. */
std::string literal(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

/* An empty folder with the six data subfolders. */
void make_data_folder(const fs::path &root) {
    for (const char *sub : kDataSubfolders) fs::create_directories(root / sub);
}

}  // namespace

/*------------------------------------------------------------------------*/

TEST(BoundedRead, RefusesAnythingButARegularFileWithinItsLimitBeforeReading) {
    TempDir dir;
    write_file(dir / "ten", "0123456789");
    write_file(dir / "empty", "");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "ten", dir / "link");
    put_hostile(Hostile::fifo, dir / "fifo");
    put_hostile(Hostile::dev_zero, dir / "zero");
    put_hostile(Hostile::huge, dir / "huge");
    struct Case {
        const char *name;
        fs::path path;
        uint64_t limit;
        LinkRule links;
        bool ok;
        Result::Cause cause;
        std::string says;
    };
    const Case cases[] = {
        {"at its limit", dir / "ten", 10, LinkRule::follow, true, Result::Cause::system, ""},
        {"empty", dir / "empty", 0, LinkRule::follow, true, Result::Cause::system, ""},
        {"a link followed", dir / "link", 10, LinkRule::follow, true, Result::Cause::system, ""},
        {"one byte over", dir / "ten", 9, LinkRule::follow, false, Result::Cause::too_large,
         "is too large: 10 bytes, more than the 9 allowed"},
        {"100 GiB within no limit but 32 bits", dir / "huge", UINT64_MAX, LinkRule::follow, false,
         Result::Cause::too_large, "is too large: 107374182400 bytes, more than the 4294967295"},
        {"a pipe", dir / "fifo", UINT32_MAX, LinkRule::follow, false, Result::Cause::not_regular,
         "is not a regular file"},
        {"/dev/zero", dir / "zero", UINT32_MAX, LinkRule::follow, false, Result::Cause::not_regular,
         "is not a regular file"},
        {"a folder", dir / "folder", UINT32_MAX, LinkRule::follow, false,
         Result::Cause::not_regular, "is a folder, not a file"},
        {"a link refused", dir / "link", 10, LinkRule::refuse, false, Result::Cause::system,
         "Failed to open file"},
        {"missing", dir / "missing", 10, LinkRule::follow, false, Result::Cause::system,
         "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *data = nullptr;
        uint32_t length = 12345;
        const Result failure = read_bounded_file(c.path.c_str(), c.limit, &data, &length, c.links);
        const Result checked = check_bounded_file(c.path.c_str(), c.limit, c.links);
        EXPECT_EQ(checked.ok(), c.ok);
        std::string bytes = "left from before";
        const Result as_string = read_bounded_file(c.path.c_str(), c.limit, bytes, c.links);
        EXPECT_EQ(as_string.ok(), c.ok);
        std::string pieces;
        const Result in_pieces = read_bounded_pieces(
            c.path.c_str(), c.limit,
            [&](const char *piece, size_t n, uint64_t at) {
                EXPECT_EQ(at, pieces.size());
                pieces.append(piece, n);
                return Result();
            },
            c.links);
        EXPECT_EQ(in_pieces.ok(), c.ok);
        EXPECT_EQ(failure.ok(), c.ok) << failure.message();
        if (failure.ok()) {
            const std::string want = c.limit ? "0123456789" : "";
            EXPECT_EQ(std::string(data, length), want);
            EXPECT_EQ(data[length], '\0');
            EXPECT_EQ(bytes, want);
            EXPECT_EQ(pieces, want);
            std::free(data);
            continue;
        }
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(bytes, "");
        EXPECT_EQ(pieces, "");
        EXPECT_EQ(failure.kind(), Result::Kind::failed);
        EXPECT_FALSE(failure.writing());
        EXPECT_EQ(failure.path(), c.path.string());
        EXPECT_EQ(failure.cause(), c.cause);
        EXPECT_NE(failure.message().find(c.says), std::string::npos) << failure.message();
        EXPECT_NE(failure.message().find(c.path.string()), std::string::npos) << failure.message();
        for (const Result *same : {&checked, &as_string, &in_pieces}) {
            EXPECT_EQ(same->message(), failure.message());
            EXPECT_EQ(same->cause(), failure.cause());
            EXPECT_EQ(same->errnum(), failure.errnum());
        }
        if (c.cause == Result::Cause::too_large) {
            EXPECT_EQ(failure.file_size(), fs::file_size(c.path));
        }
    }
}

/* A file whose bytes are more than its size said when it was opened, as a
 * file that grows while it is read: the kernel's status files are regular
 * files of size 0. */
TEST(BoundedRead, FileThatIsLongerThanItsSizeIsAFailureNotACutRead) {
    ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
    char *data = nullptr;
    uint32_t length = 0;
    const Result failure = read_bounded_file("/proc/self/status", 1 << 20, &data, &length);
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.cause(), Result::Cause::changed);
    EXPECT_NE(failure.message().find("changed size while it was read"), std::string::npos)
        << failure.message();
}

/* A failure of the piece a read hands on (a write of the copy) stops the
 * read and comes back as it is: the caller tells it from a failed read. */
TEST(BoundedRead, APiecesFailureStopsTheReadAndComesBackAsItIs) {
    TempDir dir;
    write_file(dir / "three", std::string(2 * kReadPiece + 1, 'x'));
    std::vector<uint64_t> offsets;
    const Result r = read_bounded_pieces(
        (dir / "three").c_str(), UINT32_MAX, [&](const char *, size_t n, uint64_t at) {
            offsets.push_back(at);
            EXPECT_EQ(n, kReadPiece);
            if (offsets.size() < 2) return Result();
            return Result::failure(true, "the copy", "No space left on device", ENOSPC);
        });
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, kReadPiece}));
    EXPECT_EQ(r.kind(), Result::Kind::failed);
    EXPECT_TRUE(r.writing());
    EXPECT_EQ(r.path(), "the copy");
    EXPECT_EQ(r.errnum(), ENOSPC);
    const Result gave_up =
        read_bounded_pieces((dir / "three").c_str(), UINT32_MAX,
                            [](const char *, size_t, uint64_t) { return Result::abort(); });
    EXPECT_EQ(gave_up.kind(), Result::Kind::aborted);
}

/* Telling whether a file can be read takes one byte of it, not all. */
TEST(BoundedRead, CheckReadsOneByteOfTheFile) {
    TempDir dir;
    write_file(dir / "big", std::string(16 << 20, 'x'));
    auto bytes_read = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") return value;
        }
        return uint64_t{0};
    };
    const uint64_t before = bytes_read();
    if (before == 0) GTEST_SKIP() << "this system does not count the bytes a process reads";
    EXPECT_TRUE(succeeded(check_bounded_file((dir / "big").c_str(), UINT32_MAX)));
    /* Less than the counter's own text, read twice. */
    EXPECT_LT(bytes_read() - before, 4096u);
    const Result grown = check_bounded_file("/proc/self/status", 1 << 20);
    EXPECT_FALSE(grown.ok());
    EXPECT_EQ(grown.cause(), Result::Cause::changed);
    /* A file that opens but cannot be read: root may open this one. */
    if (getuid() == 0) {
        const Result unreadable = check_bounded_file("/proc/self/mem", UINT32_MAX);
        EXPECT_FALSE(unreadable.ok());
        EXPECT_EQ(unreadable.errnum(), EIO) << unreadable.message();
    }
}

/* The questions read as they did when the toolkit read the whole file. */
TEST(BoundedRead, FailureTextIsTheToolkitsOwn) {
    TempDir dir;
    const std::string missing = (dir / "missing").string();
    GError *error = nullptr;
    gchar *contents = nullptr;
    ASSERT_FALSE(g_file_get_contents(missing.c_str(), &contents, nullptr, &error));
    char *data = nullptr;
    uint32_t length = 0;
    const Result failure = read_bounded_file(missing.c_str(), 10, &data, &length);
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.message(), error->message);
    EXPECT_EQ(failure.errnum(), ENOENT);
    g_error_free(error);
}

/* Taking the file's size before reading it: a 100 GiB file under a 1 GB
 * ceiling is refused by its size, not by a failed allocation. */
TEST(BoundedRead, HugeFileIsRefusedUnderAMemoryCeiling) {
    if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds reserve address space of their own";
    TempDir dir;
    put_hostile(Hostile::huge, dir / "huge");
    const std::string path = (dir / "huge").string();
    EXPECT_EXIT(under_ceiling([&] {
                    char *data = nullptr;
                    uint32_t length = 0;
                    const Result failure =
                        read_bounded_file(path.c_str(), UINT32_MAX, &data, &length);
                    std::fprintf(stderr, "%s\n", failure.message().c_str());
                    std::exit(!failure.ok() && failure.cause() == Result::Cause::too_large ? 0 : 1);
                }),
                ::testing::ExitedWithCode(0), "is too large");
}

/*------------------------------------------------------------------------*/

/* A read at an offset is short only where the file ends, and a failed one
 * keeps the system's error; the ends of a short file overlap. */
TEST(FileEnds, ReadsAreShortOnlyWhereTheFileEnds) {
    TempDir dir;
    write_file(dir / "ten", "0123456789");
    const UniqueFd fd(open((dir / "ten").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    struct Case {
        uint64_t offset;
        size_t length;
        const char *got;
    } cases[] = {{0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""}, {20, 4, ""}, {3, 0, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes at " << c.offset);
        std::string bytes(c.length, '?');
        size_t done = 99;
        ASSERT_TRUE(read_at(fd.get(), c.offset, bytes.data(), c.length, &done));
        EXPECT_EQ(bytes.substr(0, done), c.got);
    }
    const UniqueFd folder(open(dir.str().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    char byte;
    size_t done = 99;
    errno = 0;
    EXPECT_FALSE(read_at(folder.get(), 0, &byte, 1, &done));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(done, 0u);

    FileEnds ends;
    ASSERT_TRUE(read_file_ends((dir / "ten").c_str(), 6, 6, ends));
    EXPECT_EQ(ends.head, "012345");
    EXPECT_EQ(ends.tail, "456789");
    ASSERT_TRUE(read_file_ends((dir / "ten").c_str(), 4, 0, ends));
    EXPECT_EQ(ends.head, "0123");
    EXPECT_EQ(ends.tail, "");
    EXPECT_FALSE(read_file_ends(dir.str().c_str(), 4, 4, ends));
}

TEST(FileServices, HostileFileIsAskedAboutThenTheMendedFileIsRead) {
    alarm(kAlarmSeconds); /* a read that waits on the pipe ends the test */
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        SCOPED_TRACE(hostile_name(h));
        TempDir dir;
        const std::string path = (dir / "in.bin").string();
        put_hostile(h, path);
        ScriptedFrontend ui;
        ui.on_retry = [&](const std::string &) {
            fs::remove(path);
            write_file(path, "mended");
            return true;
        };
        char *data = nullptr;
        uint32_t length = 0;
        EXPECT_TRUE(succeeded(build_read_file(nullptr, path.c_str(), &data, &length, UINT32_MAX)));
        EXPECT_EQ(std::string(data, length), "mended");
        std::free(data);
        ASSERT_EQ(ui.retry_lines.size(), 1u);
        EXPECT_EQ(ui.retry_lines[0].rfind("While reading " + path + ": ", 0), 0u);
        EXPECT_NE(ui.retry_lines[0].find(hostile_says(h)), std::string::npos) << ui.retry_lines[0];
    }
    alarm(0);
}

TEST(FileServices, CallersTextForAFileOverItsLimit) {
    TempDir dir;
    write_file(dir / "f", "123456");
    ScriptedFrontend ui;
    ui.on_retry = [&](const std::string &) {
        write_file(dir / "f", "12345");
        return true;
    };
    char *data = nullptr;
    uint32_t length = 0;
    EXPECT_TRUE(succeeded(
        build_read_file(dir.str().c_str(), "f", &data, &length, 5, "Over by %llu against %llu")));
    std::free(data);
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0], "While reading " + (dir / "f").string() + ": Over by 6 against 5");
}

/*------------------------------------------------------------------------*/

/* A file of the PSP data folder that becomes hostile after the package
 * step's scan: asked about by the size it has now against the size the
 * scan found, before its bytes are read. */
TEST(PackageBuilder, FileThatBecomesHostileAfterTheScanIsAskedAboutBeforeItIsRead) {
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        SCOPED_TRACE(hostile_name(h));
        TempDir in, out;
        const fs::path file = in / "gfx/a.bin";
        write_file(file, "12345");
        const std::string expected =
            "While reading " + file.string() + ": " +
            (h == Hostile::huge ? "File size changed (got 107374182400, expected 5)"
                                : "“" + file.string() + "” is not a regular file");
        EXPECT_EXIT(
            under_ceiling([&] {
                ScriptedFrontend ui;
                bool replaced = false;
                /* The first pump comes after the scan. */
                ui.on_pump = [&] {
                    if (!replaced) put_hostile(h, file);
                    replaced = true;
                };
                end_like_a_front_end(build_package(in.str().c_str(), out.str().c_str(), 0.0, 1.0));
            }),
            ::testing::ExitedWithCode(1), literal("answered with Abort: " + expected));
        EXPECT_FALSE(fs::exists(out / "ostevin.dat"));
    }
}

TEST(Eboot, HostileIconIsAskedAboutBeforeItIsRead) {
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        SCOPED_TRACE(hostile_name(h));
        TempDir dir;
        const fs::path icon = dir / "in/ICON0.PNG";
        put_hostile(h, icon);
        const std::string says =
            h == Hostile::huge ? "File too large for EBOOT.PBP" : hostile_says(h);
        EXPECT_EXIT(
            under_ceiling([&] {
                ScriptedFrontend ui;
                end_like_a_front_end(build_eboot((dir / "in").c_str(), (dir / "out").c_str()));
            }),
            ::testing::ExitedWithCode(1),
            literal("answered with Abort: While reading " + icon.string() + ": ") + ".*" +
                literal(says));
        EXPECT_FALSE(fs::exists(dir / "out/EBOOT.PBP"));
    }
}

TEST(GenerateBuild, HostileTitleLogoIsAskedAboutBeforeItIsRead) {
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        SCOPED_TRACE(hostile_name(h));
        TempDir dir;
        make_data_folder(dir / "pc");
        const fs::path logo = dir / "pc" / kTitleLogoPath;
        put_hostile(h, logo);
        EXPECT_EXIT(
            under_ceiling([&] {
                ScriptedFrontend ui;
                end_like_a_front_end(create_icon0((dir / "pc").c_str(), (dir / "psp").c_str()));
            }),
            ::testing::ExitedWithCode(1),
            literal("answered with Abort: While reading " + logo.string() + ": ") + ".*" +
                literal(hostile_says(h)));
    }
}

/*------------------------------------------------------------------------*/

namespace {

/* The conversion pass over one file, scanned at 100 bytes and hostile on
 * disk: on one thread through generate_data (made hostile at the first
 * file's turn, after the scan), on several through the threaded pass with
 * the list as the scan left it. */
void run_pass(const fs::path &pc, const fs::path &psp, const char *rel, Hostile h, unsigned jobs,
              bool keep_going, BuildReport *stats) {
    BuildReport unused;
    BuildReport &report = stats ? *stats : unused;
    const GenerateRequest request = {
        .pcdata = pc, .pspout = psp, .jobs = jobs, .keep_going = keep_going};
    if (jobs == 1) {
        ScriptedFrontend ui;
        bool replaced = false;
        ui.on_pump = [&] {
            if (!replaced && !ui.counts.empty()) put_hostile(h, pc / rel);
            replaced = replaced || !ui.counts.empty();
        };
        std::vector<std::string> written;
        end_like_a_front_end(generate_data(request, {0.0, 1.0}, report, written));
        return;
    }
    put_hostile(h, pc / rel);
    char path[64];
    std::snprintf(path, sizeof(path), "%s", rel);
    const FileListEntry list[] = {{path, 100}};
    ScriptedFrontend ui;
    ConversionPass pass(request, {0.0, 1.0}, list, 1, report);
    end_like_a_front_end(generate_data_parallel(pass, jobs));
}

}  // namespace

TEST(ConversionPass, HostileInputIsAskedAboutBeforeItIsRead) {
    for (const char *rel : {"gfx/a.png", "mus/a.ogg", "data/a.bin"}) {
        for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
            for (const unsigned jobs : {1u, 4u}) {
                SCOPED_TRACE(std::string(rel) + ", " + hostile_name(h) + ", jobs " +
                             std::to_string(jobs));
                TempDir dir;
                make_data_folder(dir / "pc");
                write_file(dir / "pc" / rel, std::string(100, 'x'));
                const fs::path full = dir / "pc" / rel;
                EXPECT_EXIT(under_ceiling([&] {
                                run_pass(dir / "pc", dir / "psp", rel, h, jobs, false, nullptr);
                            }),
                            ::testing::ExitedWithCode(1),
                            literal("answered with Abort: While reading " + full.string() + ": ") +
                                ".*" + literal(hostile_says(h)));
            }
        }
    }
}

TEST(ConversionPass, KeepingGoingHostileInputIsLeftOutBeforeItIsRead) {
    for (const char *rel : {"gfx/a.png", "sfx/a.ogg", "vox/a.bin"}) {
        for (const Hostile h : {Hostile::fifo, Hostile::huge}) {
            for (const unsigned jobs : {1u, 4u}) {
                SCOPED_TRACE(std::string(rel) + ", " + hostile_name(h) + ", jobs " +
                             std::to_string(jobs));
                TempDir dir;
                make_data_folder(dir / "pc");
                write_file(dir / "pc" / rel, std::string(100, 'x'));
                EXPECT_EXIT(under_ceiling([&] {
                                BuildReport stats;
                                run_pass(dir / "pc", dir / "psp", rel, h, jobs, true, &stats);
                                for (const BuildReport::Failure &f : stats.failures)
                                    std::fprintf(stderr, "left out %s: %s\n", f.path.c_str(),
                                                 f.reason.c_str());
                                std::exit(stats.failures.size() == 1 ? 0 : 2);
                            }),
                            ::testing::ExitedWithCode(0),
                            literal(std::string("left out ") + rel + ": cannot read it: ") + ".*" +
                                literal(hostile_says(h)));
                EXPECT_FALSE(fs::exists(dir / "psp" / rel));
            }
        }
    }
}

/* A script of the PC data folder is never read: a hostile one is passed
 * over like any other. */
TEST(ConversionPass, HostileScriptIsNotRead) {
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        SCOPED_TRACE(hostile_name(h));
        TempDir dir;
        make_data_folder(dir / "pc");
        write_file(dir / "pc/scripts/a.lua", "print()");
        EXPECT_EXIT(under_ceiling([&] {
                        BuildReport stats;
                        run_pass(dir / "pc", dir / "psp", "scripts/a.lua", h, 1, false, &stats);
                        std::exit(stats.classes[FileClass::script].files == 1 ? 0 : 2);
                    }),
                    ::testing::ExitedWithCode(0), "");
        EXPECT_FALSE(fs::exists(dir / "psp/scripts/a.lua"));
    }
}

/*------------------------------------------------------------------------*/

/* The cache's record of the last build is a short file it wrote itself:
 * anything else in its place is passed over, without waiting or reading. */
TEST(ConversionCache, LastBuildRecordThatIsNotTheCachesOwnIsNotRead) {
    alarm(kAlarmSeconds); /* a read that waits on the pipe ends the test */
    TempDir dir;
    CacheCounts written;
    written.lookups[FileClass::png] = 7;
    written.hits[FileClass::png] = 5;
    ASSERT_TRUE(succeeded(cache_write_last_build((dir / "good").string(), written)));
    const fs::path record = dir / "good/last-build";
    ASSERT_TRUE(fs::is_regular_file(record));
    CacheCounts counts;
    EXPECT_TRUE(cache_read_last_build((dir / "good").string(), &counts));
    EXPECT_EQ(counts.hits[FileClass::png], 5u);

    fs::create_directories(dir / "link");
    fs::create_symlink(record, dir / "link/last-build");
    EXPECT_FALSE(cache_read_last_build((dir / "link").string(), &counts)) << "a link";
    write_file(dir / "long/last-build", std::string(5000, '\n'));
    EXPECT_FALSE(cache_read_last_build((dir / "long").string(), &counts)) << "5000 bytes";
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        put_hostile(h, dir / "hostile/last-build");
        EXPECT_FALSE(cache_read_last_build((dir / "hostile").string(), &counts)) << hostile_name(h);
    }
    alarm(0);
}

/*------------------------------------------------------------------------*/

namespace {

/* The hostile files the engine files and the one-file commands are given,
 * with a folder and a file longer than its size (the kernel's status files
 * are regular files of size 0, as a file that grows while it is read). */
enum class Given { fifo, dev_zero, huge, folder, grows };

const char *given_name(Given g) {
    switch (g) {
        case Given::fifo:
        case Given::dev_zero:
        case Given::huge:
            return hostile_name(static_cast<Hostile>(g));
        case Given::folder:
            return "a folder";
        case Given::grows:
            return "a file longer than its size";
    }
    return "";
}

/* The path of the hostile file made in dir. */
fs::path put_given(Given g, const fs::path &dir) {
    switch (g) {
        case Given::fifo:
        case Given::dev_zero:
        case Given::huge:
            put_hostile(static_cast<Hostile>(g), dir / "given");
            return dir / "given";
        case Given::folder:
            fs::create_directories(dir / "given");
            return dir / "given";
        case Given::grows:
            return "/proc/self/status";
    }
    return {};
}

/* A command of ostevin-psp run with a time limit, so that one that waits on
 * its input fails the test with the limit's status (124) instead of
 * stalling it. */
int cli_limited(const std::string &args, std::string *output) {
    return run_command("timeout 20 " + cli_path() + " " + args + " </dev/null", output);
}

constexpr Given kGivens[] = {Given::fifo, Given::dev_zero, Given::huge, Given::folder,
                             Given::grows};

}  // namespace

/* A module or script given to a build that is no regular file within its
 * limit ends in the engine files' own failure text, without waiting on it
 * or taking memory by its size. */
TEST(EngineFiles, HostileModuleOrScriptEndsInItsFailureText) {
    for (const Given g : kGivens) {
        SCOPED_TRACE(given_name(g));
        TempDir dir;
        const fs::path module = put_given(g, dir.path());
        const std::string what = "Engine module " + module.string() + ": ";
        std::string says;
        switch (g) {
            case Given::huge:
                says = what + "has 107,374,182,400 bytes; at most 33,554,432 are allowed";
                break;
            case Given::grows:
                says = what + "changed while it was read";
                break;
            default:
                says = what + "is not a regular file";
                break;
        }
        EXPECT_EXIT(under_ceiling([&] {
                        EngineFiles files;
                        std::string error;
                        const bool ok = engine_load_module(files, module.c_str(), error);
                        std::fprintf(stderr, "%s\n", error.c_str());
                        std::exit(ok ? 2 : 0);
                    }),
                    ::testing::ExitedWithCode(0), literal(says));
    }
    /* A script over what all scripts may hold together. */
    TempDir dir;
    write_file(dir / "scripts/a.lua", "x");
    fs::resize_file(dir / "scripts/a.lua", kHuge);
    EXPECT_EXIT(under_ceiling([&] {
                    EngineFiles files;
                    std::string error;
                    const bool ok = engine_load_scripts(files, (dir / "scripts").c_str(), error);
                    std::fprintf(stderr, "%s\n", error.c_str());
                    std::exit(ok ? 2 : 0);
                }),
                ::testing::ExitedWithCode(0),
                literal("Engine scripts folder " + (dir / "scripts").string() +
                        ": its scripts hold more than 67,108,864 bytes together"));
}

/* The same through the command line: reuse given a module that would block
 * the read, and every command that reads one file whole. */
TEST(CommandLine, HostileInputFileEndsInTheNormalFailureAtOnce) {
    TempDir base;
    fs::create_directories(base / "psp");
    for (const Given g : kGivens) {
        SCOPED_TRACE(given_name(g));
        TempDir dir;
        const fs::path given = put_given(g, dir.path());
        std::string out;
        EXPECT_EQ(cli_limited("reuse --module=" + shell_quote(given) + " " +
                                  shell_quote(base / "psp") + " " + shell_quote(dir / "out"),
                              &out),
                  1)
            << out;
        EXPECT_NE(out.find("Engine module " + given.string() + ": "), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir / "out/EBOOT.PBP"));
        EXPECT_EQ(cli_limited("pkg list " + shell_quote(given), &out), 1) << out;
        EXPECT_NE(out.find(given.string()), std::string::npos) << out;

        std::string reason;
        switch (g) {
            case Given::huge:
                reason = "larger than 4 GiB";
                break;
            case Given::folder:
                reason = "it is a folder";
                break;
            case Given::grows:
                reason = "it changed size while it was read";
                break;
            default:
                reason = "not a regular file";
                break;
        }
        for (const char *command : {"png2tex", "tex2png", "ogg2mp3"}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(cli_limited(std::string(command) + " " + shell_quote(given) + " " +
                                      shell_quote(dir / "result"),
                                  &out),
                      1)
                << out;
            EXPECT_NE(out.find(std::string("ostevin-psp ") + command + ": cannot read " +
                               given.string() + ": " + reason),
                      std::string::npos)
                << out;
            EXPECT_FALSE(fs::exists(dir / "result"));
        }
    }
}

/* A PSP data folder's "data-version.txt" that is no regular file holds no
 * version, told without waiting on it. */
TEST(FolderChecks, HostileDataVersionHoldsNoVersion) {
    for (const Hostile h : {Hostile::fifo, Hostile::dev_zero, Hostile::huge}) {
        SCOPED_TRACE(hostile_name(h));
        TempDir dir;
        make_data_folder(dir / "psp");
        put_hostile(h, dir / "psp/data-version.txt");
        EXPECT_EXIT(under_ceiling([&] {
                        const FolderProblem problem =
                            data_folder_problem((dir / "psp").c_str(), false);
                        std::fprintf(stderr, "%s\n", problem.text.c_str());
                        std::exit(problem.kind == FolderProblem::no_version ? 0 : 2);
                    }),
                    ::testing::ExitedWithCode(0), "no \"data-version.txt\" holding a version");
    }
    /* The number is read as before, leading space and all. */
    TempDir dir;
    make_data_folder(dir.path());
    write_file(dir / "data-version.txt", "  0x7\n");
    const FolderProblem problem = data_folder_problem(dir.str().c_str(), false);
    EXPECT_EQ(problem.kind, FolderProblem::old_version);
    EXPECT_EQ(problem.version, 7);
}

/* Standard input ("-") is read whole as a named file is: the same
 * texture from either. */
TEST(CommandLine, StandardInputReadsAsTheFileDoes) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    fs::path png;
    for (const auto &e : fs::recursive_directory_iterator(dir / "pc")) {
        if (e.path().extension() == ".png") {
            png = e.path();
            break;
        }
    }
    ASSERT_FALSE(png.empty());
    std::string out;
    ASSERT_EQ(
        cli_limited("png2tex " + shell_quote(png) + " " + shell_quote(dir / "named.tex"), &out), 0)
        << out;
    ASSERT_EQ(run_command("timeout 20 " + cli_path() + " png2tex - " +
                              shell_quote(dir / "piped.tex") + " <" + shell_quote(png),
                          &out),
              0)
        << out;
    EXPECT_EQ(read_file(dir / "piped.tex"), read_file(dir / "named.tex"));
}

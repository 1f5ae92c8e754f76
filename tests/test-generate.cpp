/*
 * The generate build end to end on generated sample data: what it leaves in
 * the PSP data folder and the game folder, the order and progress the user
 * sees, the same result on several threads, and its failures.
 */
#include "atomic-file.h"
#include "build-files.h"
#include "build-runs.h"
#include "build-trace.h"
#include "conversion.h"
#include "failure-lines.h"
#include "folder-checks.h"
#include "package-reader.h"
#include "png-fixtures.h"
#include "png-bridge.h"
#include "resources.h"
#include "sample-media.h"
#include "output-manifest.h"
#include "test-support.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

std::string with_ending(const std::string &path, const char *ending) {
    return path.substr(0, path.size() - 3) + ending;
}

/* One small sample data folder and one generate build of it on one thread,
 * shared by the tests that only look at the result. */
class GenerateBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pcdata()));
        ui = new ScriptedFrontend;
        EXPECT_TRUE(
            succeeded(generate_build(
                          {.pcdata = pcdata(), .pspout = pspout(), .gameout = gameout(), .jobs = 1})
                          .result));
    }
    static void TearDownTestSuite() {
        delete ui;
        delete dir;
    }
    static fs::path pcdata() { return *dir / "pc"; }
    static fs::path pspout() { return *dir / "psp"; }
    static fs::path gameout() { return *dir / "game"; }

    static TempDir *dir;
    static ScriptedFrontend *ui;
};

TempDir *GenerateBuild::dir = nullptr;
ScriptedFrontend *GenerateBuild::ui = nullptr;

}  // namespace

TEST_F(GenerateBuild, PspDataFolderHoldsConvertedFilesPlaceholdersAndCopies) {
    const auto source = read_tree(pcdata());
    const auto result = read_tree(pspout());
    int png = 0, ogg = 0, other = 0;
    for (const auto &[path, bytes] : source) {
        // Named copy: clang 14 cannot capture a structured binding.
        const std::string &name = path;
        const bool listed =
            std::any_of(std::begin(kDataSubfolders), std::end(kDataSubfolders),
                        [&](const char *d) { return name.rfind(std::string(d) + "/", 0) == 0; });
        if (!listed) continue;
        switch (file_class(path.c_str())) {
            case FileClass::png:
                png++;
                ASSERT_TRUE(result.count(path)) << path;
                EXPECT_EQ(result.at(path), "") << path;
                ASSERT_TRUE(result.count(with_ending(path, "tex"))) << path;
                EXPECT_EQ(result.at(with_ending(path, "tex")).substr(0, 4), "TEX\n") << path;
                break;
            case FileClass::ogg:
                ogg++;
                ASSERT_TRUE(result.count(path)) << path;
                EXPECT_EQ(result.at(path), "") << path;
                ASSERT_TRUE(result.count(with_ending(path, "mp3"))) << path;
                EXPECT_GT(result.at(with_ending(path, "mp3")).size(), 0u) << path;
                break;
            case FileClass::script:
                EXPECT_FALSE(result.count(path)) << path;
                break;
            case FileClass::other:
                other++;
                ASSERT_TRUE(result.count(path)) << path;
                EXPECT_EQ(result.at(path), bytes) << path;
                break;
        }
    }
    EXPECT_GT(png, 5);
    EXPECT_GT(ogg, 2);
    EXPECT_GT(other, 2);
    for (const auto &[path, bytes] : result) {
        EXPECT_NE(file_class(path.c_str()), FileClass::script) << path;
    }
    EXPECT_EQ(read_file(pspout() / "data-version.txt"), "5");
}

TEST_F(GenerateBuild, IconIs144x80) {
    const std::string icon = read_file(pspout() / "ICON0.PNG");
    Texture *tex = nullptr;
    ASSERT_TRUE(
        parse_png(reinterpret_cast<const uint8_t *>(icon.data()), uint32_t(icon.size()), &tex)
            .ok());
    EXPECT_EQ(tex->width, 144);
    EXPECT_EQ(tex->height, 80);
    std::free(tex);
}

TEST_F(GenerateBuild, OutputIsAcceptedForReuseAndRebuildsIdentically) {
    EXPECT_EQ(check_pspin(pspout().c_str()).kind, FolderVerdict::accept);
    TempDir again;
    {
        ScriptedFrontend quiet;
        EXPECT_TRUE(succeeded(reuse_build({.pspin = pspout(), .gameout = again.str()}).result));
    }
    const std::string differences = tree_differences(again.path(), gameout());
    EXPECT_TRUE(differences.empty()) << "the reuse build differs:\n" << differences;
}

/* The package is written during the pass where the folder turns out as
 * planned, and its files are listed from the plan where the folder was
 * watched and changed only as planned; whatever the folder's shape, and
 * whatever another program does to it during the build, it is the package
 * a reuse build writes of the folder as the build leaves it. */
TEST(GeneratePackage, WrittenDuringThePassItIsThePackageAReuseBuildWrites) {
    using Shape = std::function<void(const fs::path &pc, const fs::path &psp)>;
    struct Case {
        const char *what;
        Shape before;                                    /* before the build */
        std::function<void(const fs::path &psp)> during; /* once the pass has begun */
        bool as_planned;                                 /* the folder holds what the plan says */
    };
    const auto nothing = [](const fs::path &, const fs::path &) {};
    const auto notes = [](const fs::path &, const fs::path &psp) {
        write_file(psp / "extra/notes.bin", "the user's own");
    };
    const std::vector<Case> cases = {
        {"the sample as it is", nothing, nullptr, true},
        /* gfx/x.png, gfx/x.png.dat, gfx/x.tex: the texture comes before its
         * place is known and is read at the end; an empty file is last, after
         * a file of one byte. */
        {"outputs out of order and an empty last file",
         [](const fs::path &pc, const fs::path &) {
             std::string png;
             for (const auto &[path, bytes] : read_tree(pc)) {
                 if (file_class(path.c_str()) == FileClass::png) png = bytes;
             }
             write_file(pc / "gfx/x.png", png);
             write_file(pc / "gfx/x.png.dat", "between the placeholder and the texture");
             write_file(pc / "vox/~lasa", "1"); /* so that the last one has zero bytes before it */
             write_file(pc / "vox/~last", "");
         },
         nullptr, true},
        /* Files that no output names are planned from the listing. */
        {"a file of the user's", notes, nullptr, true},
        {"a rebuild over an earlier build and a file of the user's",
         [&](const fs::path &pc, const fs::path &psp) {
             ScriptedFrontend quiet;
             ASSERT_TRUE(succeeded(
                 generate_build({.pcdata = pc, .pspout = psp, .gameout = psp.parent_path() / "old"})
                     .result));
             notes(pc, psp);
         },
         nullptr, true},
        /* Another program's doing while the build runs: the folder is
         * packed as it is. */
        {"a file added during the build", nothing,
         [](const fs::path &psp) { write_file(psp / "sfx/added.bin", "someone else's"); }, false},
        {"a file of the user's removed during the build", notes,
         [](const fs::path &psp) { fs::remove(psp / "extra/notes.bin"); }, false},
        {"a file of the user's rewritten during the build", notes,
         [](const fs::path &psp) { write_file(psp / "extra/notes.bin", "THE USER'S OWN"); }, false},
        {"a folder of files moved in during the build", nothing,
         [](const fs::path &psp) {
             write_file(psp.parent_path() / "elsewhere/a.bin", "a");
             fs::rename(psp.parent_path() / "elsewhere", psp / "gfx/moved");
         },
         false},
    };
    bool watched = false;
    for (const Case &c : cases) {
        /* The changes are judged on the watch's thread as they come, the
         * same on any threads: those cases are built on four. */
        for (const unsigned jobs : {1u, 4u}) {
            if (c.during && jobs == 1) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(jobs) + " jobs");
            TempDir dir;
            ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
            fs::create_directories(dir / "psp");
            ASSERT_NO_FATAL_FAILURE(c.before(dir / "pc", dir / "psp"));
            ScriptedFrontend ui;
            /* The first event pump of the pass: its first file is shown. */
            bool changed = false;
            ui.on_pump = [&] {
                if (!c.during || changed || ui.files.empty() || ui.files.back() == "ICON0.PNG") {
                    return;
                }
                c.during(dir / "psp");
                changed = true;
            };
            trace_start();
            const Result built = generate_build({.pcdata = dir / "pc",
                                                 .pspout = dir / "psp",
                                                 .gameout = dir / "game",
                                                 .jobs = jobs})
                                     .result;
            const std::string trace = trace_json();
            trace_discard();
            ASSERT_TRUE(succeeded(built));
            EXPECT_EQ(changed, c.during != nullptr);
            const bool noted = trace.find("\"package folder as planned\"") != std::string::npos;
            watched |= noted;
            if (noted) {
                EXPECT_EQ(trace.find("\"package folder as planned\":1") != std::string::npos,
                          c.as_planned);
            }
            /* Written during the pass wherever the folder turned out as
             * planned; a changed one that was watched is read whole. */
            const bool during_pass =
                trace.find("\"package files written during the pass\":0") == std::string::npos &&
                trace.find("\"package files written during the pass\"") != std::string::npos;
            if (c.as_planned || noted) {
                EXPECT_EQ(during_pass, c.as_planned);
            }
            ASSERT_TRUE(
                succeeded(reuse_build({.pspin = dir / "psp", .gameout = dir / "again"}).result));
            EXPECT_TRUE(read_file(dir / "game/ostevin.dat") ==
                        read_file(dir / "again/ostevin.dat"));
            EXPECT_TRUE(read_file(dir / "game/EBOOT.PBP") == read_file(dir / "again/EBOOT.PBP"));
        }
    }
    if (!watched)
        GTEST_SKIP() << "the test folder's file system is not watched: no plan was checked";
}

TEST_F(GenerateBuild, PackageHoldsTheFolderAndTheBuiltInScripts) {
    PkgFile pkg;
    std::string error;
    ASSERT_TRUE(pkg_open((gameout() / "ostevin.dat").c_str(), pkg, error)) << error;
    std::string problem;
    EXPECT_TRUE(pkg_verify(pkg, problem)) << problem;

    std::set<std::string> stored;
    for (uint32_t i = 0; i < pkg.entry_count; i++) stored.insert(pkg_entry_name(pkg, i));
    std::set<std::string> expected;
    for (const auto &[path, bytes] : read_tree(pspout())) expected.insert(path);
    /* The record of the build's outputs is the build's, not game data. */
    EXPECT_EQ(expected.erase(kOutputManifestName), 1u);
    for (unsigned j = 0; j < kScriptDataCount; j++) expected.insert(kScriptData[j].path);
    EXPECT_EQ(stored, expected);

    /* The engine looks paths up in any letter case: each must be found
     * from its small-letter and its capital form (the hash folds A-Z). */
    for (const std::string &path : stored) {
        std::string lower = path, upper = path;
        for (char &c : lower) c = g_ascii_tolower(c);
        for (char &c : upper) c = g_ascii_toupper(c);
        const long want = pkg_find(pkg, path.c_str());
        EXPECT_EQ(pkg_find(pkg, lower.c_str()), want) << path << " looked up as " << lower;
        EXPECT_EQ(pkg_find(pkg, upper.c_str()), want) << path << " looked up as " << upper;
    }
}

TEST_F(GenerateBuild, FilesAreHandledInCaseInsensitivePathOrder) {
    /* The pass runs between its status line and the bundle's. */
    const auto pass =
        std::find(ui->statuses.begin(), ui->statuses.end(), "Generating PSP data files...");
    ASSERT_NE(pass, ui->statuses.end());
    std::vector<std::string> shown;
    for (const std::string &f : ui->files) {
        if (f == "ICON0.PNG") continue;
        if (f == "EBOOT.PBP") break;
        shown.push_back(f);
    }
    ASSERT_GT(shown.size(), 10u);
    EXPECT_TRUE(
        std::is_sorted(shown.begin(), shown.end(), [](const std::string &a, const std::string &b) {
            return path_casecmp(a.c_str(), b.c_str()) < 0;
        }));
    // Appended, not "/" + std::to_string(): g++ 12 at -O3 sees a false
    // overlap (-Wrestrict) in that operator+.
    std::string total = "/";
    total += std::to_string(shown.size());
    EXPECT_EQ(ui->counts[1], "1" + total);
}

TEST_F(GenerateBuild, ProgressStaysBelowThePackageShareUntilThePackageStarts) {
    ASSERT_EQ(ui->statuses.size(), 2u);
    const size_t package_from = ui->status_at[1];
    ASSERT_GT(package_from, 1u);
    EXPECT_EQ(ui->progress[0], 0.0);
    for (size_t i = 0; i < package_from; i++) {
        EXPECT_LT(ui->progress[i], 0.985) << i;
        if (i > 0) {
            EXPECT_GE(ui->progress[i], ui->progress[i - 1]) << i;
        }
    }
    ASSERT_LT(package_from, ui->progress.size());
    EXPECT_DOUBLE_EQ(ui->progress[package_from], 0.99);
    EXPECT_EQ(ui->progress_text[package_from], "99%");
    EXPECT_LT(ui->progress.back(), 1.0);
}

TEST_F(GenerateBuild, SeveralThreadsGiveTheSameFiles) {
    TempDir other;
    {
        ScriptedFrontend quiet;
        EXPECT_TRUE(succeeded(generate_build({.pcdata = pcdata(),
                                              .pspout = (other / "psp"),
                                              .gameout = (other / "game"),
                                              .jobs = 4})
                                  .result));
        for (size_t i = 1; i < quiet.progress.size(); i++) {
            ASSERT_GE(quiet.progress[i], quiet.progress[i - 1]) << i;
        }
    }
    const std::string psp = tree_differences(other / "psp", pspout());
    EXPECT_TRUE(psp.empty()) << "the PSP data folders of 4 threads and 1 differ:\n" << psp;
    const std::string game = tree_differences(other / "game", gameout());
    EXPECT_TRUE(game.empty()) << "the game folders of 4 threads and 1 differ:\n" << game;
}

/* One image, one sound and one copied file: before each file of the
 * one-thread pass the bar stands at 0.985 x the weighted bytes done / the
 * weighted total (PNG bytes 129.1, Ogg bytes 129, copied bytes 1), and the
 * converter moves it only within its file's share.  With threads the bar
 * also counts the work under way, so it is never behind the files done. */
TEST_F(GenerateBuild, ProgressWeighsEachClassBeforeEachFile) {
    TempDir dir;
    const struct {
        const char *path;
        std::string bytes;
        double weight;
    } files[] = {
        {"gfx/a.png", read_file(pcdata() / "gfx/sprites/bat.png"), 129.1},
        {"mus/b.ogg", read_file(pcdata() / "sfx/hit.ogg"), 129},
        {"sfx/c.txt", std::string(50000, 'c'), 1},
    };
    for (const char *sub : kDataSubfolders) fs::create_directories(dir / "pc" / sub);
    double total = 0, before[4] = {}; /* before[k]: weighted bytes ahead of file k */
    for (int k = 0; k < 3; k++) {
        ASSERT_GT(files[k].bytes.size(), 1000u) << files[k].path;
        write_file(dir / "pc" / files[k].path, files[k].bytes);
        total += files[k].weight * static_cast<double>(files[k].bytes.size());
        before[k + 1] = total;
    }
    auto percent = [](double fraction) { return std::to_string(int(std::floor(fraction * 100))); };

    for (const unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << jobs << " thread(s)");
        ScriptedFrontend ui;
        BuildReport report;
        std::vector<std::string> written;
        EXPECT_TRUE(succeeded(generate_data(
            {.pcdata = dir / "pc", .pspout = dir / ("psp" + std::to_string(jobs)), .jobs = jobs},
            {0.0, 0.985}, report, written)));
        ASSERT_FALSE(ui.counts.empty());
        ASSERT_FALSE(ui.progress.empty());
        int behind = 0; /* reports behind the files done (only the first is shown) */
        for (size_t r = 0; r < ui.progress.size(); r++) {
            /* The file the count shows at this report, from 0. */
            size_t c = 0;
            while (c + 1 < ui.count_at.size() && ui.count_at[c + 1] <= r) c++;
            ASSERT_LE(ui.count_at[c], r) << "progress reported before the first count";
            const int k = std::stoi(ui.counts[c]) - 1;
            ASSERT_TRUE(k >= 0 && k < 3) << ui.counts[c];
            const double p = ui.progress[r];
            const double start = 0.985 * before[k] / total;
            const double end = 0.985 * before[k + 1] / total;
            const bool file_starts = r == ui.count_at[c];
            if (jobs == 1 && file_starts) {
                EXPECT_NEAR(p, start, 1e-9)
                    << "before file " << ui.counts[c] << " (" << files[k].path << ") the bar shows "
                    << percent(p) << "%, it should show " << percent(start) << "%";
            }
            if (jobs == 1) {
                EXPECT_LE(p, end + 1e-9) << files[k].path << " moved the bar beyond its share";
            }
            if (p < start - 1e-9 && !(jobs == 1 && file_starts) && !behind++) {
                ADD_FAILURE() << "at file " << ui.counts[c] << " (" << files[k].path
                              << ") the bar shows " << percent(p) << "%, behind the "
                              << percent(start) << "% of the files before it";
            }
            EXPECT_LE(p, 0.985 + 1e-9);
            if (r > 0) {
                EXPECT_GE(p, ui.progress[r - 1]) << "the bar went back at report " << r;
            }
        }
        if (jobs == 1) {
            EXPECT_EQ(ui.counts, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
        }
    }
}

/* A damaged image asks Abort/Retry; mended before Retry, it converts. */
TEST(GenerateFailures, DamagedImageConvertsAfterRepairAndRetry) {
    for (unsigned jobs : {1u, 3u}) {
        TempDir dir;
        const fs::path pc = dir / "pc";
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
        const fs::path victim = pc / "gfx/broken.png";
        write_file(victim, "not a PNG at all");
        ScriptedFrontend ui;
        int asked = 0;
        ui.on_retry = [&](const std::string &line) {
            EXPECT_EQ(line,
                      "While reading gfx/broken.png: Failed to convert PNG image to PSP texture");
            if (++asked == 2)
                fs::copy_file(pc / "gfx/title/logo.png", victim,
                              fs::copy_options::overwrite_existing);
            return true;
        };
        EXPECT_TRUE(succeeded(
            generate_build(
                {.pcdata = pc, .pspout = (dir / "psp"), .gameout = (dir / "game"), .jobs = jobs})
                .result));
        EXPECT_EQ(asked, 2) << jobs;
        EXPECT_EQ(read_file(dir / "psp/gfx/broken.tex").substr(0, 4), "TEX\n") << jobs;
        EXPECT_EQ(read_file(dir / "psp/data-version.txt"), "5");
    }
}

/* Abort at a question comes back from the build as its result, and the
 * build has gone by then without a trace beside its outputs: the files
 * that waited for their names, what the workers wrote ahead, the locks.
 * Nothing after the question was done. */
TEST(GenerateFailures, AbortIsTheBuildsResultAndLeavesNoTemporaryFileOrLock) {
    for (unsigned jobs : {1u, 4u}) {
        TempDir dir;
        const fs::path pc = dir / "pc";
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
        write_file(pc / "vox/zz-broken.png", "not a PNG at all");
        ScriptedFrontend ui;
        size_t kept = 0;
        ui.on_retry = [&](const std::string &) {
            kept = build_leftovers(dir / "psp").size();
            return false;
        };
        const Result built =
            generate_build(
                {.pcdata = pc, .pspout = (dir / "psp"), .gameout = (dir / "game"), .jobs = jobs})
                .result;
        EXPECT_EQ(built.kind(), Result::Kind::aborted) << jobs;
        EXPECT_EQ(ui.retry_lines.size(), 1u) << jobs;
        EXPECT_GT(kept, 1u) << "outputs waiting for their names, and the lock";
        EXPECT_EQ(build_leftovers(dir / "psp"), std::vector<std::string>()) << jobs;
        EXPECT_EQ(build_leftovers(dir / "game"), std::vector<std::string>()) << jobs;
        EXPECT_FALSE(fs::exists(dir / "psp/data-version.txt")) << jobs;
        EXPECT_FALSE(fs::exists(dir / "game/ostevin.dat")) << jobs;
        EXPECT_EQ(ui.statuses.back(), "Generating PSP data files...") << jobs;
    }
}

/* Running out of memory ends the process at once, but first removes what
 * the build kept beside its outputs, as a stop does: the files waiting for
 * their names and the locks of both folders, so that neither folder looks
 * used.  The allocation that fails is put in the event pump once the build
 * holds its folders: on the main thread (ui_oom), and as a std::bad_alloc
 * that escapes a thread of its own. */
TEST(GenerateFailures, RunningOutOfMemoryLeavesNoTemporaryFileOrLock) {
    for (const bool escaped : {false, true}) {
        SCOPED_TRACE(escaped ? "std::bad_alloc escaping a thread" : "ui_oom");
        TempDir dir;
        const fs::path pc = dir / "pc";
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
        EXPECT_EXIT(
            {
                ui_handle_out_of_memory();
                ScriptedFrontend ui;
                ui.on_pump = [&] {
                    /* Both locks, and outputs waiting for their names. */
                    if (build_leftovers(dir / "psp").size() < 2 ||
                        build_leftovers(dir / "game").empty())
                        return;
                    if (escaped) {
                        std::thread([] { throw std::bad_alloc(); }).join();
                    }
                    ui_oom();
                };
                (void)generate_build(
                    {.pcdata = pc, .pspout = (dir / "psp"), .gameout = (dir / "game"), .jobs = 4});
                std::fprintf(stderr, "the build ended without running out of memory\n");
                std::_Exit(3);
            },
            /* From ui_oom the message goes to the front end. */
            ::testing::ExitedWithCode(1), escaped ? "Internal error: out of memory! Exiting." : "");
        EXPECT_EQ(build_leftovers(dir / "psp"), std::vector<std::string>());
        EXPECT_EQ(build_leftovers(dir / "game"), std::vector<std::string>());
        EXPECT_FALSE(fs::exists(dir / "psp/data-version.txt"));
    }
}

/* Keeping going, a file left out takes what an earlier build made of it
 * along; when that cannot be removed, the user is asked, as for a write. */
TEST(GenerateFailures, AnOldOutputThatCannotBeRemovedIsAskedAbout) {
    for (unsigned jobs : {1u, 3u}) {
        TempDir dir;
        const fs::path pc = dir / "pc", psp = dir / "psp";
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
        write_file(pc / "gfx/broken.png", "not a PNG at all");
        /* A folder stands where the old texture was: it cannot be unlinked. */
        write_file(psp / "gfx/broken.tex/inside", "old");
        write_file(psp / "gfx/broken.png", "");
        ScriptedFrontend ui;
        ui.on_retry = [&](const std::string &line) {
            EXPECT_EQ(line, "While writing " + (psp / "gfx/broken.tex").string() +
                                ": Unable to remove the old output: Is a directory");
            fs::remove_all(psp / "gfx/broken.tex");
            return true;
        };
        const BuildReport stats = generate_build({.pcdata = pc,
                                                  .pspout = psp,
                                                  .gameout = dir / "game",
                                                  .jobs = jobs,
                                                  .keep_going = true});
        EXPECT_TRUE(succeeded(stats.result));
        EXPECT_EQ(stats.left_out(), 1u);
        EXPECT_EQ(ui.retry_lines.size(), 1u) << jobs;
        EXPECT_FALSE(fs::exists(psp / "gfx/broken.tex")) << jobs;
        EXPECT_FALSE(fs::exists(psp / "gfx/broken.png")) << jobs;
        ASSERT_EQ(stats.failures.size(), 1u);
        EXPECT_EQ(stats.failures[0].path, "gfx/broken.png");
    }
}

TEST(GenerateFailures, LogoProblemsStopTheBuild) {
    struct Case {
        const char *name;
        std::string logo;
        const char *line;
    };
    /* A 100 x 100 logo is a sound PNG but too small for the icon's crop. */
    Texture small{};
    std::vector<uint8_t> block(sizeof(Texture) + 100 * 100 * 4, 0xFF);
    small.width = small.height = small.stride = 100;
    small.pixels = block.data();
    uint8_t *png;
    uint32_t png_size;
    ASSERT_TRUE(create_png(&small, &png, &png_size).ok());
    const std::string small_logo(reinterpret_cast<char *>(png), png_size);
    std::free(png);

    for (const Case &c : {Case{"corrupt", "garbage", "Failed to parse PNG file"},
                          Case{"small", small_logo, "Title logo too small"}}) {
        TempDir dir;
        for (const char *sub : kDataSubfolders) fs::create_directories(dir / "pc" / sub);
        write_file(dir / "pc/gfx/title/logo.png", c.logo);
        EXPECT_EXIT(
            {
                ScriptedFrontend ui;
                end_like_a_front_end(generate_build({.pcdata = (dir / "pc"),
                                                     .pspout = (dir / "psp"),
                                                     .gameout = (dir / "game"),
                                                     .jobs = 1})
                                         .result);
            },
            ::testing::ExitedWithCode(1), c.line)
            << c.name;
        EXPECT_FALSE(fs::exists(dir / "psp/ICON0.PNG")) << c.name;
    }
}

/* On the command line without a terminal, a failed conversion ends the build
 * with status 1; the folder it leaves has no data version, so it is refused
 * for reuse. */
TEST(GenerateCommand, FailedConversionWithoutTerminalStopsAndLeavesNoDataVersion) {
    TempDir dir;
    const fs::path pc = dir / "pc";
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    write_file(pc / "sfx/zzz-broken.ogg", "OggS but not really");
    std::string out;
    const int status = cli("generate " + pc.string() + " " + (dir / "psp").string() + " " +
                               (dir / "game").string() + " --yes",
                           &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("While reading sfx/zzz-broken.ogg: Failed to convert Ogg audio to MP3"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir / "psp/data-version.txt"));
    EXPECT_NE(
        cli("reuse " + (dir / "psp").string() + " " + (dir / "out").string() + " --yes", &out), 0);
    EXPECT_NE(out.find("This PSP data folder is out of date."), std::string::npos) << out;
}

TEST(GenerateCommand, RefusesTheSameFolderForInputAndOutput) {
    TempDir dir;
    const fs::path pc = dir / "pc";
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    std::string out;
    EXPECT_EQ(cli("generate " + pc.string() + " " + pc.string() + " " + (dir / "game").string() +
                      " --yes",
                  &out),
              1);
    EXPECT_NE(out.find("You can't use the same folder for input and output!"), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir / "game"));
}

TEST(GenerateCommand, RefusesAGameFolderInsideThePspDataFolder) {
    TempDir dir;
    const fs::path pc = dir / "pc";
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    /* The new PSP data folder need not exist yet. */
    for (const fs::path &game : {dir / "psp", dir / "psp/game", dir / "psp/./x/../game/"}) {
        std::string out;
        EXPECT_EQ(cli("generate " + pc.string() + " " + (dir / "psp").string() + " " +
                          game.string() + " --yes",
                      &out),
                  1)
            << game;
        EXPECT_NE(out.find("The game folder can't be the PSP data folder or lie inside it"),
                  std::string::npos)
            << game << ": " << out;
        EXPECT_FALSE(fs::exists(dir / "psp")) << game;
    }
    /* Relative folders, the PSP data folder not there yet. */
    for (const char *folders : {"psp ./psp/game", "./psp psp/game", "psp psp"}) {
        std::string out;
        EXPECT_EQ(run_command("cd " + shell_quote(dir.path()) + " && " + cli_path() +
                                  " generate pc " + folders + " --yes </dev/null",
                              &out),
                  1)
            << folders << ": " << out;
        EXPECT_FALSE(fs::exists(dir / "psp")) << folders;
    }
}

/* A container's CPU limit, as its control group's "cpu.max" states it: a
 * part of a CPU counts as a whole one, so that a limit of 1.5 CPUs runs two
 * conversions, not one; no quota, or a text that says nothing clear, sets
 * no limit. */
/* Longest first, but the files that take less than a core's share of the
 * whole divided by 32 last and in path order. */
TEST(GenerateThreads, ConversionsStartLongestFirstAndTheSmallestLastInPathOrder) {
    struct Case {
        const char *what;
        std::vector<double> costs;
        unsigned jobs;
        std::vector<uint32_t> order;
    };
    const std::vector<Case> cases = {
        {"none", {}, 4, {}},
        {"equal costs keep path order", {1, 1, 1}, 2, {0, 1, 2}},
        {"longest first", {1, 5, 3}, 1, {1, 2, 0}},
        /* Total 100 on 2 jobs: small is below 100 / 64 = 1.5625. */
        {"the small ones last, in path order", {0.5, 40, 1.5, 30, 1.0, 27}, 2, {1, 3, 5, 0, 2, 4}},
        /* On 4 jobs below 100 / 128 = 0.78125: only the first. */
        {"on more jobs fewer of them are small",
         {0.5, 40, 1.5, 30, 1.0, 27},
         4,
         {1, 3, 5, 2, 4, 0}},
        {"the threshold itself is not small", {1, 31}, 1, {1, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(conversion_start_order(c.costs, c.jobs), c.order) << c.what;
    }
}

TEST(GenerateThreads, TheCpuQuotaIsReadFromCpuMax) {
    const std::pair<const char *, unsigned> cases[] = {
        {"200000 100000\n", 2}, {"150000 100000", 2},
        {"100000 100000", 1},   {"50000 100000", 1},
        {"1 100000", 1},        {"250000 100000", 3},
        {"400000 50000", 8},    {"1e12 1", 1024},
        {"max 100000", 0},      {"", 0},
        {"100000", 0},          {"100000 0", 0},
        {"-5 100000", 0},       {"abc 100000", 0},
        {"100000 100000 7", 0},
    };
    for (const auto &[text, cpus] : cases) EXPECT_EQ(cpu_max_cpus(text), cpus) << text;
    EXPECT_GE(default_jobs(), 1u);
    EXPECT_LE(default_jobs(), 1024u);
}

/* While the main thread is inside an event pump (as when the build is
 * paused) or asks a question, the workers stop at their next step: the
 * process then uses no processor time until the pump returns or the
 * question is answered.  Four minutes of music, converted for a few
 * seconds, are under way through both. */
TEST(GenerateThreads, WorkersHoldWhileTheEventPumpRunsOrAQuestionIsOpen) {
    TempDir dir;
    const fs::path pc = dir / "pc";
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
    sample::Pcm pcm = sample::make_pcm(2, 44100, 240);
    for (size_t i = 0; i < pcm.samples.size(); i++) {
        pcm.samples[i] =
            0.3f * std::sin(static_cast<float>(i % 60000) * 0.01f * (1 + (i >> 16) % 7));
    }
    sample::Bytes ogg;
    std::string error;
    ASSERT_TRUE(sample::encode_ogg(pcm, -0.1f, 1, {}, &ogg, &error)) << error;
    write_file(pc / "mus/long.ogg", std::string(ogg.begin(), ogg.end()));
    /* Asked about first in path order, while the music is converted. */
    write_file(pc / "data/aaa-empty.png", "");

    /* Processor time used by the process while the main thread waits. */
    auto busy_while_waiting = [] {
        auto cpu = [] {
            rusage u;
            getrusage(RUSAGE_SELF, &u);
            return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
                   u.ru_stime.tv_usec / 1e6;
        };
        /* Time for the workers to finish the step they are in. */
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double before = cpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return cpu() - before;
    };
    ScriptedFrontend ui;
    double in_pump = -1, in_question = -1;
    ui.on_pump = [&] {
        if (in_pump >= 0 || ui.statuses.size() != 1 || ui.progress.size() < 3) return;
        in_pump = busy_while_waiting();
    };
    ui.on_retry = [&](const std::string &line) {
        EXPECT_NE(line.find("aaa-empty.png"), std::string::npos) << line;
        in_question = busy_while_waiting();
        fs::copy_file(pc / "gfx/title/logo.png", pc / "data/aaa-empty.png",
                      fs::copy_options::overwrite_existing);
        return true;
    };
    const BuildReport stats =
        generate_build({.pcdata = pc, .pspout = dir / "psp", .gameout = dir / "game", .jobs = 4});
    EXPECT_TRUE(succeeded(stats.result));
    EXPECT_EQ(read_file(dir / "psp/data-version.txt"), "5");
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_GE(in_pump, 0);
    EXPECT_LT(in_pump, 0.05);
    EXPECT_LT(in_question, 0.05);
    /* Held through both waits, the music took longer than they did. */
    EXPECT_GT(stats.longest_seconds, 1.6);
}

namespace {

/* A small PC data folder with four damaged images spread through the path
 * order: an empty one first, then an interlaced one, one too tall for a
 * texture and a 4-bit one.  The ones after the first fail fastest. */
class DamagedFolder : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        const fs::path sample = *dir / "sample";
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(sample));
        const fs::path pc = *dir / "pc";
        fs::create_directories(pc);
        for (const char *sub : kDataSubfolders) fs::create_directories(pc / sub);
        write_file(pc / "gfx/title/logo.png", read_file(sample / "gfx/title/logo.png"));
        /* Two of the sample's sounds and a few of its images and copies. */
        int sounds = 0, images = 0, copies = 0;
        for (const auto &[path, bytes] : read_tree(sample)) {
            const FileClass cls = file_class(path.c_str());
            if ((cls == FileClass::ogg && sounds++ < 2) ||
                (cls == FileClass::png && images++ < 6) ||
                (cls == FileClass::other && copies++ < 4) || cls == FileClass::script) {
                write_file(pc / path, bytes);
            }
        }
        write_file(pc / "data/aaa-empty.png", "");
        write_file(pc / "gfx/b-interlaced.png",
                   fixtures::make_png(8, 8, 8, 2, std::string(8 * 8 * 3, '\x40'), "", 1));
        write_file(pc / "mus/m-tall.png", fixtures::make_png(2048, 32768, 8, 0, ""));
        write_file(pc / "vox/zz-4bit.png", fixtures::make_png(8, 8, 4, 0, std::string(8 * 4, 0)));
    }
    static void TearDownTestSuite() { delete dir; }
    static fs::path pcdata() { return *dir / "pc"; }

    /* One generate build in a child process, from a fresh copy of the
     * folder: the first question is answered with Retry after the empty
     * image has been mended, the second with Abort.  Returns the
     * transcript up to the Abort and the progress shown, as the child
     * wrote them. */
    static void run(unsigned jobs, int run_no, std::vector<std::string> &transcript,
                    std::vector<double> &progress, int &status) {
        TempDir work;
        fs::copy(pcdata(), work / "pc", fs::copy_options::recursive);
        const fs::path record = work / "transcript";
        const pid_t child = fork();
        if (child == 0) {
            ScriptedFrontend ui;
            int asked = 0;
            ui.on_retry = [&](const std::string &) {
                if (++asked == 1) {
                    fs::copy_file(work / "pc/gfx/title/logo.png", work / "pc/data/aaa-empty.png",
                                  fs::copy_options::overwrite_existing);
                    return true;
                }
                std::string text;
                for (const std::string &line : ui.transcript) text += line + '\x1e';
                text += '\x1f';
                for (double p : ui.progress) text += std::to_string(p) + '\x1e';
                write_file(record, text);
                return false;
            };
            end_like_a_front_end(generate_build({.pcdata = (work / "pc"),
                                                 .pspout = (work / "psp"),
                                                 .gameout = (work / "game"),
                                                 .jobs = jobs})
                                     .result);
            std::_Exit(3); /* the build went on past the Abort */
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        EXPECT_FALSE(fs::exists(work / "psp/data-version.txt")) << jobs << " run " << run_no;
        const std::string text = read_file(record);
        const size_t split = text.find('\x1f');
        ASSERT_NE(split, std::string::npos) << jobs << " run " << run_no;
        transcript.clear();
        progress.clear();
        for (size_t at = 0, end; (end = text.find('\x1e', at)) < split; at = end + 1) {
            transcript.push_back(text.substr(at, end - at));
        }
        for (size_t at = split + 1, end; (end = text.find('\x1e', at)) != std::string::npos;
             at = end + 1) {
            progress.push_back(std::stod(text.substr(at, end - at)));
        }
    }

    static TempDir *dir;
};

TempDir *DamagedFolder::dir = nullptr;

}  // namespace

/* Whatever the number of threads, the user sees the same files, counts,
 * detail lines and questions in the same order: a file that failed earlier
 * in time waits for its turn in path order. */
TEST_F(DamagedFolder, EveryThreadCountShowsTheSameTranscript) {
    std::vector<std::string> reference;
    std::vector<double> progress;
    int status = 0;
    run(1, 0, reference, progress, status);
    ASSERT_EQ(status, 1);

    /* The one-thread pass: the mended image converted after Retry, the
     * interlaced one asked about with its detail line, nothing about the
     * two after it. */
    const auto ask = [&](const char *path) {
        return std::find(reference.begin(), reference.end(),
                         std::string("ask: While reading ") + path +
                             ": Failed to convert PNG image to PSP texture");
    };
    ASSERT_NE(ask("data/aaa-empty.png"), reference.end());
    ASSERT_NE(ask("gfx/b-interlaced.png"), reference.end());
    EXPECT_EQ(ask("gfx/b-interlaced.png") + 1, reference.end());
    EXPECT_TRUE(std::any_of(reference.begin(), reference.end(), [](const std::string &line) {
        return line.find("Interlaced images not supported") != std::string::npos;
    }));
    for (const std::string &line : reference) {
        EXPECT_EQ(line.find("m-tall"), std::string::npos) << line;
        EXPECT_EQ(line.find("not supported (at most"), std::string::npos) << line;
        EXPECT_EQ(line.find("Bit depth 4"), std::string::npos) << line;
    }

    for (unsigned jobs : {1u, 2u, 4u, 16u}) {
        for (int i = 0; i < 20; i++) {
            std::vector<std::string> transcript;
            run(jobs, i, transcript, progress, status);
            EXPECT_EQ(status, 1) << jobs << " run " << i;
            ASSERT_EQ(transcript, reference) << jobs << " run " << i;
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.front(), 0.0);
            for (size_t p = 1; p < progress.size(); p++) {
                ASSERT_GE(progress[p], progress[p - 1]) << jobs << " run " << i;
            }
            EXPECT_LT(progress.back(), 0.985);
        }
    }
}

/* Without a terminal the first damaged file in path order ends the build,
 * with any number of threads. */
TEST_F(DamagedFolder, WithoutTerminalTheFirstDamagedFileInPathOrderStopsTheBuild) {
    for (unsigned jobs : {1u, 2u, 4u, 16u}) {
        for (int i = 0; i < 3; i++) {
            TempDir out;
            std::string output;
            const int status =
                cli("generate " + shell_quote(pcdata()) + " " + shell_quote(out / "psp") + " " +
                        shell_quote(out / "game") + " --yes --jobs " + std::to_string(jobs),
                    &output);
            EXPECT_EQ(status, 1) << jobs << ": " << output;
            EXPECT_NE(output.find("While reading data/aaa-empty.png: Failed to convert PNG image "
                                  "to PSP texture"),
                      std::string::npos)
                << jobs << ": " << output;
            for (const char *later : {"b-interlaced", "m-tall", "zz-4bit"}) {
                EXPECT_EQ(output.find(later), std::string::npos) << jobs << ": " << output;
            }
            EXPECT_EQ(output.find("Interlaced images not supported"), std::string::npos)
                << jobs << ": " << output;
            EXPECT_FALSE(fs::exists(out / "psp/data-version.txt")) << jobs;
        }
    }
}

namespace {

/* A PC data folder of eight 1024 x 1024 pictures of noise (every texel a
 * colour of its own: the quantizer's worst case) beside the title logo. */
class LargeImages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        for (const char *sub : kDataSubfolders) fs::create_directories(pcdata() / sub);
        write_file(
            pcdata() / "gfx/title/logo.png",
            fixtures::rgba_png(fixtures::Picture(840, 439, fixtures::rgba(20, 90, 160, 255))));
        std::mt19937 random(7);
        for (int n = 0; n < 8; n++) {
            fixtures::Picture noise(1024, 1024);
            for (uint32_t &texel : noise.pixels) texel = random() | 0xFF000000u;
            write_file(pcdata() / ("gfx/noise-" + std::to_string(n) + ".png"),
                       fixtures::rgba_png(noise));
        }
    }
    static void TearDownTestSuite() { delete dir; }
    static fs::path pcdata() { return *dir / "pc"; }

    /* Runs ostevin-psp generate without a terminal and without a cache (a
     * run that took its results from an earlier one's would convert
     * nothing to keep within a budget); returns its exit status, with its
     * output and its peak resident memory in bytes. */
    static int generate(const fs::path &out, const std::vector<std::string> &options,
                        std::string &output, uint64_t &peak) {
        std::vector<std::string> words = {cli_path(),
                                          "generate",
                                          pcdata().string(),
                                          (out / "psp").string(),
                                          (out / "game").string(),
                                          "--yes",
                                          "--no-cache"};
        words.insert(words.end(), options.begin(), options.end());
        const fs::path log = out / "output";
        fs::create_directories(out);
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char *> argv;
            for (std::string &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(o, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child) return -1;
        output = read_file(log);
        fs::remove(log);
        peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static TempDir *dir;
};

TempDir *LargeImages::dir = nullptr;

/* The spans of a trace (trace_json's text, one event a line) whose line
 * holds tag ("\"cat\":\"convert\""), as start and end in microseconds. */
struct Span {
    double start, end;
};
std::vector<Span> trace_spans(const std::string &trace, const std::string &tag) {
    std::vector<Span> spans;
    size_t at = 0;
    for (size_t next; (next = trace.find('\n', at)) != std::string::npos; at = next + 1) {
        const std::string line = trace.substr(at, next - at);
        const size_t ts = line.find("\"ts\":");
        if (line.find(tag) == std::string::npos || ts == std::string::npos) continue;
        double start = 0, duration = 0;
        if (std::sscanf(line.c_str() + ts, "\"ts\":%lf,\"dur\":%lf", &start, &duration) == 2)
            spans.push_back({start, start + duration});
    }
    return spans;
}

/* The most spans under way at one moment. */
size_t most_at_once(const std::vector<Span> &spans) {
    size_t most = 0;
    for (const Span &s : spans) {
        most = std::max<size_t>(most, std::count_if(spans.begin(), spans.end(), [&](const Span &o) {
                                    return o.start <= s.start && s.start < o.end;
                                }));
    }
    return most;
}

}  // namespace

/* Eight workers for eight large pictures: without a budget they all convert
 * at once; with one, only as many as fit, and the peak stays under it.
 * The game bundle (a buffer of the engine module's size, and the module's
 * own bytes, in memory from the moment they are read) is more than a small
 * share of this budget: it is written once the conversions are done, not
 * beside them. */
TEST_F(LargeImages, ABudgetKeepsThePeakUnderItWithTheSameOutput) {
    TempDir free_run, limited_run;
    std::string output;
    uint64_t free_peak = 0, limited_peak = 0;
    ASSERT_EQ(generate(free_run.path(), {"--jobs", "8"}, output, free_peak), 0) << output;
    constexpr uint64_t kBudget = 48 << 20;
    const fs::path trace = limited_run / "trace.json";
    ASSERT_EQ(generate(limited_run.path(),
                       {"--jobs", "8", "--memory-limit", "48M", "--trace", trace.string()}, output,
                       limited_peak),
              0)
        << output;
    EXPECT_EQ(read_tree(limited_run / "psp"), read_tree(free_run / "psp"));
    EXPECT_EQ(read_tree(limited_run / "game"), read_tree(free_run / "game"));
    const std::string text = read_file(trace);
    const std::vector<Span> conversions = trace_spans(text, "\"cat\":\"convert\"");
    const std::vector<Span> bundle = trace_spans(text, "\"name\":\"EBOOT.PBP\"");
    ASSERT_EQ(conversions.size(), 9u) << text; /* the pictures and the title logo */
    ASSERT_FALSE(bundle.empty()) << text;
    for (const Span &c : conversions) {
        for (const Span &b : bundle)
            EXPECT_GE(b.start, c.end) << "the bundle is written beside a conversion";
    }
    std::printf("peak memory of the build: %.1f MB without a budget, %.1f MB with 48 MB\n",
                free_peak / 1048576.0, limited_peak / 1048576.0);
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' own memory hides the build's peak";
    EXPECT_LT(limited_peak, kBudget);
    EXPECT_GT(free_peak, kBudget); /* else the budget was never put to the test */
}

/* Memory another thread holds while the pass runs (the bundle written
 * ahead) counts in the budget: with room for two and a half conversions,
 * two convert at once alone, but only one beside a conversion's worth held
 * aside. */
TEST_F(LargeImages, MemoryHeldBesideThePassLeavesTheConversionsLess) {
    TempDir dir;
    for (const char *sub : kDataSubfolders) fs::create_directories(dir / "pc" / sub);
    for (const char *name : {"gfx/noise-0.png", "gfx/noise-1.png", "gfx/noise-2.png"})
        fs::copy_file(pcdata() / name, dir / "pc" / name);
    const std::string png = read_file(dir / "pc/gfx/noise-0.png");
    const uint64_t conversion =
        png.size() + class_info(FileClass::png).estimate(png.data(), png.size());
    ScriptedFrontend ui;
    BuildReport report;
    std::vector<std::string> written;
    HeldAside aside;
    aside.set(conversion);
    trace_start();
    const Result built = generate_data({.pcdata = dir / "pc",
                                        .pspout = dir / "psp",
                                        .jobs = 4,
                                        .memory_limit = conversion * 5 / 2},
                                       {0.0, 1.0}, report, written, nullptr, &aside);
    const std::string text = trace_json();
    trace_discard();
    ASSERT_TRUE(succeeded(built));
    const std::vector<Span> conversions = trace_spans(text, "\"cat\":\"convert\"");
    ASSERT_EQ(conversions.size(), 3u) << text;
    EXPECT_EQ(most_at_once(conversions), 1u) << text;
}

/* A file whose estimate alone passes the budget is refused in its turn,
 * with the size and the limit, on one thread and on several. */
TEST_F(LargeImages, AFileOverTheBudgetAloneIsRefused) {
    for (const char *jobs : {"1", "4"}) {
        TempDir out;
        std::string output;
        uint64_t peak = 0;
        EXPECT_EQ(generate(out.path(), {"--jobs", jobs, "--memory-limit", "8M"}, output, peak), 1)
            << output;
        EXPECT_NE(output.find("While reading gfx/noise-0.png: Failed to convert PNG image to PSP "
                              "texture: converting it would take about "),
                  std::string::npos)
            << jobs << ": " << output;
        EXPECT_NE(output.find(" of memory, more than the limit of 8 MB"), std::string::npos)
            << jobs << ": " << output;
        EXPECT_FALSE(fs::exists(out / "psp/gfx/noise-0.tex")) << jobs;
        EXPECT_FALSE(fs::exists(out / "psp/data-version.txt")) << jobs;
    }
}

/* A copy is held whole and waits for room in the budget like a conversion;
 * one larger than the whole budget is made once nothing else is under way,
 * on one thread and on several, rather than waiting for room that never
 * comes. */
TEST(GenerateCommand, ACopyLargerThanTheBudgetIsMadeAlone) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    std::string big(size_t{24} << 20, '\0');
    std::mt19937 random(3);
    for (char &c : big) c = static_cast<char>(random());
    write_file(dir / "pc/data/big.dat", big);
    /* Two seconds' work; the sanitizers make it several times slower. */
    const double kDeadline = kSanitizerBuild ? 120 : 20;
    for (const char *jobs : {"1", "4"}) {
        const fs::path out = dir / (std::string("jobs-") + jobs);
        std::string said;
        bool finished = false;
        const int status = run_command_within(
            cli_path() + " generate --yes --no-cache --memory-limit 16M --jobs " + jobs + " " +
                shell_quote(dir / "pc") + " " + shell_quote(out / "psp") + " " +
                shell_quote(out / "game") + " </dev/null",
            kDeadline, &said, &finished);
        ASSERT_TRUE(finished) << jobs << ": the build did not end within " << kDeadline << " s:\n"
                              << said;
        EXPECT_EQ(status, 0) << jobs << ": " << said;
        EXPECT_TRUE(read_file(out / "psp/data/big.dat") == big) << jobs;
    }
}

TEST(GenerateCommand, MemoryLimitWantsASize) {
    for (const char *bad : {"0", "lots", "12X", "-5M", "M", "2GG"}) {
        std::string out;
        EXPECT_EQ(run_command(cli_path() + " generate a b c --memory-limit " + bad, &out), 2)
            << bad;
        EXPECT_NE(out.find("--memory-limit wants a size such as 512M or 2G"), std::string::npos)
            << bad << ": " << out;
    }
}

/* Every converted class has its converter, its check, its memory estimate
 * and the check of a cached result; no other class has any of them. */
TEST(FileClasses, ConvertedClassesAndOnlyTheyHaveTheirFunctions) {
    for (const FileClassInfo &c : kFileClasses) {
        SCOPED_TRACE(c.json_name);
        const bool converted = c.handling == ClassHandling::convert;
        EXPECT_EQ(c.convert != nullptr, converted);
        EXPECT_EQ(c.check != nullptr, converted);
        EXPECT_EQ(c.estimate != nullptr, converted);
        EXPECT_EQ(c.output_fits != nullptr, converted);
    }
}

/* A converter and its check write nothing themselves: a file that cannot be
 * converted is a failed read of its path, whose detail lines (each ended by
 * a line break, the stage's own before the step's) are what its caller
 * shows, the same from the check as from the conversion. */
TEST(FileClasses, ConvertersCarryTheirFailureLines) {
    struct LineLog final : DiagnosticWriter {
        std::string text;
        void write_diagnostic(const char *line) override { text += line; }
    };
    struct Case {
        FileClass cls;
        const char *path;
        std::string bytes;
        const char *first, *last; /* what the first line holds, the last line */
    };
    const std::string png = fixtures::rgba_png(fixtures::Picture(8, 8, 0xFF336699));
    const Case cases[] = {
        {FileClass::png, "gfx/cut.png", png.substr(0, png.size() / 2),
         "libpng error: ", "Failed to parse PNG file\n"},
        {FileClass::png, "gfx/gui/worldmap-ui.png", png, "(clip_texture): Clip rectangle",
         "Failed to shrink image\n"},
        {FileClass::ogg, "mus/noise.ogg", std::string(300, 'x'), "ov_open() failed",
         "ov_open() failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const FileClassInfo &info = class_info(c.cls);
        LineLog written;
        diag_set_thread_writer(&written);
        void *out = nullptr;
        uint32_t length = 0;
        const Result converted =
            info.convert(c.path, c.bytes.data(), uint32_t(c.bytes.size()), &out, &length, 0, 1);
        CheckedFile checked;
        const Result check = info.check(c.path, c.bytes.data(), uint32_t(c.bytes.size()), &checked);
        diag_set_thread_writer(nullptr);
        EXPECT_EQ(written.text, "");
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(converted.kind(), Result::Kind::failed);
        EXPECT_FALSE(converted.writing());
        EXPECT_EQ(converted.path(), c.path);
        const std::vector<std::string> lines = detail_lines(converted.message());
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find(c.first), std::string::npos) << lines.front();
        EXPECT_EQ(lines.back(), c.last);
        for (const std::string &line : lines) EXPECT_EQ(line.back(), '\n') << line;
        EXPECT_EQ(check.kind(), Result::Kind::failed);
        EXPECT_EQ(check.path(), c.path);
        EXPECT_EQ(check.message(), converted.message());
    }
}

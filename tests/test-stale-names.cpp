/*
 * Nothing stale, nothing lost: a rebuild into the PSP data folder of an
 * earlier build removes the outputs of files that are gone, and names the
 * game cannot hold side by side (equal but for letter case, or two inputs
 * with one output name) are refused by generate, reuse and check.
 */
#include "build-runs.h"
#include "output-manifest.h"
#include "package-reader.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

class StaleAndClashes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        write_sample_pcdata(sample());
    }
    static void TearDownTestSuite() { delete dir; }
    static fs::path sample() { return *dir / "sample"; }

    /* A PC data folder of the title logo and the given files, where "png"
     * and "ogg" stand for an image and a sound of the sample. */
    static void small_pcdata(const fs::path &pc, const std::map<std::string, std::string> &files) {
        for (const char *sub : {"data", "gfx", "mus", "scripts", "sfx", "vox"})
            fs::create_directories(pc / sub);
        fs::create_directories(pc / "gfx/title");
        fs::copy_file(sample() / "gfx/title/logo.png", pc / "gfx/title/logo.png");
        for (const auto &[path, what] : files) {
            if (what == "png" || what == "ogg") {
                fs::create_directories((pc / path).parent_path());
                fs::copy_file(sample() / (what == "png" ? "gfx/gui/dot.png" : "sfx/coin.ogg"),
                              pc / path);
            } else {
                write_file(pc / path, what);
            }
        }
    }

    static std::set<std::string> package_names(const fs::path &package) {
        PkgFile pkg;
        std::string error;
        std::set<std::string> names;
        EXPECT_TRUE(pkg_open(package.c_str(), pkg, error)) << error;
        for (uint32_t i = 0; i < pkg.entry_count; i++) names.insert(pkg_entry_name(pkg, i));
        return names;
    }

    static TempDir *dir;
};

TempDir *StaleAndClashes::dir = nullptr;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST_F(StaleAndClashes, APatchThatRemovesOrRenamesFilesLeavesNothingOfThemInTheGame) {
    TempDir work;
    const fs::path pc = work / "pc", psp = work / "out/psp", game = work / "out/game";
    fs::copy(sample(), pc, fs::copy_options::recursive);
    {
        ScriptedFrontend ui;
        {
            const BuildReport built =
                generate_build({.pcdata = pc, .pspout = psp, .gameout = game, .jobs = 3});
            ASSERT_TRUE(succeeded(built.result));
            ASSERT_EQ(built.left_out(), 0u);
        }
    }
    /* The user's own files in the PSP data folder are never the build's. */
    write_file(psp / "data/mine.txt", "mine");
    write_file(psp / "gfx/gui/mine.tex", "mine too");

    /* The patch: an image removed, a sound renamed, a data file removed, a
     * folder's only image removed with it. */
    fs::remove(pc / "gfx/gui/dot.png");
    fs::rename(pc / "sfx/coin.ogg", pc / "sfx/coins.ogg");
    fs::remove(pc / "data/x.y");
    fs::create_directories(pc / "gfx/extra");
    ScriptedFrontend first_patch;
    fs::copy_file(sample() / "gfx/gui/font.png", pc / "gfx/extra/only.png");
    {
        const BuildReport built =
            generate_build({.pcdata = pc, .pspout = psp, .gameout = game, .jobs = 3});
        ASSERT_TRUE(succeeded(built.result));
        ASSERT_EQ(built.left_out(), 0u);
    }
    fs::remove_all(pc / "gfx/extra");

    ScriptedFrontend ui;
    {
        const BuildReport built =
            generate_build({.pcdata = pc, .pspout = psp, .gameout = game, .jobs = 3});
        ASSERT_TRUE(succeeded(built.result));
        ASSERT_EQ(built.left_out(), 0u);
    }
    const std::string said = [&] {
        std::string all;
        for (const std::string &d : ui.diagnostics) all += d;
        return all;
    }();
    EXPECT_TRUE(contains(said, "Removed 2 old outputs of files no longer in the PC data folder"))
        << said;
    EXPECT_TRUE(contains(
        [&] {
            std::string all;
            for (const std::string &d : first_patch.diagnostics) all += d;
            return all;
        }(),
        "Removed 5 old outputs"))
        << "the first patch";

    for (const char *gone : {"gfx/gui/dot.png", "gfx/gui/dot.tex", "sfx/coin.ogg", "sfx/coin.mp3",
                             "data/x.y", "gfx/extra/only.png", "gfx/extra/only.tex"}) {
        EXPECT_FALSE(fs::exists(psp / gone)) << gone;
    }
    EXPECT_FALSE(fs::exists(psp / "gfx/extra")) << "the folder the patch emptied";
    EXPECT_EQ(read_file(psp / "data/mine.txt"), "mine");
    EXPECT_EQ(read_file(psp / "gfx/gui/mine.tex"), "mine too");

    /* The rest is what a build of the patched folder into a new folder
     * makes, and the game holds nothing of the files that went. */
    ScriptedFrontend fresh_ui;
    {
        const BuildReport built = generate_build({.pcdata = pc,
                                                  .pspout = (work / "fresh/psp"),
                                                  .gameout = (work / "fresh/game"),
                                                  .jobs = 3});
        ASSERT_TRUE(succeeded(built.result));
        ASSERT_EQ(built.left_out(), 0u);
    }
    fs::remove(psp / "data/mine.txt");
    fs::remove(psp / "gfx/gui/mine.tex");
    EXPECT_EQ(tree_differences(psp, work / "fresh/psp"), "");
    const std::set<std::string> names = package_names(game / "ostevin.dat");
    for (const char *gone : {"gfx/gui/dot.tex", "sfx/coin.mp3", "data/x.y", "gfx/extra/only.tex"})
        EXPECT_EQ(names.count(gone), 0u) << gone;
    EXPECT_EQ(names.count("sfx/coins.mp3"), 1u);
    EXPECT_EQ(names.count(kOutputManifestName), 0u);
}

TEST_F(StaleAndClashes, ARecordThatNamesAnythingButOutputsRemovesNothing) {
    TempDir work;
    const fs::path pc = work / "pc", psp = work / "psp";
    small_pcdata(pc, {{"gfx/a.png", "png"}});
    write_file(work / "outside.txt", "the user's");
    write_file(psp / "ICON0.PNG", "kept: not below the data folders");
    write_file(psp / "elsewhere/x.txt", "the user's");
    fs::create_directories(psp / "data");
    fs::create_directory_symlink(work / "elsewhere", psp / "data/link");
    write_file(work / "elsewhere/y.txt", "the user's");
    std::string record = "ostevin-psp outputs 1\n";
    for (const std::string name :
         {"../outside.txt", "ICON0.PNG", "elsewhere/x.txt", "data/link/y.txt",
          "data/../../outside.txt", "/etc/hostname", "data//x", "data"})
        record += name + '\0';
    write_file(psp / kOutputManifestName, record);
    ScriptedFrontend ui;
    {
        const BuildReport built =
            generate_build({.pcdata = pc, .pspout = psp, .gameout = (work / "game"), .jobs = 2});
        ASSERT_TRUE(succeeded(built.result));
        ASSERT_EQ(built.left_out(), 0u);
    }
    EXPECT_EQ(read_file(work / "outside.txt"), "the user's");
    EXPECT_EQ(read_file(psp / "elsewhere/x.txt"), "the user's");
    EXPECT_EQ(read_file(work / "elsewhere/y.txt"), "the user's");
    EXPECT_TRUE(fs::exists(psp / "ICON0.PNG"));
}

TEST_F(StaleAndClashes, NamesTheGameCannotHoldSideBySideAreRefused) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> files;
        std::string later;
        std::string reason;
        std::string earlier_output; /* kept with --keep-going */
        std::string earlier_starts; /* its first bytes */
    };
    const Case cases[] = {
        {"files equal but for case",
         {{"data/a.txt", "a"}, {"data/A.txt", "A"}},
         "data/a.txt",
         "\"data/a.txt\" and \"data/A.txt\" differ only in letter case: the game cannot tell "
         "them apart",
         "data/A.txt",
         "A"},
        {"folders equal but for case",
         {{"gfx/GUI/x.png", "png"}, {"gfx/gui/y.png", "png"}},
         "gfx/gui/y.png",
         "the folder \"gfx/gui\" of \"gfx/gui/y.png\" and the folder \"gfx/GUI\" of "
         "\"gfx/GUI/x.png\" differ only in letter case",
         "gfx/GUI/x.tex",
         "TEX\n"},
        {"a texture's name taken by a data file",
         {{"gfx/a.png", "png"}, {"gfx/a.tex", "data"}},
         "gfx/a.tex",
         "\"gfx/a.png\" and \"gfx/a.tex\" would both be written as \"gfx/a.tex\"",
         "gfx/a.tex",
         "TEX\n"},
        {"an MP3's name taken by a data file",
         {{"sfx/x.ogg", "ogg"}, {"sfx/x.mp3", "data"}},
         "sfx/x.ogg",
         "\"sfx/x.mp3\" and \"sfx/x.ogg\" would both be written as \"sfx/x.mp3\"",
         "sfx/x.mp3",
         "data"},
        {"a texture's name in another case",
         {{"gfx/b.png", "png"}, {"gfx/B.TEX", "data"}},
         "gfx/B.TEX",
         "\"gfx/B.TEX\" and \"gfx/b.tex\" (made from \"gfx/b.png\") differ only in letter case",
         "gfx/b.tex",
         "TEX\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path pc = work / "pc";
        small_pcdata(pc, c.files);
        const std::string line = c.later + ": " + c.reason;
        std::string out;

        EXPECT_EQ(cli("check " + shell_quote(pc) + " 2>&1", &out), 1) << out;
        EXPECT_TRUE(contains(out, "Files a build would fail on (1):\n  " + line)) << out;

        const std::string folders =
            shell_quote(pc) + " " + shell_quote(work / "psp") + " " + shell_quote(work / "game");
        EXPECT_EQ(cli("generate --yes " + folders + " 2>&1", &out), 1) << out;
        EXPECT_TRUE(contains(out, c.later + ": " + c.reason)) << out;
        for (const auto &[path, bytes] : read_tree(work / "psp")) {
            EXPECT_FALSE(path.ends_with(".tex") || path.ends_with(".mp3"))
                << path << " converted before the refusal";
        }
        EXPECT_FALSE(fs::exists(work / "game/ostevin.dat"));

        EXPECT_EQ(cli("generate --yes --keep-going " + folders + " 2>&1", &out), 1) << out;
        EXPECT_TRUE(contains(out, "Files left out (1):\n  " + line)) << out;
        EXPECT_EQ(read_file(work / "psp" / c.earlier_output).substr(0, c.earlier_starts.size()),
                  c.earlier_starts);
        EXPECT_FALSE(fs::exists(work / "game/ostevin.dat"));
        EXPECT_FALSE(fs::exists(work / "psp/data-version.txt"));
    }
}

TEST_F(StaleAndClashes, ReuseRefusesNamesEqualButForCase) {
    TempDir work;
    const fs::path pc = work / "pc", psp = work / "psp";
    small_pcdata(pc, {{"gfx/a.png", "png"}});
    std::string out;
    ASSERT_EQ(cli("generate --yes " + shell_quote(pc) + " " + shell_quote(psp) + " " +
                      shell_quote(work / "first") + " 2>&1",
                  &out),
              0)
        << out;
    write_file(psp / "data/Notes.txt", "one");
    write_file(psp / "data/notes.txt", "two");
    const std::string line =
        "data/notes.txt: \"data/notes.txt\" and \"data/Notes.txt\" differ only in letter case";
    for (const char *options : {"", "--keep-going "}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(cli(std::string("reuse --yes ") + options + shell_quote(psp) + " " +
                          shell_quote(work / "game") + " 2>&1",
                      &out),
                  1)
            << out;
        EXPECT_TRUE(contains(out, line)) << out;
        EXPECT_FALSE(fs::exists(work / "game/ostevin.dat"));
    }
}

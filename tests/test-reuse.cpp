#include "build-runs.h"
#include "package-reader.h"
#include "package-test-util.h"
#include "resources.h"
#include "test-support.h"

#include <filesystem>
#include <map>
#include <string>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* A PSP data folder as a generate build leaves it, with the awkward cases. */
std::map<std::string, std::string> make_pspdata(const fs::path &dir) {
    // Twelve files, all of which must reach the package, ICON0.PNG and data-version.txt included.
    // Among them are empty files, a name with a space, one with a byte that is not UTF-8, and two
    // names that come close to .lua without ending in it. InProcessProgressRunsFromZero repeats
    // the number 12, so a new entry here means a change there.
    const std::map<std::string, std::string> files = {
        {"ICON0.PNG", "\x89PNG icon bytes"},
        {"data-version.txt", "5"},
        {"data/items.dat", std::string(1000, 'i')},
        {"data/empty.bin", ""},
        {"gfx/title/logo.png", ""},
        {"gfx/title/logo.tex", std::string(4099, 't')},
        {"gfx/Big Picture.tex", std::string(70001, 'p')},
        {"mus/song\xE9.mp3", "mp3"},
        {"scripts/lua", "a file named lua is kept"},
        {"scripts/notes.lu", "kept"},
        {"sfx/a/b/c/deep.wav", "deep"},
        {"vox/.hidden", "h"},
    };
    write_files(dir, files);
    // Written to disk but kept out of the returned map, so the map stays equal to what a build
    // packs. The extension counts in any letter case, and a name that is nothing but ".lua" counts
    // too.
    for (const char *lua : {"scripts/main.lua", "gfx/Odd.LUA", "sfx/x.Lua", "vox/.lua"}) {
        write_file(dir / lua, "-- left out");
    }
    return files;
}

}  // namespace

TEST(ReuseBuild, PacksTheFolderAndTheScriptsAndReadsBack) {
    TempDir work;
    const std::map<std::string, std::string> source = make_pspdata(work / "psp");
    std::string out;
    ASSERT_EQ(
        cli("reuse --yes " + shell_quote(work / "psp") + " " + shell_quote(work / "game"), &out), 0)
        << out;
    EXPECT_NE(out.find("Building Ostevin for PSP..."), std::string::npos) << out;
    EXPECT_NE(out.find("Finished!"), std::string::npos) << out;

    const fs::path pkg = work / "game/ostevin.dat";
    ASSERT_EQ(cli("pkg verify " + shell_quote(pkg), &out), 0) << out;
    const size_t expected_files = source.size() + kScriptDataCount;
    EXPECT_NE(out.find("OK: " + std::to_string(expected_files) + " files"), std::string::npos)
        << out;

    ASSERT_EQ(cli("pkg extract " + shell_quote(pkg) + " " + shell_quote(work / "x"), &out), 0)
        << out;
    std::map<std::string, std::string> expected = source;
    for (unsigned j = 0; j < kScriptDataCount; j++) {
        expected[kScriptData[j].path] = kScriptData[j].data;
    }
    const std::map<std::string, std::string> got = read_tree(work / "x");
    EXPECT_EQ(got.size(), expected.size());
    for (const auto &[path, data] : expected) {
        const auto it = got.find(path);
        ASSERT_NE(it, got.end()) << "missing " << path;
        EXPECT_TRUE(it->second == data) << "contents differ: " << path;
    }
    for (const char *lua : {"scripts/main.lua", "gfx/Odd.LUA", "sfx/x.Lua", "vox/.lua"}) {
        EXPECT_EQ(got.count(lua), 0u) << lua << " should be left out";
    }

    ASSERT_EQ(cli("pkg list " + shell_quote(pkg), &out), 0);
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), expected_files);
    EXPECT_NE(out.find("     70001  \"gfx/Big Picture.tex\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("         0  \"data/empty.bin\"\n"), std::string::npos);

    EXPECT_EQ(read_file(work / "game/EBOOT.PBP").substr(352, source.at("ICON0.PNG").size()),
              source.at("ICON0.PNG"));
}

TEST(ReuseBuild, InProcessProgressRunsFromZero) {
    TempDir work;
    make_pspdata(work / "psp");
    ScriptedFrontend ui;
    EXPECT_TRUE(
        succeeded(reuse_build({.pspin = (work / "psp"), .gameout = (work / "game")}).result));
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.front(), 0.0);
    EXPECT_EQ(ui.progress_text.front(), "0%");
    EXPECT_LT(ui.progress.back(), 1.0);
    for (size_t i = 1; i < ui.progress.size(); i++) EXPECT_GE(ui.progress[i], ui.progress[i - 1]);
    const std::string total = std::to_string(12 + kScriptDataCount);
    EXPECT_EQ(ui.counts.front(), "---") << "the bundle step clears the count";
    EXPECT_EQ(ui.counts[1], "1/" + total);
    EXPECT_EQ(ui.counts.back(), total + "/" + total);
    EXPECT_EQ(ui.files.front(), "EBOOT.PBP");
    EXPECT_TRUE(ui.retry_lines.empty());
}

TEST(ReuseBuild, ReplacesAnEarlierBuildInTheGameFolder) {
    TempDir work;
    make_pspdata(work / "psp");
    std::string out;
    ASSERT_EQ(
        cli("reuse --yes " + shell_quote(work / "psp") + " " + shell_quote(work / "game"), &out), 0)
        << out;
    // Both files shrink, the icon from 15 bytes to 8 and items.dat from 1000 to 7, so old bytes
    // left behind by the first build would show up in the reads below.
    write_file(work / "psp/ICON0.PNG", "new icon");
    write_file(work / "psp/data/items.dat", "changed");
    ASSERT_EQ(
        cli("reuse --yes " + shell_quote(work / "psp") + " " + shell_quote(work / "game"), &out), 0)
        << out;
    // The first build left the game folder filled, which raises the overwrite question; --yes
    // answers it and the output says so.
    EXPECT_NE(out.find("Continuing (--yes)"), std::string::npos) << out;
    EXPECT_EQ(read_file(work / "game/EBOOT.PBP").substr(352, 8), "new icon");
    PkgFile pkg;
    std::string error, contents;
    ASSERT_TRUE(pkg_open((work / "game/ostevin.dat").c_str(), pkg, error)) << error;
    // Read through the package functions instead of an extract, so the entry is looked up by its
    // path.
    ASSERT_TRUE(pkg_read_entry(pkg, pkg_find(pkg, "data/items.dat"), contents, error));
    EXPECT_EQ(contents, "changed");
}

TEST(ReuseCommand, QuestionsWithoutATerminalAreRefused) {
    TempDir work;
    make_pspdata(work / "psp");
    // One file is enough to make the folder non-empty and bring up the question. Without --yes and
    // with no terminal to answer it, the command has to stop before it writes either output file.
    write_file(work / "game/old.txt", "not empty");
    std::string out;
    EXPECT_EQ(cli("reuse " + shell_quote(work / "psp") + " " + shell_quote(work / "game"), &out), 1)
        << out;
    EXPECT_NE(out.find("Do you want to overwrite this folder?"), std::string::npos) << out;
    EXPECT_NE(out.find("pass --yes"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(work / "game/ostevin.dat"));
    EXPECT_FALSE(fs::exists(work / "game/EBOOT.PBP"));
}

TEST(ReuseCommand, RefusesAFolderThatIsNotPspData) {
    TempDir work;
    make_pspdata(work / "psp");
    // Takes away one of the subfolders, with its files. --yes answers questions but does not
    // override this check.
    fs::remove_all(work / "psp/vox");
    std::string out;
    EXPECT_EQ(
        cli("reuse --yes " + shell_quote(work / "psp") + " " + shell_quote(work / "game"), &out), 1)
        << out;
    EXPECT_NE(out.find("This doesn't look like an Ostevin data folder!"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(work / "game/ostevin.dat"));
}

TEST(ReuseCommand, AcceptsOnlyDataVersion5) {
    // Leading space, a leading zero, a hex prefix and text after the number are tolerated: " 5
    // junk" reads as 5. Text without a number, an empty file and a missing file (nullptr) are
    // refused just like a wrong version.
    const std::pair<const char *, bool> cases[] = {
        {"5", true},  {"05", true}, {"0x5", true}, {" 5 junk", true}, {"5\n", true},
        {"4", false}, {"6", false}, {"", false},   {"five", false},   {nullptr, false},
    };
    for (const auto &[text, accepted] : cases) {
        // A fresh folder for each case, or the package from an accepted case would still be there
        // when a refused one is checked.
        TempDir work;
        make_pspdata(work / "psp");
        if (text) {
            write_file(work / "psp/data-version.txt", text);
        } else {
            fs::remove(work / "psp/data-version.txt");
        }
        std::string out;
        const int status = cli(
            "reuse --yes " + shell_quote(work / "psp") + " " + shell_quote(work / "game"), &out);
        // Keeps the null pointer of the last case out of the string and the stream.
        const std::string what = text ? std::string("\"") + text + "\"" : "no file";
        EXPECT_EQ(status, accepted ? 0 : 1) << what << ": " << out;
        // Checks both directions: the message appears for a refused version and stays away for an
        // accepted one.
        EXPECT_EQ(out.find("This PSP data folder is out of date.") != std::string::npos, !accepted)
            << what << ": " << out;
        EXPECT_EQ(fs::exists(work / "game/ostevin.dat"), accepted) << what;
    }
}

TEST(ReuseCommand, RefusesAGameFolderInsideThePspDataFolder) {
    TempDir work;
    make_pspdata(work / "psp");
    fs::create_directory_symlink(work / "psp", work / "link");
    // The test is on where a path leads, not on its spelling: link/out ends up in psp/out and
    // psp/./a/../b in psp/b, though neither exists yet. psp2 merely starts with the same letters
    // and is a sibling, so it is accepted.
    const std::pair<fs::path, bool> cases[] = {
        {work / "psp", true},          {work / "psp/", true},     {work / "psp/out", true},
        {work / "psp/./a/../b", true}, {work / "link/out", true}, {work / "psp2", false},
        {work / "game", false},
    };
    for (const auto &[game, refused] : cases) {
        std::string out;
        const int status =
            cli("reuse --yes " + shell_quote(work / "psp") + " " + shell_quote(game), &out);
        EXPECT_EQ(status, refused ? 1 : 0) << game << ": " << out;
        EXPECT_EQ(out.find("can't be the PSP data folder or lie inside it") != std::string::npos,
                  refused)
            << game << ": " << out;
    }
    // All cases share one psp folder, so anything a refused run had written into it would still be
    // here.
    EXPECT_FALSE(fs::exists(work / "psp/ostevin.dat"));
    EXPECT_FALSE(fs::exists(work / "psp/out"));
}

TEST(ReuseCommand, UsageErrors) {
    std::string out;
    EXPECT_EQ(cli("reuse", &out), 2);
    EXPECT_EQ(cli("reuse onlyone", &out), 2);
    EXPECT_EQ(cli("reuse a b c", &out), 2);
    EXPECT_EQ(cli("reuse --bogus a b", &out), 2);
    EXPECT_NE(out.find("unknown option '--bogus'"), std::string::npos) << out;
    EXPECT_EQ(cli("reuse --help", &out), 0);
    EXPECT_NE(out.find("ostevin-psp reuse [OPTION"), std::string::npos) << out;
}

TEST(PkgCommand, ExtractRefusesPathsThatLeaveTheFolder) {
    // Not all of these point outside: "a//b.txt", "dir/" and "./x.txt" would stay in the folder
    // but are refused as well, as is the empty name.
    const char *const unsafe[] = {"../evil.txt", "/tmp/abs.txt", "a//b.txt", "dir/",
                                  "./x.txt",     "a/../../b",    "a/..",     ""};
    for (const char *path : unsafe) {
        TempDir work;
        // ok.txt is a good entry in each package; one bad name has to stop the whole extraction,
        // not just its own file.
        write_file(work / "p.dat", make_reference_package(
                                       {plain_entry("ok.txt", "fine"), plain_entry(path, "bad")}));
        std::string out;
        EXPECT_EQ(
            cli("pkg extract " + shell_quote(work / "p.dat") + " " + shell_quote(work / "x/y"),
                &out),
            1)
            << path << ": " << out;
        EXPECT_NE(out.find("refusing to extract \"" + std::string(path) + "\""), std::string::npos)
            << out;
        EXPECT_FALSE(fs::exists(work / "x/y/ok.txt")) << "nothing is written before the check";
        // The target is x/y and not x, so that "../evil.txt" would land in x, inside the TempDir
        // where it can be looked for.
        EXPECT_FALSE(fs::exists(work / "x/evil.txt"));
        EXPECT_FALSE(fs::exists(work / "b"));
    }
}

TEST(PkgCommand, ExtractTreatsBackslashesAsBytesAndFollowsNoLinks) {
    TempDir work;
    // On a POSIX system a backslash is an ordinary character, so the first entry is one file with
    // an odd name directly in x, and its ".." is no path step.
    write_file(work / "p.dat", make_reference_package({plain_entry("a\\..\\b.txt", "bs"),
                                                       plain_entry("sub/deep/f", "f")}));
    std::string out;
    ASSERT_EQ(
        cli("pkg extract " + shell_quote(work / "p.dat") + " " + shell_quote(work / "x"), &out), 0)
        << out;
    EXPECT_EQ(read_file(work / "x/a\\..\\b.txt"), "bs");
    EXPECT_EQ(read_file(work / "x/sub/deep/f"), "f");

    /* A link already in the target folder is not a way out of it. */
    fs::create_directories(work / "outside");
    fs::create_directories(work / "y");
    // Stands where the entry "sub/deep/f" needs a folder; following it would create
    // outside/deep/f.
    fs::create_directory_symlink(work / "outside", work / "y/sub");
    // Stands where the entry "link" needs a file. Its target does not exist, so an ordinary open
    // for writing would go through the link and create it.
    fs::create_symlink(work / "outside/target", work / "y/link");
    write_file(work / "p2.dat", make_reference_package({plain_entry("sub/deep/f", "f")}));
    EXPECT_EQ(
        cli("pkg extract " + shell_quote(work / "p2.dat") + " " + shell_quote(work / "y"), &out), 1)
        << out;
    write_file(work / "p3.dat", make_reference_package({plain_entry("link", "l")}));
    EXPECT_EQ(
        cli("pkg extract " + shell_quote(work / "p3.dat") + " " + shell_quote(work / "y"), &out), 1)
        << out;
    // One check for both runs: neither the folder link nor the file link let anything through.
    EXPECT_TRUE(fs::is_empty(work / "outside"));
}

TEST(PkgCommand, StoredNamesAreQuotedWherePrinted) {
    /* A title escape, a forged listing row and bytes that are not UTF-8:
     * printed as escapes, one row per record. */
    TempDir work;
    // The line break and the padded 9 imitate the start of a listing row; after them come an
    // escape character and a bell.
    const std::string forged = std::string("a\n         9  b") + "\x1B]0;pwned\x07.txt";
    write_file(work / "p.dat", make_reference_package({plain_entry(forged, "x"),
                                                       plain_entry("caf\xC3\xA9/\xFF.txt", "yz")}));
    std::string out;
    ASSERT_EQ(cli("pkg list " + shell_quote(work / "p.dat"), &out), 0) << out;
    // Two records give two rows. Control characters become escapes, the valid UTF-8 of the é
    // passes as it is, and the lone byte FF is escaped.
    EXPECT_EQ(out,
              "         1  \"a\\n         9  b\\x1B]0;pwned\\a.txt\"\n"
              "         2  \"caf\xC3\xA9/\\xFF.txt\"\n");
    EXPECT_EQ(out.find('\x1B'), std::string::npos);

    /* verify names the record the same way. */
    std::string bad = make_reference_package({plain_entry("\x1B[2Jx", "x")});
    // The header takes 16 bytes, so byte 16 opens record 0. With one bit flipped, the stored hash
    // no longer fits the name and verify has to print that name.
    bad[16] ^= 1; /* the hash */
    write_file(work / "bad.dat", bad);
    EXPECT_EQ(cli("pkg verify " + shell_quote(work / "bad.dat"), &out), 1);
    EXPECT_NE(out.find("record 0 (\"\\x1B[2Jx\")"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1B'), std::string::npos);
}

TEST(PkgCommand, ReportsDamageAndUsage) {
    TempDir work;
    std::string good =
        make_reference_package({plain_entry("a.txt", "hello"), plain_entry("B.dat", "xyz")});
    std::string bad = good;
    // The two bytes are read high byte first: 10 00 gives 4096, where the right value 16 is stored
    // as 00 10.
    bad[4] = 0x10; /* header_size read as 4096 */
    bad[5] = 0x00;
    write_file(work / "good.dat", good);
    write_file(work / "bad.dat", bad);
    write_file(work / "trail.dat", good + "x");
    std::string out;
    EXPECT_EQ(cli("pkg verify " + shell_quote(work / "good.dat"), &out), 0) << out;
    // The contents are 5 + 3 = 8 bytes; the name table holds two names of five letters with one
    // more byte each, 12 in all.
    EXPECT_NE(out.find("OK: 2 files (0 compressed), 8 bytes of contents, name table 12 bytes, 79 "
                       "bytes in all"),
              std::string::npos)
        << out;
    EXPECT_EQ(cli("pkg list " + shell_quote(work / "good.dat"), &out), 0);
    // Rows follow the order of the records in the package, which here is not the order the entries
    // were given in.
    EXPECT_EQ(out, "         3  \"B.dat\"\n         5  \"a.txt\"\n");
    for (const char *sub : {"list", "verify"}) {
        EXPECT_EQ(cli(std::string("pkg ") + sub + " " + shell_quote(work / "bad.dat"), &out), 1)
            << sub;
        EXPECT_NE(out.find("header_size is 4096, want 16"), std::string::npos) << out;
    }
    // One byte past the end is enough to fail: 79 + 1 = 80.
    EXPECT_EQ(cli("pkg verify " + shell_quote(work / "trail.dat"), &out), 1);
    EXPECT_NE(out.find("the file is 80 bytes; the last entry ends at 79"), std::string::npos)
        << out;
    // A file that is missing or damaged is a failed job, status 1, not a usage error.
    EXPECT_EQ(cli("pkg verify " + shell_quote(work / "missing.dat"), &out), 1);
    EXPECT_EQ(
        cli("pkg extract " + shell_quote(work / "bad.dat") + " " + shell_quote(work / "x"), &out),
        1);

    // No subcommand, too few arguments, too many, and an unknown subcommand.
    for (const char *args : {"pkg", "pkg list", "pkg verify a b", "pkg extract a", "pkg pack a"}) {
        EXPECT_EQ(cli(args, &out), 2) << args;
    }
    EXPECT_EQ(cli("pkg --help", &out), 0);
    EXPECT_NE(out.find("extract FILE DIR"), std::string::npos) << out;
}

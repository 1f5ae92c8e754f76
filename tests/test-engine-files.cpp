/*
 * Engine files chosen at run time: a build given a module and a folder of
 * scripts packs those (read back with eboot info and pkg list/extract), and
 * engine files that break a rule are refused before anything is written,
 * naming the file and the rule; the same rules hold for the files built in
 * at build time.
 */
#include "engine-files.h"
#include "test-support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* A PSP data folder as a generate build leaves it. */
std::map<std::string, std::string> make_pspdata(const fs::path &dir) {
    // notes.txt sits among the scripts but is not one, so it has to stay when a build replaces the
    // scripts. The map is returned to let a test count what was packed.
    const std::map<std::string, std::string> files = {
        {"ICON0.PNG", "\x89PNG icon"},  {"data-version.txt", "5"},  {"data/items.dat", "items"},
        {"gfx/a.tex", "TEX\n texture"}, {"mus/m.mp3", "mp3"},       {"sfx/s.wav", "wav"},
        {"vox/v.wav", "wav"},           {"scripts/notes.txt", "n"},
    };
    write_files(dir, files);
    return files;
}

/* A module with zero bytes and an odd length, unlike the stand-in. */
std::string module_bytes() {
    // The literal is split because E is a hex digit and would be taken into the \x7f escape. The
    // loop runs on the size, not on i, and adds 994 bytes to the first 7. 1001 leaves 1 when
    // divided by 4, so a bundle needs 3 bytes of padding.
    std::string m = std::string(
                        "\x7f"
                        "ELF",
                        4) +
                    std::string(3, '\0');
    for (int i = 0; m.size() < 1001; i++) m += static_cast<char>(i * 37 + 11);
    return m;
}

/* Scripts below dir, by their path in the package; one path has exactly the
 * 56 characters allowed. */
std::map<std::string, std::string> make_scripts(const fs::path &dir) {
    // "scripts/" takes 8 characters, "deep/" 5 and ".lua" 4, which leaves 39 for the name.
    const std::string longest = "deep/" + std::string(56 - 8 - 5 - 4, 'n') + ".lua";
    // Besides the length limit this covers a suffix in capitals and a script of 0 bytes; both
    // count as scripts.
    const std::map<std::string, std::string> scripts = {
        {"main.lua", "print('main')\n"},
        {"ai/Guard.LUA", "-- guard\nreturn {}\n"},
        {longest, "-- 56\n"},
        {"empty.lua", ""},
    };
    write_files(dir, scripts);
    // Must be left out: the builds are expected to report 4 scripts, not 5.
    write_file(dir / "README.txt", "not a script");
    std::map<std::string, std::string> stored;
    for (const auto &[path, text] : scripts) stored["scripts/" + path] = text;
    return stored;
}

/* "DATA.PSP  OFFSET  LENGTH" from eboot info. */
std::pair<size_t, size_t> data_psp_section(const std::string &info) {
    // Without such a row find gives npos and substr throws, which fails the test instead of
    // reading some other row.
    std::istringstream in(info.substr(info.find("  DATA.PSP ")));
    std::string name;
    size_t offset = 0, length = 0;
    in >> name >> offset >> length;
    return {offset, length};
}

}  // namespace

TEST(EngineFiles, GivenModuleAndScriptsArePackedByReuseAndGenerate) {
    TempDir dir;
    const auto pspdata = make_pspdata(dir / "psp");
    const std::string module = module_bytes();
    write_file(dir / "engine.prx", module);
    const auto scripts = make_scripts(dir / "lua");
    const std::string engine =
        " --module " + shell_quote(dir / "engine.prx") + " --scripts " + shell_quote(dir / "lua");

    write_file(dir / "pc/README", "");
    std::string out;
    // A failed ASSERT inside the helper only leaves the helper; this wrapper ends the test too,
    // before a build runs on incomplete data.
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc", "--force"));
    // Each build has its own game folder, and generate puts its data folder in psp2, so neither
    // sees what the other left.
    const struct {
        const char *name;
        std::string command;
        fs::path game;
    } builds[] = {
        {"reuse", "reuse --yes " + shell_quote(dir / "psp") + " " + shell_quote(dir / "game1"),
         dir / "game1"},
        {"generate",
         "generate --yes --jobs 2 " + shell_quote(dir / "pc") + " " + shell_quote(dir / "psp2") +
             " " + shell_quote(dir / "game2"),
         dir / "game2"},
    };
    for (const auto &b : builds) {
        SCOPED_TRACE(b.name);
        ASSERT_EQ(cli(b.command + engine, &out), 0) << out;
        EXPECT_NE(out.find("Engine module: " + (dir / "engine.prx").string() + ", 1,001 bytes\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Scripts: 4 from " + (dir / "lua").string() + "\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find(kEngineStandinNote), std::string::npos) << out;

        /* EBOOT.PBP carries the module as DATA.PSP, padded to 4 bytes. */
        ASSERT_EQ(cli("eboot info " + shell_quote(b.game / "EBOOT.PBP"), &out), 0) << out;
        const auto [offset, length] = data_psp_section(out);
        // The section holds the 1001 bytes given, while the file ends 1004 after its start: the 3
        // padding bytes are in the file but not in this length.
        EXPECT_EQ(length, module.size()) << out;
        const std::string pbp = read_file(b.game / "EBOOT.PBP");
        EXPECT_EQ(pbp.substr(offset, length), module);
        EXPECT_EQ(pbp.size(), offset + 1004);

        /* ostevin.dat holds the given scripts and no built-in one. */
        ASSERT_EQ(cli("pkg extract " + shell_quote(b.game / "ostevin.dat") + " " +
                          shell_quote(b.game / "x"),
                      &out),
                  0)
            << out;
        // Text files are skipped because scripts/notes.txt comes from the data folder. The rest
        // must equal the given scripts, so a built-in script left in the package fails here. The
        // size test has to come first, as size() - 4 would wrap on a shorter path.
        std::map<std::string, std::string> stored_scripts;
        for (const auto &[path, data] : read_tree(b.game / "x"))
            if (path.size() >= 4 && path.substr(path.size() - 4) != ".txt" &&
                path.rfind("scripts/", 0) == 0)
                stored_scripts[path] = data;
        EXPECT_EQ(stored_scripts, scripts);
        ASSERT_EQ(cli("pkg list " + shell_quote(b.game / "ostevin.dat"), &out), 0) << out;
        EXPECT_NE(out.find("  \"scripts/ai/Guard.LUA\"\n"), std::string::npos) << out;
    }
    // The files of the data folder plus the scripts: 8 + 4 = 12. Only the reuse build is counted,
    // as generate makes its own data from pc.
    EXPECT_EQ(read_tree(dir / "game1" / "x").size(), pspdata.size() + scripts.size());
}

TEST(EngineFiles, WithoutChoiceTheBuiltInOnesAreUsedAndTheStandInSaysSo) {
    TempDir dir;
    make_pspdata(dir / "psp");
    std::string out;
    ASSERT_EQ(
        cli("reuse --yes " + shell_quote(dir / "psp") + " " + shell_quote(dir / "game"), &out), 0)
        << out;
    const EngineFiles &builtin = builtin_engine_files();
    ASSERT_EQ(builtin.module_kind, EngineModuleKind::builtin_standin);
    EXPECT_NE(out.find(std::string(kEngineStandinNote) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Engine module:"), std::string::npos) << out;
    const std::string pbp = read_file(dir / "game" / "EBOOT.PBP");
    // The bundle ends with the module and 2 bytes of padding, so counting 4754328 back from the
    // end finds the module without knowing the icon's length.
    EXPECT_EQ(pbp.substr(pbp.size() - 4754328, 4754326),
              std::string(reinterpret_cast<const char *>(builtin.module), builtin.module_size));

    ASSERT_EQ(cli("--version", &out), 0);
    EXPECT_EQ(out,
              "Ostevin PSP Builder 1.6 (r678)\n"
              "Engine module: built-in stand-in, 4,754,326 bytes (not a runnable engine)\n"
              "Scripts: 779 built-in stand-ins\n" +
                  std::string(kEngineStandinNote) + "\n");
}

TEST(EngineFiles, BadFilesAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    make_pspdata(dir / "psp");
    write_file(dir / "good.prx", module_bytes());
    write_file(dir / "empty.prx", "");
    // 8 + 2 + 43 + 4 = 57, one character over the limit.
    const std::string too_long = "a/" + std::string(56 - 8 - 2 - 4 + 1, 'x') + ".lua";
    write_file(dir / "long" / too_long, "-- 57\n");
    // Folder and file name both differ in case, so the comparison has to cover the whole path. The
    // file system must keep such names apart.
    write_file(dir / "case" / "Menu" / "Shop.lua", "a");
    write_file(dir / "case" / "menu" / "shop.LUA", "b");
    write_file(dir / "zero" / "ok.lua", "ok");
    // The length is given because a plain literal would end at the zero byte. With ok.lua beside
    // it, the message has to pick out the right script.
    write_file(dir / "zero" / "bad.lua", std::string("a\0b", 3));
    fs::create_directories(dir / "none" / "sub");
    write_file(dir / "none" / "sub" / "text.txt", "no scripts here");

    const std::string good = shell_quote(dir / "good.prx");
    const struct {
        std::string options;
        std::string message; /* names the file and the rule */
    } cases[] = {
        {"--module " + shell_quote(dir / "missing.prx"),
         "Engine module " + (dir / "missing.prx").string() +
             ": cannot be read: No such file or directory"},
        {"--module " + shell_quote(dir / "empty.prx"),
         "Engine module " + (dir / "empty.prx").string() + ": is empty"},
        {"--module " + shell_quote(dir / "long"),
         "Engine module " + (dir / "long").string() + ": is not a regular file"},
        {"--module " + good + " --scripts " + shell_quote(dir / "long"),
         "Engine script " + (dir / "long" / too_long).string() +
             ": its path in the package, \"scripts/" + too_long +
             "\", has 57 characters; at most 56 are allowed"},
        {"--scripts " + shell_quote(dir / "case"),
         "Engine scripts " + (dir / "case/Menu/Shop.lua").string() + " and " +
             (dir / "case/menu/shop.LUA").string() +
             ": their paths in the package are equal ignoring case"},
        {"--scripts " + shell_quote(dir / "zero"),
         "Engine script " + (dir / "zero" / "bad.lua").string() + ": holds a zero byte"},
        {"--scripts " + shell_quote(dir / "nowhere"),
         "Engine scripts folder " + (dir / "nowhere").string() + ": does not exist"},
        {"--scripts " + shell_quote(dir / "good.prx"),
         "Engine scripts folder " + (dir / "good.prx").string() + ": is not a folder"},
        {"--scripts " + shell_quote(dir / "none"),
         "Engine scripts folder " + (dir / "none").string() + ": holds no .lua scripts"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        std::string out;
        // generate gets a PSP data folder where its PC data belongs, and the message is still
        // about the engine file: those files are checked before the source folder is judged.
        for (const char *command : {"reuse", "generate"}) {
            const std::string folders =
                std::string(command) == "reuse"
                    ? shell_quote(dir / "psp") + " " + shell_quote(dir / "game")
                    : shell_quote(dir / "psp") + " " + shell_quote(dir / "psp2") + " " +
                          shell_quote(dir / "game");
            EXPECT_EQ(cli(std::string(command) + " --yes " + folders + " " + c.options, &out), 1);
            // The whole output is compared, so nothing may be printed ahead of the error, and
            // neither target folder may have been made.
            EXPECT_EQ(out, "ostevin-psp " + std::string(command) + ": " + c.message + "\n");
            EXPECT_FALSE(fs::exists(dir / "game"));
            EXPECT_FALSE(fs::exists(dir / "psp2"));
        }
    }
}

TEST(EngineFiles, LimitsHoldBeforeMemoryIsTakenAndLinksCannotLoop) {
    TempDir dir;
    /* A sparse module one byte over the limit: refused from its size. */
    const fs::path big = dir / "big.prx";
    write_file(big, "");
    fs::resize_file(big, kEngineModuleMax + 1);
    // One copy serves the whole test: the failed loads must leave it as it is, and the last load
    // then changes its scripts but not its module.
    EngineFiles files = builtin_engine_files();
    std::string error;
    EXPECT_FALSE(engine_load_module(files, big.c_str(), error));
    EXPECT_EQ(error, "Engine module " + big.string() +
                         ": has 33,554,433 bytes; at most "
                         "33,554,432 are allowed");
    EXPECT_EQ(files.module, builtin_engine_files().module) << "left as it was";

    /* Scripts over the limit together are refused as a folder, from their
     * sizes; any other failure is the script's own, whatever its name says
     * (a file of the process table is 0 bytes by its size, more when read). */
    const fs::path many = dir / "many";
    write_file(many / "a.lua", "");
    fs::resize_file(many / "a.lua", kEngineScriptsBytesMax + 1);
    EXPECT_FALSE(engine_load_scripts(files, many.c_str(), error));
    EXPECT_EQ(error, "Engine scripts folder " + many.string() +
                         ": its scripts hold more than 67,108,864 bytes together");
    const fs::path grew = dir / "grew" / "has 9 bytes; at most 8 are allowed.lua";
    fs::create_directories(grew.parent_path());
    fs::create_symlink("/proc/self/status", grew);
    EXPECT_FALSE(engine_load_scripts(files, grew.parent_path().c_str(), error));
    EXPECT_EQ(error, "Engine script " + grew.string() + ": changed while it was read");
    EXPECT_TRUE(files.scripts_are_standins) << "left as they were";

    /* A folder linked into itself is not entered; a linked file counts. */
    write_file(dir / "lua" / "a.lua", "a");
    write_file(dir / "elsewhere.lua", "linked");
    // Following this link would find a.lua again as loop/a.lua, loop/loop/a.lua and so on; a count
    // of exactly two shows that it was not followed.
    fs::create_directory_symlink(".", dir / "lua" / "loop");
    fs::create_symlink(dir / "elsewhere.lua", dir / "lua" / "b.lua");
    ASSERT_TRUE(engine_load_scripts(files, (dir / "lua").c_str(), error)) << error;
    ASSERT_EQ(files.scripts.size(), 2u);
    // The scripts come in path order, and a linked one has the name of the link with the content
    // of its target.
    EXPECT_STREQ(files.scripts[0].path, "scripts/a.lua");
    EXPECT_STREQ(files.scripts[1].path, "scripts/b.lua");
    EXPECT_STREQ(files.scripts[1].data, "linked");
    EXPECT_EQ(files.module_kind, EngineModuleKind::builtin_standin);
    EXPECT_EQ(engine_scripts_text(files), "Scripts: 2 from " + (dir / "lua").string());
}

/* The count of scripts and their bytes together are bounded, each at its
 * limit exactly: a folder of 65,536 scripts is taken, one of 65,537 is
 * refused; texts that pass the limit only together are refused from the
 * size of the one that passes it, before it is read. */
TEST(EngineFiles, TheCountOfScriptsAndTheirTotalAreBounded) {
    TempDir dir;
    const fs::path lua = dir / "lua";
    fs::create_directories(lua / "more");
    for (size_t n = 0; n < kEngineScriptsMax; n++) {
        /* Half below a subfolder: the count is the whole tree's. */
        /* Built by appends: g++ 12 at -O3 warns of an overlap (a false
         * -Wrestrict) in "s" + std::to_string(n). */
        std::string name = "s";
        name += std::to_string(n);
        name += ".lua";
        const fs::path script = (n % 2 ? lua / "more" : lua) / name;
        const int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << script;
        close(fd);
    }
    EngineFiles files = builtin_engine_files();
    std::string error;
    ASSERT_TRUE(engine_load_scripts(files, lua.c_str(), error)) << error;
    EXPECT_EQ(files.scripts.size(), kEngineScriptsMax);
    write_file(lua / "one-more.lua", "");
    files = builtin_engine_files();
    EXPECT_FALSE(engine_load_scripts(files, lua.c_str(), error));
    EXPECT_EQ(error, "Engine scripts folder " + lua.string() + ": holds more than 65,536 scripts");
    EXPECT_TRUE(files.scripts_are_standins) << "left as they were";

    /* 40 MB of text, then a sparse file of 30 MB: each within the limit,
     * both over it. */
    const fs::path two = dir / "two";
    write_file(two / "a.lua", std::string(size_t{40} << 20, 'a'));
    write_file(two / "b.lua", "");
    fs::resize_file(two / "b.lua", size_t{30} << 20);
    EXPECT_FALSE(engine_load_scripts(files, two.c_str(), error));
    EXPECT_EQ(error, "Engine scripts folder " + two.string() +
                         ": its scripts hold more than 67,108,864 bytes together");
    /* Within the limit together, they are taken. */
    write_file(two / "b.lua", std::string((size_t{24} << 20), 'b'));
    ASSERT_TRUE(engine_load_scripts(files, two.c_str(), error)) << error;
    EXPECT_EQ(files.scripts.size(), 2u);
}

namespace {

/* Removes name below the folder fd and everything in it, by descriptors, so
 * that paths longer than the system takes are no obstacle. */
void remove_below(int fd, const char *name) {
    // Opening fails for a plain file because of O_DIRECTORY and for a link because of O_NOFOLLOW.
    // Both then go to the unlinkat in the else branch, which removes a link itself and not what it
    // points to.
    const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
        // The stream takes over sub, so closedir is what closes it.
        DIR *d = fdopendir(sub);
        // The names are collected first, since removing entries while readdir walks the folder can
        // affect what it still returns.
        std::vector<std::string> names;
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        for (const std::string &n : names) remove_below(dirfd(d), n.c_str());
        closedir(d);
        // AT_REMOVEDIR works on an empty folder only, so this comes after the entries are gone.
        unlinkat(fd, name, AT_REMOVEDIR);
    } else {
        unlinkat(fd, name, 0);
    }
}

}  // namespace

/* A script that is there but cannot be looked at is named, not left out:
 * only one that is gone counts as absent.  Here its path is longer than the
 * system takes, though its folder's is not. */
TEST(EngineFiles, AScriptThatCannotBeLookedAtIsNamed) {
    TempDir dir;
    write_file(dir / "lua/a.lua", "a");
    std::string folder = (dir / "lua").string();
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string part(200, 'd');
    // Each round adds 201 characters, and the loop stops when another would pass PATH_MAX - 50.
    // With a PATH_MAX of 4096 the folder ends at 3846 to 4046 characters, so it can still be
    // opened by its path.
    while (folder.size() + 1 + part.size() <= PATH_MAX - 50) {
        // Working from the descriptor of the folder above, one name at a time, keeps these calls
        // clear of the path limit.
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0777), 0) << std::strerror(errno);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        folder += "/" + part;
    }
    // 250 characters fit the usual limit of 255 for one name, yet 3846 + 1 + 250 = 4097 is already
    // over 4096, so the full path is too long wherever the loop stopped.
    const std::string name = std::string(246, 's') + ".lua";
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);
    // Guards the premise: with a shorter path the script could be looked at and the load would
    // have nothing to refuse.
    ASSERT_GT(folder.size() + 1 + name.size(), size_t{PATH_MAX});

    EngineFiles files = builtin_engine_files();
    std::string error;
    EXPECT_FALSE(engine_load_scripts(files, (dir / "lua").c_str(), error));
    EXPECT_EQ(error, "Engine scripts folder " + (dir / "lua").string() + ": cannot look at " +
                         folder + "/" + name + ": File name too long");
    EXPECT_TRUE(files.scripts_dir.empty()) << "left as it was";

    // Only EXPECT checks follow the load, so a failed one still gets here. This removes the chain
    // from its first folder down and leaves a.lua.
    const int top = open((dir / "lua").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_below(top, part.c_str());
    close(top);
}

// Runs the resource program as a process of its own. After the program's name its messages are
// worded as those of reuse and generate, so a rule worded differently in one place shows.
TEST(EngineFiles, TheBuildTimeResourcesKeepTheSameRules) {
    TempDir dir;
    write_file(dir / "case" / "A.lua", "a");
    write_file(dir / "case" / "a.lua", "b");
    std::string out;
    EXPECT_EQ(run_command(std::string(OSTEVIN_MAKE_RESOURCES) + " scripts --out=" +
                              shell_quote(dir.path()) + " --scripts=" + shell_quote(dir / "case"),
                          &out),
              1);
    // A.lua is named first, as capitals sort before small letters.
    EXPECT_EQ(out, "make-resources: Engine scripts " + (dir / "case/A.lua").string() + " and " +
                       (dir / "case/a.lua").string() +
                       ": their paths in the package are equal ignoring case\n");
    write_file(dir / "empty.prx", "");
    EXPECT_EQ(run_command(std::string(OSTEVIN_MAKE_RESOURCES) +
                              " module --out=" + shell_quote(dir / "out.prx") +
                              " --module=" + shell_quote(dir / "empty.prx"),
                          &out),
              1);
    EXPECT_EQ(out,
              "make-resources: Engine module " + (dir / "empty.prx").string() + ": is empty\n");
    // A refusal must leave no output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "out.prx"));
}

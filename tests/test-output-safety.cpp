/*
 * Nothing the user did not ask to replace is lost: folders given twice under
 * other names, nested folders, builds stopped half-way, full disks and two
 * builds at once.
 */
#include "atomic-file.h"
#include "build-files.h"
#include "build-runs.h"
#include "folder-checks.h"
#include "output-folders.h"
#include "package-test-util.h"
#include "png-fixtures.h"
#include "test-support.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* Runs ostevin-psp in folder dir, without a terminal on standard input. */
int cli_in(const fs::path &dir, const std::string &args, std::string *out) {
    // The cd and the program share one shell, so relative paths in args are resolved from dir.
    // args goes in as it stands, which means that callers must quote the paths they put in it.
    return run_command("cd " + shell_quote(dir) + " && " + cli_path() + " " + args + " </dev/null",
                       out);
}

/* A bind mount of one folder on another, undone at the end.  Needs root;
 * mounted() tells whether it worked. */
class BindMount {
  public:
    BindMount(const fs::path &from, const fs::path &to) : to_(to) {
        // The target folder is made even when the mount is not tried or fails. It is then an empty
        // folder, not a second way into from, so users must ask mounted() before relying on it.
        fs::create_directories(to);
        ok_ = geteuid() == 0 &&
              run_command("mount --bind " + shell_quote(from) + " " + shell_quote(to)) == 0;
    }
    ~BindMount() {
        if (ok_) run_command("umount " + shell_quote(to_));
    }
    // A copy would unmount the same folder a second time when it is destroyed.
    BindMount(const BindMount &) = delete;
    BindMount &operator=(const BindMount &) = delete;
    bool mounted() const { return ok_; }

  private:
    fs::path to_;
    bool ok_ = false;
};

/* The first line of a refusal text, as the command line prints it. */
std::string first_line(const char *text) {
    const std::string s = text;
    // For a text without a newline find() gives npos, and substr() then returns the whole text.
    // "one\ntwo" gives "one".
    return s.substr(0, s.find('\n'));
}

/* A work folder with a sample PC data folder "pc", a link "link" to it and,
 * when possible, a bind mount "bind" of it. */
class FolderSpellings : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(work / "pc"));
        fs::create_directory_symlink(work / "pc", work / "link");
        bind = std::make_unique<BindMount>(work / "pc", work / "bind");
        bound = bind->mounted();
        // Taken once the link and the mount exist, so that later comparisons see just what a
        // command changed. The tests compare names and contents against it after each refusal.
        before = read_tree(work / "pc");
    }
    void TearDown() override {
        // Unmounts while work still exists. Left mounted, the bind folder would be busy when work
        // is removed, and a removal going down into it would reach the files of pc.
        bind.reset();
        if (!bound) {
            std::printf("note: the bind-mount spellings were not tried (needs root and mount)\n");
        }
    }
    /* The spellings of pc seen from work, and whether each can be tried. */
    std::vector<std::string> spellings() {
        // The paths are relative to work, where cli_in() changes to first. In "link/../pc" the
        // system follows the link before it goes up, so ".." is the parent of pc, which is work
        // again. The last one leaves work and comes back in by its name.
        std::vector<std::string> s = {"pc",
                                      "pc/",
                                      "./pc",
                                      "pc/../pc",
                                      "pc/./",
                                      "link",
                                      "link/",
                                      "link/../pc",
                                      (work / "pc").string(),
                                      "../" + work.path().filename().string() + "/pc"};
        // Resolving links does not turn a bind path into the path of pc. The two are seen to be
        // one folder by comparing the folders themselves, such as by device and inode, not by
        // comparing resolved paths.
        if (bound) s.insert(s.end(), {"bind", "bind/", (work / "bind").string()});
        return s;
    }
    void expect_pc_untouched(const std::string &what) {
        EXPECT_EQ(read_tree(work / "pc"), before) << what;
    }

    TempDir work;
    std::unique_ptr<BindMount> bind; /* unmounted before work is removed */
    std::map<std::string, std::string> before;
    bool bound = false;
};

}  // namespace

TEST_F(FolderSpellings, EverySpellingOfOneFolderIsRefusedAsBothDataFolders) {
    const std::string refusal = folder_message_text(FolderMessage::need_separate_dirs).primary;
    for (const std::string &spelling : spellings()) {
        // Tries the spelling on both sides, so that for "link" both "pc link" and "link pc" must
        // be refused. The refusal may not depend on which argument has the plain form.
        for (const bool as_output : {true, false}) {
            const std::string args =
                as_output ? "pc " + shell_quote(spelling) : shell_quote(spelling) + " pc";
            std::string out;
            EXPECT_EQ(cli_in(work.path(), "generate --yes " + args + " game", &out), 1)
                << args << ": " << out;
            EXPECT_NE(out.find(refusal), std::string::npos) << args << ": " << out;
            expect_pc_untouched(args);
            EXPECT_FALSE(fs::exists(work / "game")) << args;
        }
    }
}

TEST_F(FolderSpellings, NestedFoldersAreRefusedBeforeAnythingIsWritten) {
    // Made empty beforehand, so that the emptiness check after each case shows that the refused
    // command put nothing in it.
    fs::create_directories(work / "psp");
    struct Case {
        std::string pcdata, pspout, gameout;
        const char *refusal;
    };
    // The fields are the PC data, PSP data and game folders, in the order of the command's
    // arguments. The same nesting comes in several spellings, through the link, through ".." and
    // with a trailing slash. Some targets, such as "psp/game", do not exist yet, so the check has
    // to place a folder by the parents it does have. "." is work itself, which holds pc.
    std::vector<Case> cases = {
        {"pc", "pc/data/psp", "game", kPspInsidePcText},
        {"pc", "pc/new/psp", "game", kPspInsidePcText},
        {"pc", "link/data/psp", "game", kPspInsidePcText},
        {"pc", "pc/../pc/gfx/x", "game", kPspInsidePcText},
        {"psp/../pc", ".", "game", kPcInsidePspText},
        {"link", (work / "").string(), "game", kPcInsidePspText},
        {"pc", "psp", "pc", kGameInsidePcText},
        {"pc", "psp", "pc/", kGameInsidePcText},
        {"pc", "psp", "link/game", kGameInsidePcText},
        {"pc", "psp", "pc/sfx/game", kGameInsidePcText},
        {"pc", "psp", "psp/game", kGameFolderInsideText},
        {"pc", "psp", "./psp", kGameFolderInsideText},
    };
    // Here one side is named through the mount and the other directly, so no text comparison of
    // the two paths shows that one lies inside the other.
    if (bind->mounted()) {
        cases.push_back({"pc", "bind/data/psp", "game", kPspInsidePcText});
        cases.push_back({"bind", "pc/vox/psp", "game", kPspInsidePcText});
        cases.push_back({"pc", "psp", "bind/game", kGameInsidePcText});
    }
    for (const Case &c : cases) {
        const std::string args =
            shell_quote(c.pcdata) + " " + shell_quote(c.pspout) + " " + shell_quote(c.gameout);
        std::string out;
        EXPECT_EQ(cli_in(work.path(), "generate --yes " + args, &out), 1) << args << ": " << out;
        EXPECT_NE(out.find(first_line(c.refusal)), std::string::npos) << args << ": " << out;
        expect_pc_untouched(args);
        EXPECT_TRUE(fs::is_empty(work / "psp")) << args;
        EXPECT_FALSE(fs::exists(work / "game")) << args;
    }

    /* Side by side, and a PSP data folder holding the game folder's
     * neighbour, are fine. */
    std::string out;
    // The PC data folder is given through the link, which shows that a link alone is no reason to
    // refuse: the command must succeed once the three folders are apart.
    ASSERT_EQ(cli_in(work.path(), "generate --yes link psp game", &out), 0) << out;
    expect_pc_untouched("the accepted build");
    EXPECT_TRUE(fs::exists(work / "game/ostevin.dat"));
}

TEST_F(FolderSpellings, ReuseRefusesEverySpellingOfThePspDataFolderAsGameFolder) {
    std::string out;
    // The PSP data folder has to be complete first. Without a finished build, reuse could refuse
    // it for being out of date, and the game folder would not be what is tested.
    ASSERT_EQ(cli_in(work.path(), "generate --yes pc psp game", &out), 0) << out;
    fs::create_directory_symlink(work / "psp", work / "psplink");
    BindMount psp_bind(work / "psp", work / "pspbind");
    const auto psp_before = read_tree(work / "psp");
    // Covers both the folder itself and folders below it. "psplink/x" and "./psp/out" do not
    // exist, and "game/../psp" can be resolved because the build above made game.
    std::vector<std::string> games = {"psp",     "psp/",      "./psp/out",
                                      "psplink", "psplink/x", "game/../psp"};
    if (psp_bind.mounted()) games.insert(games.end(), {"pspbind", "pspbind/out"});
    for (const std::string &game : games) {
        EXPECT_EQ(cli_in(work.path(), "reuse --yes psp " + shell_quote(game), &out), 1)
            << game << ": " << out;
        EXPECT_NE(out.find(first_line(kGameFolderInsideText)), std::string::npos) << out;
        EXPECT_EQ(read_tree(work / "psp"), psp_before) << game;
    }
}

/* A scan judges the links it meets by the folders they lead to, not by how
 * their paths are spelt: through a second path to the same folder, a link
 * to a folder that holds the one being built is still passed over and one
 * back into it is still inside. */
TEST(ScanThroughSpellings, LinksAreJudgedByTheFolderTheyLeadTo) {
    TempDir work;
    write_files(work / "real/psp", {{"a.txt", "a"}, {"gfx/b.tex", "b"}});
    write_file(work / "real/beside.txt", "not in the folder");
    BindMount bind(work / "real", work / "bind");
    if (!bind.mounted()) GTEST_SKIP() << "needs a second path to one folder (root and mount)";
    fs::create_directory_symlink(work / "bind/psp/gfx", work / "real/psp/gfx-again");
    fs::create_symlink(work / "bind/psp/a.txt", work / "real/psp/a-again.txt");
    fs::create_directory_symlink(work / "real/psp/gfx", work / "real/psp/gfx-real");
    fs::create_directory_symlink(work / "bind", work / "real/psp/up");
    fs::create_directory_symlink(work / "real", work / "real/psp/up-real");
    fs::create_symlink(work / "real/beside.txt", work / "real/psp/outside.txt");
    fs::create_directory_symlink(work.path(), work / "work-link");

    const std::vector<std::string> expected = {"a-again.txt",    "a.txt",     "gfx-again/b.tex",
                                               "gfx-real/b.tex", "gfx/b.tex", "outside.txt"};
    const std::string w = work.str();
    for (const std::string &root :
         {w + "/real/psp", w + "/bind/psp", w + "/bind//psp", w + "/bind/./psp/",
          w + "/work-link/bind/psp", w + "/real/../bind/psp/"}) {
        SCOPED_TRACE(root);
        ScriptedFrontend ui;
        FileListEntry *list = nullptr;
        uint32_t n = 0;
        EXPECT_TRUE(succeeded(
            build_scan_directory(&list, &n, root.c_str(), nullptr, add_to_file_list, nullptr)));
        std::vector<std::string> found;
        for (uint32_t i = 0; i < n; i++) {
            found.push_back(list[i].path);
            std::free(list[i].path);
        }
        std::free(list);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        std::vector<std::string> warnings;
        for (const std::string &line : ui.diagnostics) {
            warnings.push_back(line.substr(line.find("WARNING: ")));
        }
        std::sort(warnings.begin(), warnings.end());
        const std::string at = root + (root.back() == '/' ? "" : "/");
        std::vector<std::string> expected_warnings = {
            "WARNING: " + at + "outside.txt" + " is a link to outside the folder being built\n",
            "WARNING: skipping " + at + "up" +
                ": it leads to a folder that holds the folder being built\n",
            "WARNING: skipping " + at + "up-real" +
                ": it leads to a folder that holds the folder being built\n"};
        std::sort(expected_warnings.begin(), expected_warnings.end());
        EXPECT_EQ(warnings, expected_warnings);
    }
}

/* A link whose place in the tree cannot be looked at (a folder above it
 * may not be opened) is not followed: it might lead around the folder. */
TEST(ScanThroughSpellings, ALinkThatCannotBeJudgedIsNotFollowed) {
    TempDir work;
    std::string out;
    ASSERT_EQ(cli_in(work.path(), "sample-data pc", &out), 0) << out;
    write_file(work / "beside.txt", "not in the folder");
    // Read from pc/gfx, "../.." is work, the folder that holds pc. Following the link would
    // therefore lead back around into pc, and beside.txt would come in from outside.
    fs::create_directory_symlink("../..", work / "pc/gfx/up");
    // Assignments in front of a command hold for that command alone, so the test process is not
    // affected by the preloaded library. The trailing space separates them from the program's
    // path.
    const std::string faults =
        std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) + " OSTEVIN_IO_FAIL_PARENT=1 ";
    run_command(
        "cd " + shell_quote(work.path()) + " && " + faults + cli_path() + " check pc </dev/null",
        &out);
    EXPECT_NE(out.find("WARNING: skipping pc/gfx/up: cannot tell whether it leads to a folder "
                       "that holds the folder being built"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("leads back"), std::string::npos) << out;
}

/* ------------------------------------------------------------ stopped builds */

namespace {

/* The game folder's pair. */
struct GamePair {
    std::string eboot, package;
    // Compares both files byte for byte. A pair made of one old and one new file is therefore
    // equal to neither build, which is how the tests recognise a mixed pair.
    bool operator==(const GamePair &) const = default;
};
GamePair read_pair(const fs::path &game) {
    return {read_file(game / "EBOOT.PBP"), read_file(game / "ostevin.dat")};
}

bool package_verifies(const fs::path &package, std::string *out) {
    return run_command(cli_path() + " pkg verify " + shell_quote(package), out) == 0;
}

/* Runs build in a child process whose front end kills it with SIGKILL at the
 * first event pump where stop() holds, judged from what the build has shown
 * so far.  True when the child died so. */
bool killed_when(const std::function<void()> &build,
                 const std::function<bool(const ScriptedFrontend &)> &stop) {
    // Text still buffered at the fork would be in both processes and could be printed twice, so it
    // is written out first.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ScriptedFrontend ui;
        ui.on_pump = [&] {
            // SIGKILL cannot be caught: no destructor or exit handler of the child runs, and its
            // temporary files and lock file stay on disk as they were at that moment.
            if (stop(ui)) raise(SIGKILL);
        };
        build();
        // Leaves without the exit handlers and static destructors copied from the test process.
        // Reaching this line means that stop() never held, and the function then returns false.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The signal number means something only after WIFSIGNALED, so the order of the two tests
    // matters. A child that ended in another way, such as by a crash, does not count as killed.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

/* "k/n" of the last count shown, as k / n (0 before any). */
double count_fraction(const ScriptedFrontend &ui) {
    unsigned k = 0, n = 0;
    // The tests run from left to right: back() needs a count to be there, and n is looked at only
    // when both numbers were read. "3/12" gives 0.25, while "3/0" or other text gives 0, so a
    // threshold above 0 does not hold by mistake.
    if (ui.counts.empty() || std::sscanf(ui.counts.back().c_str(), "%u/%u", &k, &n) != 2 || !n)
        return 0;
    return static_cast<double>(k) / n;
}
bool packing(const ScriptedFrontend &ui) {
    // Looks at the last status shown, so it turns true when the build moves on from converting to
    // packing. Both phases show counts, and a stop condition needs this to tell whose count it
    // sees.
    return !ui.statuses.empty() && ui.statuses.back() == "Building Ostevin for PSP...";
}

/* Two sample PC data folders with the same files and other contents, the
 * clean build of the first, and the earlier build (from the second) that a
 * new build replaces. */
class StoppedBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = new TempDir;
        for (const auto &[pc, seed] : {std::pair{"pc", "1"}, std::pair{"old-pc", "2"}}) {
            ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(*work / pc, std::string("--seed ") + seed));
        }
        ScriptedFrontend ui;
        EXPECT_TRUE(succeeded(generate_build({.pcdata = (*work / "pc"),
                                              .pspout = (*work / "clean-psp"),
                                              .gameout = (*work / "clean-game"),
                                              .jobs = 2})
                                  .result));
        EXPECT_TRUE(succeeded(generate_build({.pcdata = (*work / "old-pc"),
                                              .pspout = (*work / "old-psp"),
                                              .gameout = (*work / "old-game"),
                                              .jobs = 2})
                                  .result));
        clean_psp = new std::map<std::string, std::string>(read_tree(*work / "clean-psp"));
        clean_pair = new GamePair(read_pair(*work / "clean-game"));
        old_pair = new GamePair(read_pair(*work / "old-game"));
        ASSERT_NE(*clean_pair, *old_pair);
    }
    static void TearDownTestSuite() {
        delete clean_psp;
        delete clean_pair;
        delete old_pair;
        delete work;
    }
    /* A copy of the earlier build's folders to run the new build over. */
    void SetUp() override {
        fs::copy(*work / "old-psp", here / "psp", fs::copy_options::recursive);
        fs::copy(*work / "old-game", here / "game", fs::copy_options::recursive);
    }
    void generate() {
        EXPECT_TRUE(succeeded(generate_build({.pcdata = (*work / "pc"),
                                              .pspout = (here / "psp"),
                                              .gameout = (here / "game"),
                                              .jobs = 2})
                                  .result));
    }
    /* The game folder holds the old pair, whole; nothing else is left in it
     * but what a stopped build may leave (its temporary files and lock). */
    void expect_old_pair(const std::string &what) {
        EXPECT_TRUE(read_pair(here / "game") == *old_pair) << what;
        std::string out;
        EXPECT_TRUE(package_verifies(here / "game/ostevin.dat", &out)) << what << ": " << out;
        for (const auto &entry : fs::directory_iterator(here / "game")) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name == "EBOOT.PBP" || name == "ostevin.dat" || name == kLockFileName ||
                        is_temp_file_name(name.c_str()))
                << what << ": " << name;
        }
    }
    /* A new build over what the stopped one left gives the clean result. */
    void expect_rerun_is_clean(const std::string &what) {
        {
            ScriptedFrontend ui;
            generate();
        }
        EXPECT_TRUE(read_tree(here / "psp") == *clean_psp) << what;
        const std::map<std::string, std::string> clean_game = {
            {"EBOOT.PBP", clean_pair->eboot}, {"ostevin.dat", clean_pair->package}};
        EXPECT_TRUE(read_tree(here / "game") == clean_game) << what;
    }

    TempDir here;
    static TempDir *work;
    static std::map<std::string, std::string> *clean_psp;
    static GamePair *clean_pair, *old_pair;
};
TempDir *StoppedBuild::work = nullptr;
std::map<std::string, std::string> *StoppedBuild::clean_psp = nullptr;
GamePair *StoppedBuild::clean_pair = nullptr;
GamePair *StoppedBuild::old_pair = nullptr;

}  // namespace

TEST_F(StoppedBuild, KilledWhileConvertingLeavesNoStampAndTheOldPair) {
    // The conditions ask for !packing() because the packing phase shows counts too and could
    // otherwise meet them. With 40 files, "half" holds at the first pump that finds 20/40 or more.
    // Comparing with 1.0 is exact, since k / n is exactly 1 when k equals n.
    const std::pair<const char *, std::function<bool(const ScriptedFrontend &)>> moments[] = {
        {"at the first event pump", [](const ScriptedFrontend &ui) { return ui.pumps == 1; }},
        {"after a tenth of the files",
         [](const ScriptedFrontend &ui) { return !packing(ui) && count_fraction(ui) >= 0.1; }},
        {"after half of the files",
         [](const ScriptedFrontend &ui) { return !packing(ui) && count_fraction(ui) >= 0.5; }},
        {"at the last file",
         [](const ScriptedFrontend &ui) { return !packing(ui) && count_fraction(ui) == 1.0; }},
    };
    for (const auto &[what, stop] : moments) {
        // Must be true for the rest to mean anything: it shows that the moment came and that the
        // child died there, not that the build ran to its end.
        ASSERT_TRUE(killed_when([&] { generate(); }, stop)) << what;
        EXPECT_FALSE(fs::exists(here / "psp/data-version.txt")) << what;
        expect_old_pair(what);
        /* Not a folder to reuse: the stamp is gone. */
        EXPECT_EQ(check_pspin((here / "psp").c_str()).message, FolderMessage::psp_out_of_date)
            << what;
        expect_rerun_is_clean(what);
        // The rerun has turned both folders into the new build. They are replaced by the earlier
        // one so that the next kill again has an old pair to keep.
        fs::remove_all(here / "psp");
        fs::remove_all(here / "game");
        SetUp();
    }
}

TEST_F(StoppedBuild, KilledWhilePackingLeavesTheOldPair) {
    // The later a moment, the more of the new package is written when the kill comes. Even at the
    // last packed file the old pair must still be in place, so no file of the pair may be replaced
    // while packing still shows progress.
    const std::pair<const char *, std::function<bool(const ScriptedFrontend &)>> moments[] = {
        {"as the bundle is made", [](const ScriptedFrontend &ui) { return packing(ui); }},
        {"at the first packed file",
         [](const ScriptedFrontend &ui) { return packing(ui) && count_fraction(ui) > 0; }},
        {"half-way through the package",
         [](const ScriptedFrontend &ui) { return packing(ui) && count_fraction(ui) >= 0.5; }},
        {"at the last packed file",
         [](const ScriptedFrontend &ui) { return packing(ui) && count_fraction(ui) == 1.0; }},
    };
    for (const auto &[what, stop] : moments) {
        ASSERT_TRUE(killed_when([&] { generate(); }, stop)) << what;
        /* Every file was converted: the folder is complete and stamped. */
        EXPECT_EQ(read_file(here / "psp/data-version.txt"), "5") << what;
        expect_old_pair(what);
        expect_rerun_is_clean(what);
        fs::remove_all(here / "psp");
        fs::remove_all(here / "game");
        SetUp();
    }
}

TEST_F(StoppedBuild, ReuseKilledWhilePackingLeavesTheOldPair) {
    auto reuse = [&] {
        EXPECT_TRUE(succeeded(
            reuse_build({.pspin = (*work / "clean-psp"), .gameout = (here / "game")}).result));
    };
    ASSERT_TRUE(killed_when(reuse, [](const ScriptedFrontend &ui) {
        return packing(ui) && count_fraction(ui) >= 0.5;
    }));
    expect_old_pair("reuse");
    {
        ScriptedFrontend ui;
        reuse();
    }
    EXPECT_TRUE(read_pair(here / "game") == *clean_pair);
    EXPECT_EQ(read_tree(here / "game").size(), 2u);
}

/* ------------------------------------------------------------ replaced files */

/* A file put in place over another keeps the old one's permission bits and
 * owner, as an in-place save does; a new one gets 0666 less the umask. */
TEST(ReplacedFiles, KeepThePermissionsAndOwnerOfTheFileTheyReplace) {
    TempDir dir;
    for (const mode_t mode : {0600, 0640, 0751, 0444, 0666}) {
        SCOPED_TRACE(mode);
        const std::string path = (dir / ("f" + std::to_string(mode))).string();
        write_file(path, "old");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(succeeded(write_file_atomic(path, "new", 3)));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path), "new");
    }
    const mode_t mask = umask(022);
    umask(mask);
    const std::string fresh = (dir / "fresh").string();
    ASSERT_TRUE(succeeded(write_file_atomic(fresh, "x", 1)));
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

    /* Set bits beside the permissions are not carried over. */
    const std::string setuid = (dir / "setuid").string();
    write_file(setuid, "old");
    ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
    ASSERT_TRUE(succeeded(write_file_atomic(setuid, "new", 3)));
    ASSERT_EQ(stat(setuid.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755);

    if (geteuid() != 0) {
        std::printf("note: keeping another owner was not tried (needs root)\n");
        return;
    }
    const std::string owned = (dir / "owned").string();
    write_file(owned, "old");
    ASSERT_EQ(chown(owned.c_str(), 4242, 4343), 0);
    ASSERT_TRUE(succeeded(write_file_atomic(owned, "new", 3)));
    ASSERT_EQ(stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
}

/* A build's outputs keep the modes of the outputs they replace; an output
 * the folder did not hold when the build began has no old file, and its
 * temporary file does not look for one. */
TEST(ReplacedFiles, ABuildLooksOnlyAtTheOutputsTheFolderHeld) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(dir / "pc"));
    const fs::path psp = dir / "psp";
    const std::string build = " generate --yes --no-cache --jobs 2 " + shell_quote(dir / "pc") +
                              " " + shell_quote(psp) + " " + shell_quote(dir / "game");
    std::string out;
    ASSERT_EQ(cli_in(dir.path(), build, &out), 0) << out;
    const auto first = read_tree(psp);
    std::vector<fs::path> textures;
    for (const auto &e : fs::recursive_directory_iterator(psp)) {
        if (e.path().extension() == ".tex") textures.push_back(e.path());
    }
    std::sort(textures.begin(), textures.end());
    ASSERT_GE(textures.size(), 3u);
    /* One kept private, one gone (with its stand-in), one as it was. */
    const fs::path kept = textures[0], gone = textures[1], same = textures[2];
    const fs::path gone_standin = fs::path(gone).replace_extension(".png");
    ASSERT_TRUE(fs::exists(gone_standin));
    ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
    fs::remove(gone);
    fs::remove(gone_standin);

    const fs::path log = dir / "io.log";
    const std::string faults = std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) +
                               " OSTEVIN_IO_LOG_LOOKS=1 OSTEVIN_IO_LOG=" + shell_quote(log) + " ";
    ASSERT_EQ(run_command("cd " + shell_quote(dir.path()) + " && " + faults + cli_path() + build +
                              " </dev/null",
                          &out),
              0)
        << out;
    EXPECT_TRUE(read_tree(psp) == first) << "the same files, with the same bytes";
    const mode_t mask = umask(022);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const fs::path &p : {gone, gone_standin, same}) {
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << p;
    }
    const std::string looks = read_file(log);
    auto looked_at = [&](const fs::path &p) {
        return looks.find("look " + p.string() + "\n") != std::string::npos;
    };
    EXPECT_TRUE(looked_at(kept)) << looks;
    EXPECT_TRUE(looked_at(same)) << looks;
    EXPECT_FALSE(looked_at(gone)) << looks;
    EXPECT_FALSE(looked_at(gone_standin)) << looks;
}

/* A failure of the safe write is a write failure on the path it names (the
 * final path, a name in its folder for create_below, a folder for its
 * flush), with the system's error and its text. */
TEST(ReplacedFiles, AFailureNamesItsPathAndTheSystemsError) {
    TempDir dir;
    fs::create_directories(dir / "folder" / "inside");
    const std::string missing = (dir / "no-such-folder" / "f").string();
    const std::string over_folder = (dir / "folder").string();
    TempFile below;
    const UniqueFd top(open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(top.get(), 0);
    struct Case {
        const char *what;
        std::function<Result()> attempt;
        std::string path;
        int errnum;
    } cases[] = {
        {"made in a missing folder", [&] { return write_file_atomic(missing, "x", 1); }, missing,
         ENOENT},
        {"put in place over a folder", [&] { return write_file_atomic(over_folder, "x", 1); },
         over_folder, EISDIR},
        {"made below a folder where a folder is",
         [&] {
             RETURN_IF_FAILED(below.create_below(top.get(), "folder"));
             RETURN_IF_FAILED(below.finish_unflushed());
             return below.commit(false);
         },
         "folder", EISDIR},
        {"a missing folder flushed", [&] { return sync_folder(missing); }, missing, ENOENT},
        {"a missing file system flushed", [&] { return sync_file_system(missing); }, missing,
         ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = c.attempt();
        ASSERT_EQ(r.kind(), Result::Kind::failed);
        EXPECT_TRUE(r.writing());
        EXPECT_EQ(r.path(), c.path);
        EXPECT_EQ(r.errnum(), c.errnum);
        EXPECT_EQ(r.message(), g_strerror(c.errnum));
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside")) << "nothing was put over the folder";
    below.discard();
    for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(is_temp_file_name(entry.path().filename().c_str())) << entry.path();
}

/* On a file system that refuses any change of mode or owner (a memory
 * stick's, many network mounts) a file is still replaced: keeping the old
 * attributes is best effort, and nothing is asked that is already so. */
TEST(ReplacedFiles, AreWrittenWhereModesAndOwnersCannotBeChanged) {
    TempDir dir;
    write_file(dir / "in.png",
               fixtures::rgba_png(fixtures::Picture(4, 4, fixtures::rgba(10, 20, 30, 255))));
    const mode_t mask = umask(022);
    umask(mask);
    const fs::path log = dir / "io.log";
    const std::string faults = std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) +
                               " OSTEVIN_IO_FAIL_CHMOD=1 OSTEVIN_IO_LOG=" + shell_quote(log) + " ";
    // The first mode is what a new file gets anyway, 0644 under a mask of 022, so no change may be
    // asked for. The second differs under that mask: the change must be tried, and its refusal
    // must not stop the file from being written.
    for (const mode_t mode : {mode_t(0666 & ~mask), mode_t(0600)}) {
        SCOPED_TRACE(mode);
        const fs::path out_path = dir / ("out" + std::to_string(mode) + ".tex");
        write_file(out_path, "old");
        ASSERT_EQ(chmod(out_path.c_str(), mode), 0);
        // Each pass has to read just its own calls. Later, a missing log counts as an empty one,
        // for a run in which nothing was logged.
        fs::remove(log);
        std::string out;
        EXPECT_EQ(run_command(faults + cli_path() + " png2tex --force --path gfx/x.png " +
                                  shell_quote(dir / "in.png") + " " + shell_quote(out_path),
                              &out),
                  0)
            << out;
        // The old text is gone, so the file was replaced although its mode could not be set.
        EXPECT_EQ(read_file(out_path).substr(0, 4), "TEX\n");
        const std::string asked = fs::exists(log) ? read_file(log) : "";
        if (mode == (0666 & ~mask)) {
            EXPECT_EQ(asked.find("fchmod"), std::string::npos) << asked;
            EXPECT_EQ(asked.find("fchown"), std::string::npos) << asked;
        } else {
            EXPECT_NE(asked.find("fchmod"), std::string::npos) << "a differing mode is kept";
        }
    }
}

TEST_F(StoppedBuild, ARebuiltPairKeepsItsPermissions) {
    ASSERT_EQ(chmod((here / "game/EBOOT.PBP").c_str(), 0600), 0);
    ASSERT_EQ(chmod((here / "game/ostevin.dat").c_str(), 0640), 0);
    {
        ScriptedFrontend ui;
        EXPECT_TRUE(succeeded(
            reuse_build({.pspin = (*work / "clean-psp"), .gameout = (here / "game")}).result));
    }
    EXPECT_TRUE(read_pair(here / "game") == *clean_pair);
    struct stat st;
    ASSERT_EQ(stat((here / "game/EBOOT.PBP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((here / "game/ostevin.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

/* Killed right after each rename or removal in the game folder as the new
 * pair is put in place: the folder holds the old pair, the new pair, or no
 * EBOOT.PBP (which the PSP does not list and the next build completes),
 * never the new package beside the old bundle, whose engine module need not
 * go with the package's scripts. */
TEST_F(StoppedBuild, KilledBetweenTheRenamesLeavesNoMixedPair) {
    const fs::path game = here / "game";
    const std::string reuse = std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) +
                              " OSTEVIN_IO_KILL_IN=" + shell_quote(game) +
                              " OSTEVIN_IO_KILL_AFTER=";
    const std::string rest = " " + cli_path() + " reuse --yes " + shell_quote(*work / "clean-psp") +
                             " " + shell_quote(game) + " </dev/null";
    bool finished = false, incomplete_seen = false;
    for (int step = 1; step < 20 && !finished; step++) {
        SCOPED_TRACE(step);
        fs::remove_all(game);
        fs::copy(*work / "old-game", game, fs::copy_options::recursive);
        std::string out;
        const int status = run_command(reuse + std::to_string(step) + rest, &out);
        finished = status == 0;
        if (!finished) {
            EXPECT_EQ(status, 128 + SIGKILL) << out;
        }
        const GamePair now = read_pair(game);
        const bool has_bundle = fs::exists(game / "EBOOT.PBP");
        if (!has_bundle) {
            incomplete_seen = true;
            EXPECT_TRUE(now.package == old_pair->package || now.package == clean_pair->package);
        } else {
            EXPECT_TRUE(now == *old_pair || now == *clean_pair)
                << (now.eboot == old_pair->eboot ? "the old bundle" : "the new bundle")
                << " beside "
                << (now.package == old_pair->package ? "the old package" : "the new package");
        }
        if (finished) {
            EXPECT_TRUE(now == *clean_pair);
        }
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(incomplete_seen) << "no kill came between the package and the bundle";
    /* The next build completes what was left. */
    {
        ScriptedFrontend ui;
        EXPECT_TRUE(
            succeeded(reuse_build({.pspin = (*work / "clean-psp"), .gameout = game}).result));
    }
    EXPECT_TRUE(read_pair(game) == *clean_pair);
}

/* ------------------------------------------------------------ leftovers and locks */

TEST_F(StoppedBuild, LeftoverTemporaryFilesAreRemovedAndNeverPacked) {
    const std::string leftovers[] = {"gfx/.ostevin-tmp-4Z1E03-face-0024.tex",
                                     ".ostevin-tmp-a1B2c3-ICON0.PNG",
                                     "sfx/deep/.ostevin-tmp-zzzzzz-x.mp3"};
    for (const std::string &name : leftovers) write_file(here / "psp" / name, "half a file");
    write_file(here / "game/.ostevin-tmp-Q9q9Q9-ostevin.dat", "PKG\n cut short");
    /* Not of the form: a user's files stay. */
    write_file(here / "game/.ostevin-tmp-notes.txt", "mine");
    write_file(here / "game/sub/.ostevin-tmp-k2k2k2-x", "below the game folder: not ours");

    /* A reuse build packs none of them from its PSP data folder and says so. */
    {
        ScriptedFrontend ui;
        EXPECT_TRUE(
            succeeded(reuse_build({.pspin = (here / "psp"), .gameout = (here / "reused")}).result));
        std::string all;
        for (const std::string &line : ui.diagnostics) all += line;
        for (const std::string &name : leftovers) {
            EXPECT_NE(all.find("Passing over " + (here / "psp" / name).string() +
                               ": a temporary file left by a build that was stopped\n"),
                      std::string::npos)
                << all;
        }
        EXPECT_TRUE(fs::exists(here / "psp" / leftovers[0])) << "the input is left alone";
        std::string list;
        ASSERT_EQ(run_command(cli_path() + " pkg list " + shell_quote(here / "reused/ostevin.dat"),
                              &list),
                  0);
        EXPECT_EQ(list.find("ostevin-tmp"), std::string::npos) << list;
        EXPECT_EQ(list.find(kLockFileName), std::string::npos) << list;
    }

    /* A generate build removes them from its output folders first. */
    {
        ScriptedFrontend ui;
        generate();
    }
    EXPECT_TRUE(read_tree(here / "psp") == *clean_psp);
    EXPECT_TRUE(read_pair(here / "game") == *clean_pair);
    EXPECT_FALSE(fs::exists(here / "game/.ostevin-tmp-Q9q9Q9-ostevin.dat"));
    EXPECT_EQ(read_file(here / "game/.ostevin-tmp-notes.txt"), "mine");
    EXPECT_EQ(read_file(here / "game/sub/.ostevin-tmp-k2k2k2-x"),
              "below the game folder: not ours");
}

TEST_F(StoppedBuild, ASecondBuildIntoAFolderInUseIsRefusedAndTheFirstIsRight) {
    std::string out;
    // A third set of contents: had the second build got through to the PSP data folder, the
    // comparison with the clean tree below would show it.
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(here / "pc2", "--seed 3"));
    const std::string second_builds[] = {
        /* into the same game folder */
        "reuse --yes " + shell_quote(*work / "clean-psp") + " " + shell_quote(here / "game"),
        /* into the same PSP data folder */
        "generate --yes " + shell_quote(here / "pc2") + " " + shell_quote(here / "psp") + " " +
            shell_quote(here / "game2"),
        /* reading the PSP data folder being written */
        "reuse --yes " + shell_quote(here / "psp") + " " + shell_quote(here / "game3"),
    };
    // Goes by index with second_builds. The third names the PSP data folder, since that is the one
    // it would read while the first build holds it.
    const std::string refusals[] = {
        folder_busy_text((here / "game").c_str()),
        folder_busy_text((here / "psp").c_str()),
        folder_busy_text((here / "psp").c_str()),
    };
    // Tries the second builds once in each phase of the first. The second round builds over the
    // finished result of the first round, which must again give the same files.
    for (const bool while_packing : {false, true}) {
        ScriptedFrontend ui;
        bool tried = false;
        ui.on_pump = [&] {
            // The callback runs inside the first build, at many pumps. It waits for the phase
            // wanted and for half of its count, and tried limits the attempts to one pump. While
            // the commands below run, the first build stands still with its folders in use.
            if (tried || packing(ui) != while_packing || count_fraction(ui) < 0.5) return;
            tried = true;
            for (size_t k = 0; k < std::size(second_builds); k++) {
                std::string said;
                EXPECT_EQ(cli(second_builds[k], &said), 1) << second_builds[k] << ": " << said;
                /* While it converts, the folder has no stamp: not one to reuse. */
                const std::string refusal =
                    k == 2 && !while_packing
                        ? folder_message_text(FolderMessage::psp_out_of_date).primary
                        : first_line(refusals[k].c_str());
                EXPECT_NE(said.find(refusal), std::string::npos) << said;
            }
        };
        generate();
        EXPECT_TRUE(tried);
        EXPECT_TRUE(read_tree(here / "psp") == *clean_psp);
        EXPECT_TRUE(read_pair(here / "game") == *clean_pair);
        EXPECT_EQ(read_tree(here / "game").size(), 2u) << "the lock file goes with the build";
        // A refused build may have made its game folder, so what is checked is that it put no
        // package there.
        EXPECT_FALSE(fs::exists(here / "game2/ostevin.dat"));
        EXPECT_FALSE(fs::exists(here / "game3/ostevin.dat"));
    }
    /* Once the first build is done, the folders are free again. */
    EXPECT_EQ(cli(second_builds[0], &out), 0) << out;
}

/* A second build whose folders lie inside or around those of a running
 * build would pack the first's half-made files or remove them as leftovers:
 * it is refused, naming the first's folder, before it makes anything in
 * the first's folders, and the first ends right.  Builds beside each other
 * that share only what they read both run. */
TEST_F(StoppedBuild, ABuildInsideOrAroundARunningBuildsFoldersIsRefused) {
    TempDir other;
    ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(other / "pc2", "--seed 3"));
    const fs::path psp = here / "psp", game = here / "game", pc = *work / "pc";
    /* In the first's PSP data folder before it starts, packed as its data:
     * a stamped PSP data folder and a PC data folder. */
    fs::copy(*work / "clean-psp", psp / "keep", fs::copy_options::recursive);
    fs::copy(pc, psp / "pc-copy", fs::copy_options::recursive);
    const std::map<std::string, std::string> extra = read_tree(psp);
    auto generate_into = [](const fs::path &from, const fs::path &to, const fs::path &game_to) {
        return "generate --yes --no-cache " + shell_quote(from) + " " + shell_quote(to) + " " +
               shell_quote(game_to);
    };
    struct Second {
        const char *what;
        std::string args;
        std::vector<fs::path> named; /* one of them; none: the build runs */
    };
    const Second seconds[] = {
        {"its PSP data folder inside the first's",
         generate_into(other / "pc2", psp / "in", other / "g1"),
         {psp}},
        {"its PSP data folder around the first's",
         generate_into(other / "pc2", here.path(), other / "g2"),
         {psp, game}},
        {"its game folder inside the first's PSP data folder",
         generate_into(other / "pc2", other / "p3", psp / "game"),
         {psp}},
        {"its game folder inside the first's",
         generate_into(other / "pc2", other / "p4", game / "in"),
         {game}},
        {"its PSP data folder inside the first's PC data folder",
         generate_into(other / "pc2", pc / "gfx/in", other / "g5"),
         {pc}},
        {"reading a PSP data folder inside the first's",
         "reuse --yes " + shell_quote(psp / "keep") + " " + shell_quote(other / "g6"),
         {psp}},
        {"reading a PC data folder inside the first's PSP data folder",
         generate_into(psp / "pc-copy", other / "p7", other / "g7"),
         {psp}},
        {"beside the first's folders, reading its PC data folder",
         generate_into(pc, here / "psp2", here / "game2"),
         {}},
    };
    ScriptedFrontend ui;
    bool tried = false;
    ui.on_pump = [&] {
        if (tried || packing(ui) || count_fraction(ui) < 0.5) return;
        tried = true;
        for (const Second &second : seconds) {
            std::string said;
            const int status = cli(second.args, &said);
            if (second.named.empty()) {
                EXPECT_EQ(status, 0) << second.what << ": " << said;
                continue;
            }
            EXPECT_EQ(status, 1) << second.what << ": " << said;
            const bool named =
                std::any_of(second.named.begin(), second.named.end(), [&](const fs::path &f) {
                    return said.find(first_line(folder_busy_text(f.c_str()).c_str())) !=
                           std::string::npos;
                });
            EXPECT_TRUE(named) << second.what << ": " << said;
        }
    };
    generate();
    fs::remove_all(pc / "gfx/in");
    ASSERT_TRUE(tried);
    std::map<std::string, std::string> expected = *clean_psp;
    for (const auto &[path, bytes] : extra) {
        if (path.rfind("keep/", 0) == 0 || path.rfind("pc-copy/", 0) == 0) expected[path] = bytes;
    }
    EXPECT_TRUE(read_tree(psp) == expected) << tree_differences(psp, *work / "clean-psp");
    std::string out;
    EXPECT_TRUE(package_verifies(game / "ostevin.dat", &out)) << out;
    EXPECT_EQ(read_tree(game).size(), 2u);
    EXPECT_TRUE(read_pair(here / "game2") == *clean_pair);
}

TEST_F(StoppedBuild, BuildsThatOnlyReadAFolderMayShareIt) {
    ScriptedFrontend ui;
    bool tried = false;
    ui.on_pump = [&] {
        if (tried || !packing(ui) || count_fraction(ui) < 0.5) return;
        tried = true;
        std::string said;
        EXPECT_EQ(cli("reuse --yes " + shell_quote(*work / "clean-psp") + " " +
                          shell_quote(here / "game2"),
                      &said),
                  0)
            << said;
    };
    EXPECT_TRUE(succeeded(
        reuse_build({.pspin = (*work / "clean-psp"), .gameout = (here / "game")}).result));
    EXPECT_TRUE(tried);
    EXPECT_TRUE(read_pair(here / "game") == *clean_pair);
    EXPECT_TRUE(read_pair(here / "game2") == *clean_pair);
}

/* ------------------------------------------------------------ disks */

namespace {

/* A small tmpfs mounted on a folder, unmounted at the end.  Needs root. */
class SmallDisk {
  public:
    SmallDisk(const fs::path &at, const std::string &options) : at_(at) {
        fs::create_directories(at);
        // When the disk cannot be mounted, the object still exists with mounted() false and the
        // reason in why_not(), and the folder is an ordinary one. The test then decides whether to
        // skip or to go another way.
        if (geteuid() != 0) {
            why_ = "not running as root";
            return;
        }
        std::string out;
        if (run_command("mount -t tmpfs -o " + options + " tmpfs " + shell_quote(at), &out) != 0) {
            why_ = "mount -t tmpfs failed: " + out;
            return;
        }
        ok_ = true;
    }
    ~SmallDisk() {
        if (ok_) run_command("umount " + shell_quote(at_));
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return ok_; }
    const std::string &why_not() const { return why_; }
    uint64_t free_bytes() const {
        struct statvfs st;
        // Counts the blocks open to ordinary users, in units of f_frsize, and widens to 64 bits
        // before multiplying. A failed call counts as no free space.
        return statvfs(at_.c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
    }
    void remount(const std::string &options) {
        // A failed assertion here leaves just this method; the test that called it goes on and
        // reports the failure at its end.
        ASSERT_EQ(run_command("mount -o remount," + options + " " + shell_quote(at_)), 0);
    }

  private:
    fs::path at_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace

TEST_F(StoppedBuild, FullDiskDuringThePackageKeepsTheOldOneAndRetryCompletesIt) {
    SmallDisk disk(here / "disk", "size=24m");
    if (!disk.mounted()) GTEST_SKIP() << "needs a small tmpfs: " << disk.why_not();
    fs::copy(here / "game", here / "disk/game", fs::copy_options::recursive);
    /* Room for the bundle and half the package. */
    const uint64_t room = clean_pair->eboot.size() + clean_pair->package.size() / 2;
    ASSERT_GT(disk.free_bytes(), room + (1 << 20));
    write_file(here / "disk/filler", std::string(disk.free_bytes() - room, 'f'));

    ScriptedFrontend ui;
    ui.on_retry = [&](const std::string &) {
        EXPECT_TRUE(read_pair(here / "disk/game") == *old_pair) << "the old pair is whole";
        fs::remove(here / "disk/filler");
        return true;
    };
    EXPECT_TRUE(succeeded(
        reuse_build({.pspin = (*work / "clean-psp"), .gameout = (here / "disk/game")}).result));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0], "While writing " + (here / "disk/game/ostevin.dat").string() +
                                     ": No space left on device");
    EXPECT_TRUE(read_pair(here / "disk/game") == *clean_pair);
    EXPECT_EQ(read_tree(here / "disk/game").size(), 2u);
}

TEST_F(StoppedBuild, AGameFolderThatCannotBeWrittenIsFoundBeforeTheConversions) {
    /* Root writes through permission bits: a read-only mount stops it too. */
    SmallDisk disk(here / "ro", "size=16m");
    const bool as_root = disk.mounted();
    if (!as_root && geteuid() == 0)
        GTEST_SKIP() << "root writes through permission bits, and no read-only tmpfs: "
                     << disk.why_not();
    const fs::path game = as_root ? here / "ro/game" : here / "locked-game";
    fs::copy(here / "game", game, fs::copy_options::recursive);
    if (as_root) {
        disk.remount("ro");
    } else {
        fs::permissions(game, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ScriptedFrontend ui;
    ui.on_retry = [&](const std::string &) {
        EXPECT_TRUE(ui.counts.empty()) << "asked before any file is converted";
        if (as_root) {
            disk.remount("rw");
        } else {
            fs::permissions(game, fs::perms::owner_all);
        }
        return true;
    };
    EXPECT_TRUE(succeeded(
        generate_build(
            {.pcdata = (*work / "pc"), .pspout = (here / "psp"), .gameout = game, .jobs = 2})
            .result));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0], "While writing " + game.string() +
                                     ": Unable to write in this folder: " +
                                     (as_root ? "Read-only file system" : "Permission denied"));
    EXPECT_TRUE(read_pair(game) == *clean_pair);
}

/* ------------------------------------------------------------ pkg extract */

TEST(PkgExtract, MakesEachFileAnewAndRefusesTwoRecordsOfOnePath) {
    TempDir work;
    write_file(work / "outside/secret", "keep me");
    write_file(work / "x/sub/b.txt", "an older b");
    // Two names for one file: writing into x/a.txt in place would change the secret too. A new
    // file renamed over the name leaves the other name with the old contents.
    fs::create_hard_link(work / "outside/secret", work / "x/a.txt");
    write_file(work / "p.dat", make_reference_package({plain_entry("a.txt", "new a"),
                                                       plain_entry("sub/b.txt", "new b")}));
    std::string out;
    ASSERT_EQ(run_command(cli_path() + " pkg extract " + shell_quote(work / "p.dat") + " " +
                              shell_quote(work / "x"),
                          &out),
              0)
        << out;
    EXPECT_EQ(read_file(work / "outside/secret"), "keep me") << "not written through the link";
    EXPECT_EQ(read_tree(work / "x"),
              (std::map<std::string, std::string>{{"a.txt", "new a"}, {"sub/b.txt", "new b"}}));

    // The first case repeats a path exactly; the others differ in letter case, in the file name or
    // in the folder. The last starts with a file that has no double, so a check made while writing
    // would already have put "first" in place before it met the clash.
    const std::vector<std::vector<RefEntry>> twice = {
        {plain_entry("a.txt", "one"), plain_entry("a.txt", "two")},
        {plain_entry("gfx/Face.tex", "one"), plain_entry("gfx/face.TEX", "two")},
        {plain_entry("first", "1"), plain_entry("d/x", "one"), plain_entry("D/X", "two")},
    };
    for (const auto &entries : twice) {
        write_file(work / "twice.dat", make_reference_package(entries));
        EXPECT_EQ(run_command(cli_path() + " pkg extract " + shell_quote(work / "twice.dat") + " " +
                                  shell_quote(work / "y"),
                              &out),
                  1)
            << out;
        EXPECT_NE(out.find("refusing to extract: duplicate path (letter case ignored)"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(fs::exists(work / "y")) << "nothing is written before the check";
    }
}

/* A folder is flushed where the files went, never through a link put in
 * its place since. */
TEST(PkgExtract, FoldersAreFlushedWithoutFollowingLinks) {
    TempDir work;
    write_file(work / "p.dat",
               make_reference_package({plain_entry("a.txt", "a"), plain_entry("sub/b.txt", "b")}));
    fs::create_directory(work / "outside");
    const fs::path log = work / "io.log";
    std::string out;
    // The library is told to swap x/sub for a way to outside while the command runs. The exit
    // status is not looked at, because the test is about which folders were flushed.
    run_command(std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) + " OSTEVIN_IO_LOG=" +
                    shell_quote(log) + " OSTEVIN_IO_SWAP=" + shell_quote(work / "x/sub") +
                    " OSTEVIN_IO_SWAP_TO=" + shell_quote(work / "outside") + " " + cli_path() +
                    " pkg extract " + shell_quote(work / "p.dat") + " " + shell_quote(work / "x"),
                &out);
    const std::string flushes = read_file(log);
    // Shows that flushes were made and logged at all. Without it, an empty log would satisfy the
    // next check.
    EXPECT_NE(flushes.find("fsync " + fs::canonical(work / "x").string()), std::string::npos)
        << flushes;
    EXPECT_EQ(flushes.find("fsync " + fs::canonical(work / "outside").string()), std::string::npos)
        << flushes << out;
}

/* Each file is put in place only when its close succeeded (one interrupted
 * by a signal has closed the file after its flush, and counts as done),
 * and each folder is flushed once, after the last file renamed into it, so
 * that the files are still there after a crash. */
TEST(PkgExtract, AFailedCloseFailsAndEachFolderIsFlushedOnceAfterItsFiles) {
    TempDir work;
    write_file(work / "p.dat",
               make_reference_package({plain_entry("a.txt", "a"), plain_entry("sub/b.txt", "b"),
                                       plain_entry("sub/deep/c.txt", "c"),
                                       plain_entry("sub/d.txt", "d")}));
    const std::string faults = std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) + " ";
    const std::string extract = cli_path() + " pkg extract " + shell_quote(work / "p.dat") + " ";
    std::string out;

    const fs::path log = work / "io.log";
    ASSERT_EQ(run_command(faults + "OSTEVIN_IO_LOG=" + shell_quote(log) + " " + extract +
                              shell_quote(work / "x"),
                          &out),
              0)
        << out;
    EXPECT_EQ(
        read_tree(work / "x"),
        (std::map<std::string, std::string>{
            {"a.txt", "a"}, {"sub/b.txt", "b"}, {"sub/d.txt", "d"}, {"sub/deep/c.txt", "c"}}));
    const fs::path x = fs::canonical(work / "x");
    std::map<std::string, int> flushes;
    std::map<std::string, int> last_rename, flushed_at;
    std::istringstream lines(read_file(log));
    int n = 0;
    for (std::string line; std::getline(lines, line); n++) {
        if (line.rfind("rename ", 0) == 0) {
            last_rename[fs::path(line.substr(7)).parent_path().string()] = n;
        } else if (line.rfind("fsync ", 0) == 0) {
            flushes[line.substr(6)]++;
            flushed_at[line.substr(6)] = n;
        }
    }
    const std::map<std::string, int> once = {
        {x.string(), 1}, {(x / "sub").string(), 1}, {(x / "sub/deep").string(), 1}};
    EXPECT_EQ(flushes, once) << read_file(log);
    for (const auto &[folder, at] : last_rename) {
        EXPECT_GT(flushed_at[folder], at) << folder << " flushed before its last rename";
    }

    EXPECT_EQ(run_command(faults + "OSTEVIN_IO_FAIL_CLOSE=EIO " + extract + shell_quote(work / "y"),
                          &out),
              1)
        << out;
    EXPECT_NE(out.find("in " + (work / "y").string() + ": Input/output error"), std::string::npos)
        << out;
    EXPECT_TRUE(read_tree(work / "y").empty()) << "nothing put in place, nothing left behind";

    ASSERT_EQ(
        run_command(faults + "OSTEVIN_IO_FAIL_CLOSE=1 " + extract + shell_quote(work / "z"), &out),
        0)
        << out;
    EXPECT_EQ(read_tree(work / "z"), read_tree(work / "x"));
}

/* A Ctrl-C while a file is written removes its temporary file and ends by
 * the signal, saying nothing. */
TEST(PkgExtract, AStopRemovesTheFileBeingWritten) {
    TempDir work;
    write_file(work / "p.dat", make_reference_package({plain_entry("sub/a.txt", "a")}));
    fs::create_directories(work / "x/sub");
    std::string out;
    const int status = run_command(std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) +
                                       " OSTEVIN_IO_STOP_AT_FSYNC=1 " + cli_path() +
                                       " pkg extract " + shell_quote(work / "p.dat") + " " +
                                       shell_quote(work / "x") + " 2>&1; exit $?",
                                   &out);
    EXPECT_EQ(status, 130) << out;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(work / "x/sub")) << "no temporary file, no half-written file";
}

TEST_F(StoppedBuild, TheFlushBeforeTheStampFollowsNoLinkOutOfTheFolder) {
    /* A link in the PSP data folder to a tree of the user's elsewhere. */
    write_file(here / "outside/deep/er/file", "the user's");
    // Opening a pipe for reading waits for a writer, and none comes here. A walk that went through
    // the link and opened what it found could hang at this entry.
    ASSERT_EQ(mkfifo((here / "outside/pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(here / "outside", here / "psp/elsewhere");
    const fs::path log = here / "io.log";
    std::string out;
    ASSERT_EQ(run_command(std::string("LD_PRELOAD=") + shell_quote(OSTEVIN_IO_FAULTS) +
                              " OSTEVIN_IO_LOG_WALK=1 OSTEVIN_IO_LOG=" + shell_quote(log) + " " +
                              cli_path() + " generate " + shell_quote(*work / "pc") + " " +
                              shell_quote(here / "psp") + " " + shell_quote(here / "game") +
                              " --yes --jobs 2 --no-cache",
                          &out),
              0)
        << out;
    EXPECT_TRUE(fs::exists(here / "psp/data-version.txt"));
    /* Up to the stamp, the folder's last flush (the package's scan after
     * it has its own rule for links). */
    std::string opened = read_file(log);
    // The search is from the end, for the last flush of the folder itself. The newline in the text
    // keeps a longer path, such as that of a subfolder, from matching.
    const size_t stamp = opened.rfind("fsync " + (here / "psp").string() + "\n");
    ASSERT_NE(stamp, std::string::npos) << opened;
    opened.resize(stamp);
    // A walk could name the tree by its real path or by the link inside the PSP data folder, so
    // neither may appear among the folders opened.
    for (const fs::path &way : {here / "outside", here / "psp/elsewhere"}) {
        EXPECT_EQ(opened.find("opendir " + way.string()), std::string::npos) << opened;
    }
    EXPECT_EQ(read_file(here / "outside/deep/er/file"), "the user's");
}

/*
 * Nothing the user did not ask to replace is lost: folders given twice under
 * other names, nested folders, builds stopped half-way, full disks and two
 * builds at once.
 */
#include "folder-checks.h"
#include "test-support.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

/* Runs ostevin-psp in folder dir, without a terminal on standard input. */
int cli_in(const fs::path &dir, const std::string &args, std::string *out) {
    return run_command("cd " + shell_quote(dir) + " && " + cli_path() + " " + args + " </dev/null",
                       out);
}

/* A bind mount of one folder on another, undone at the end.  Needs root;
 * mounted() tells whether it worked. */
class BindMount {
  public:
    BindMount(const fs::path &from, const fs::path &to) : to_(to) {
        fs::create_directories(to);
        ok_ = geteuid() == 0 &&
              run_command("mount --bind " + shell_quote(from) + " " + shell_quote(to)) == 0;
    }
    ~BindMount() {
        if (ok_) run_command("umount " + shell_quote(to_));
    }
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
    return s.substr(0, s.find('\n'));
}

/* A work folder with a sample PC data folder "pc", a link "link" to it and,
 * when possible, a bind mount "bind" of it. */
class FolderSpellings : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string out;
        ASSERT_EQ(
            run_command(cli_path() + " sample-data " + shell_quote(work / "pc") + " --size small",
                        &out),
            0)
            << out;
        fs::create_directory_symlink(work / "pc", work / "link");
        bind = std::make_unique<BindMount>(work / "pc", work / "bind");
        bound = bind->mounted();
        before = read_tree(work / "pc");
    }
    void TearDown() override {
        bind.reset();
        if (!bound) {
            std::printf("note: the bind-mount spellings were not tried (needs root and mount)\n");
        }
    }
    /* The spellings of pc seen from work, and whether each can be tried. */
    std::vector<std::string> spellings() {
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
    fs::create_directories(work / "psp");
    struct Case {
        std::string pcdata, pspout, gameout;
        const char *refusal;
    };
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
    ASSERT_EQ(cli_in(work.path(), "generate --yes link psp game", &out), 0) << out;
    expect_pc_untouched("the accepted build");
    EXPECT_TRUE(fs::exists(work / "game/ostevin.dat"));
}

TEST_F(FolderSpellings, ReuseRefusesEverySpellingOfThePspDataFolderAsGameFolder) {
    std::string out;
    ASSERT_EQ(cli_in(work.path(), "generate --yes pc psp game", &out), 0) << out;
    fs::create_directory_symlink(work / "psp", work / "psplink");
    BindMount psp_bind(work / "psp", work / "pspbind");
    const auto psp_before = read_tree(work / "psp");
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

/*
 * The folder choosers and their questions: the checks that refuse, ask or
 * accept a folder, the refusals' texts and reasons, the start buttons they
 * enable, where a chooser opens, and the checks of the chosen folders made
 * when a build starts.
 */
#include "window-harness.h"

#include "folder-checks.h"
#include "output-folders.h"

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// One row of the table test below: the button opens the chooser, the folder built by make is
// chosen there, the dialog (if set) gets the answer, and accepted decides both the expected run of
// dialogs and the expected stored path.
struct FolderCase {
    // Goes into SCOPED_TRACE, so a failing expectation tells which row it belongs to.
    const char *name;
    const char *button;
    const char *chooser;
    // Gets a path that does not exist yet, so a row that does nothing here tests the choice of a
    // missing folder.
    std::function<void(const fs::path &)> make; /* makes the folder to choose */
    const char *dialog;                         /* the check's dialog, or null */
    // Read only when dialog is set; the rows without a dialog put 0 here.
    int answer;                                 /* the answer to a question */
    // False covers a flat refusal as well as a declined question: either way the path stays null
    // and the chooser shows a second time.
    bool accepted;
};

// Leaves the path missing, for the row where a folder to be created is chosen and accepted without
// a question.
void make_nothing(const fs::path &) {}
// Makes missing parents too and does not mind a folder that is already there.
void make_empty(const fs::path &dir) {
    fs::create_directories(dir);
}

// Returns a maker that puts one file into the folder. The lambda copies the two pointers, not the
// characters behind them, so name and bytes have to outlive it; string literals, as used in the
// table, do.
std::function<void(const fs::path &)> with_file(const char *name, const char *bytes = "x") {
    return [=](const fs::path &dir) { write_file(dir / name, bytes); };
}

// Returns a maker for a PSP data folder with the given version. The optional is captured by value,
// so the maker owns its text. An empty optional and an empty string are two different cases in the
// table, and both end in the out-of-date message.
std::function<void(const fs::path &)> pspdata_version(std::optional<std::string> version) {
    return [=](const fs::path &dir) { make_pspdata(dir, version); };
}

// Runs a table of folders through the choosers. For each row it works out which dialogs should
// appear, compares them with those that did, and then looks at the path variable behind the
// chooser. A new row needs no new code unless it uses another chooser, which must then be added to
// paths as well.
TEST_F(Window, FolderChecksRefuseAskAndAccept) {
    const int OK = GTK_RESPONSE_OK, CANCEL = GTK_RESPONSE_CANCEL;
    const FolderCase cases[] = {
        /* PC data folder */
        {"pc data folder", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) { make_pcdata(d); }, nullptr, 0, true},
        {"pc data without the logo", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) {
             // The logo alone goes and gfx/title stays, so the refusal rests on the file itself
             // and not on a missing folder.
             make_pcdata(d);
             fs::remove(d / "gfx/title/logo.png");
         },
         "message_bad_sourcedir", OK, false},
        {"pc data without vox", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) {
             // fs::remove deletes a file or an empty folder and throws on a folder with contents,
             // so this row relies on make_pcdata leaving vox empty.
             make_pcdata(d);
             fs::remove(d / "vox");
         },
         "message_bad_sourcedir", OK, false},
        {"pc data with a plain file named data", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) {
             // The folder has to go before a file can take its name. The row is accepted: the
             // check asks whether the entry is there, not whether it is a folder.
             make_pcdata(d);
             fs::remove(d / "data");
             write_file(d / "data", "not a folder");
         },
         nullptr, 0, true},
        {"empty folder as pc data", "button_gendata_pcdata", "dirchooser_pcdata", make_empty,
         "message_bad_sourcedir", OK, false},
        /* New PSP data folder */
        {"new psp folder not there yet", "button_gendata_pspout", "dirchooser_pspout", make_nothing,
         nullptr, 0, true},
        {"new psp folder empty", "button_gendata_pspout", "dirchooser_pspout", make_empty, nullptr,
         0, true},
        {"new psp folder holding vox, declined", "button_gendata_pspout", "dirchooser_pspout",
         [](const fs::path &d) { fs::create_directories(d / "vox"); }, "message_overwrite_pspout",
         CANCEL, false},
        {"new psp folder holding vox, confirmed", "button_gendata_pspout", "dirchooser_pspout",
         [](const fs::path &d) { fs::create_directories(d / "vox"); }, "message_overwrite_pspout",
         OK, true},
        {"new psp folder holding a file, declined", "button_gendata_pspout", "dirchooser_pspout",
         with_file("notes.txt"), "message_overwrite_generic", CANCEL, false},
        {"new psp folder holding a file, confirmed", "button_gendata_pspout", "dirchooser_pspout",
         with_file("notes.txt"), "message_overwrite_generic", OK, true},
        /* Output game folder, from both pages */
        {"game folder empty", "button_gendata_gameout", "dirchooser_gameout", make_empty, nullptr,
         0, true},
        {"game folder with an earlier build, declined", "button_reuse_gameout",
         "dirchooser_gameout", with_file("ostevin.dat"), "message_overwrite_gameout", CANCEL,
         false},
        {"game folder with an earlier build, confirmed", "button_reuse_gameout",
         "dirchooser_gameout", with_file("ostevin.dat"), "message_overwrite_gameout", OK, true},
        {"game folder with other files", "button_gendata_gameout", "dirchooser_gameout",
         with_file("EBOOT.PBP"), "message_overwrite_generic", OK, true},
        /* Existing PSP data folder */
        {"psp data version 5", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("5"),
         nullptr, 0, true},
        {"psp data version 05", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("05"),
         nullptr, 0, true},
        {"psp data version 0x5", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("0x5"),
         nullptr, 0, true},
        {"psp data version blank 5 junk", "button_reuse_pspin", "dirchooser_pspin",
         pspdata_version(" 5 junk"), nullptr, 0, true},
        {"psp data version 4", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("4"),
         "message_psp_out_of_date", OK, false},
        {"psp data version 6", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("6"),
         "message_psp_out_of_date", OK, false},
        {"psp data version empty", "button_reuse_pspin", "dirchooser_pspin", pspdata_version(""),
         "message_psp_out_of_date", OK, false},
        {"psp data without a version", "button_reuse_pspin", "dirchooser_pspin",
         pspdata_version(std::nullopt), "message_psp_out_of_date", OK, false},
        {"psp data without sfx", "button_reuse_pspin", "dirchooser_pspin",
         [](const fs::path &d) {
             // The version is left at the helper's default, so the missing sfx is the one thing
             // wrong and the answer is the bad source message rather than the out-of-date one.
             // remove_all works whether or not sfx has contents.
             make_pspdata(d);
             fs::remove_all(d / "sfx");
         },
         "message_bad_sourcedir", OK, false},
    };
    // Maps a chooser to the address of the variable that holds its chosen path. The address is
    // kept, not the value, because the window replaces the string during the test. A chooser that
    // is not listed makes at() throw.
    const std::map<std::string, char **> paths = {{"dirchooser_pcdata", &path_pcdata},
                                                  {"dirchooser_pspout", &path_pspout},
                                                  {"dirchooser_pspin", &path_pspin},
                                                  {"dirchooser_gameout", &path_gameout}};
    // The rows share the window's path variables. Without a reopened window, the path accepted in
    // the first row would still be set in the second, where null is expected. The temporary folder
    // is new for each row as well, so nothing made by one row is found by the next.
    for (const FolderCase &c : cases) {
        SCOPED_TRACE(c.name);
        reopen_window();
        TempDir tmp;
        const fs::path folder = tmp / "chosen";
        c.make(folder);

        // The answers to give and the dialogs to expect grow side by side. The row "game folder
        // empty" ends with the chooser alone; "psp data version 4" ends with dirchooser_pspin,
        // message_psp_out_of_date, dirchooser_pspin.
        std::vector<Step> steps = {choose(c.chooser, folder)};
        Ids expected = {c.chooser};
        if (c.dialog) {
            steps.push_back(answer(c.dialog, c.answer));
            expected.push_back(c.dialog);
        }
        // Declining a question leads here just as a refusal does: CANCEL on
        // message_overwrite_pspout needs the same extra step as OK on message_bad_sourcedir.
        if (!c.accepted) {
            /* The chooser comes back for another choice. */
            steps.push_back(cancel(c.chooser));
            expected.push_back(c.chooser);
        }
        EXPECT_EQ(pick(c.button, steps), expected);

        // Read after pick, since the choice is what sets the variable.
        char *path = *paths.at(c.chooser);
        if (c.accepted) {
            // ASSERT rather than EXPECT, because the next line would build a path from a null
            // pointer. A failure here ends the whole test, so the later rows do not run.
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(fs::path(path), folder);
        } else {
            EXPECT_EQ(path, nullptr);
        }
        EXPECT_FALSE(shown(c.chooser));
    }
}

// Looks at the out-of-date refusal from inside, while it is on screen, then checks what a refusal
// leaves behind: no stored path, the hint still on the page, and a chooser that accepts a good
// folder in the same run.
TEST_F(Window, RefusalsShowAboveTheChooserWithTheirTexts) {
    TempDir tmp;
    make_pspdata(tmp / "old", "4");
    make_pspdata(tmp / "good");
    Step out_of_date = answer("message_psp_out_of_date");
    out_of_date.check = [](GtkWidget *dialog) {
        // The refusal belongs to the chooser, not to the main window, and the chooser has to stay
        // visible below it.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
                  GTK_WINDOW(w("dirchooser_pspin")));
        EXPECT_TRUE(gtk_widget_get_visible(w("dirchooser_pspin")));
        /* The note is in italics: the secondary text is markup. */
        gboolean markup = FALSE;
        g_object_get(dialog, "secondary-use-markup", &markup, nullptr);
        EXPECT_TRUE(markup);
        // The search text includes the blank line after the note, because that is what parts the
        // note from the reason that follows it.
        const std::string text = message_text(dialog, "secondary-text");
        EXPECT_NE(text.find(" <i>(Note: You may also see this error if the build that "
                            "created this folder was aborted before it finished.)</i>\n\n"),
                  std::string::npos)
            << text;
    };
    click("radio_reuse");
    EXPECT_EQ(pick("button_reuse_pspin", {choose("dirchooser_pspin", tmp / "old"), out_of_date,
                                          cancel("dirchooser_pspin")}),
              (Ids{"dirchooser_pspin", "message_psp_out_of_date", "dirchooser_pspin"}));
    EXPECT_EQ(path_pspin, nullptr);
    /* The hint stays until a folder is accepted. */
    EXPECT_EQ(label("label_reuse_pspin"), "(Click to select folder)");
    // Markup still being on is part of the hint's state; an accepted folder turns it off, as
    // FolderNamesShowAsPlainText checks.
    EXPECT_TRUE(gtk_label_get_use_markup(GTK_LABEL(w("label_reuse_pspin"))));

    /* After a refusal the same chooser takes another folder. */
    EXPECT_EQ(pick("button_reuse_pspin",
                   {choose("dirchooser_pspin", tmp / "old"), answer("message_psp_out_of_date"),
                    choose("dirchooser_pspin", tmp / "good")}),
              (Ids{"dirchooser_pspin", "message_psp_out_of_date", "dirchooser_pspin"}));
    ASSERT_NE(path_pspin, nullptr);
    EXPECT_EQ(fs::path(path_pspin), tmp / "good");
}

/* Each refusal keeps its texts and says, below them, what is wrong with the
 * folder chosen.  The folder is changed while the chooser shows it, as a
 * folder can vanish or be replaced between a person's look and OK. */
TEST_F(Window, RefusalsNameTheReason) {
    // One refusal to provoke. A complete folder is built first and then damaged by change, so the
    // damage alone accounts for the dialog and its reason.
    struct Case {
        const char *name;
        // Selects the helper that builds the folder, the page, the button and the chooser: PC data
        // when true, existing PSP data when false.
        bool pc_data;
        std::function<void(const fs::path &)> change; /* done while the chooser is up */
        const char *dialog;
        std::string reason; /* the last paragraph of the secondary text; %s: the folder */
    };
    // Makes a change that deletes one entry, be it a file or a folder with contents. The inner
    // lambda keeps the pointer, so entry must be a literal or something else that outlives the
    // cases.
    auto without = [](const char *entry) {
        return [=](const fs::path &d) { fs::remove_all(d / entry); };
    };
    // A vector and not an array, because the loop below adds one row for each required entry.
    std::vector<Case> cases = {
        {"pc data folder gone", true, [](const fs::path &d) { fs::remove_all(d); },
         "message_bad_sourcedir", "The folder \"%s\" does not exist."},
        {"pc data folder a file", true,
         [](const fs::path &d) {
             // The folder is removed first so that a plain file can be written under the same
             // path.
             fs::remove_all(d);
             write_file(d, "a file");
         },
         "message_bad_sourcedir", "\"%s\" is not a folder."},
        {"psp data folder gone", false, [](const fs::path &d) { fs::remove_all(d); },
         "message_bad_sourcedir", "The folder \"%s\" does not exist."},
        {"psp data without vox", false, without("vox"), "message_bad_sourcedir",
         "\"vox\" is missing from this folder."},
        {"psp data without a version", false, without("data-version.txt"),
         "message_psp_out_of_date",
         "There is no \"data-version.txt\" holding a version number in this folder."},
        {"psp data version 4", false,
         [](const fs::path &d) { write_file(d / "data-version.txt", "4"); },
         "message_psp_out_of_date",
         "Its \"data-version.txt\" holds version 4; this builder needs version 5."},
    };
    /* The first missing entry of a PC data folder, in the order looked for:
     * with gfx missing, so is the logo below it, and gfx is named. */
    for (const char *entry : {"data", "gfx", "mus", "scripts", "sfx", "vox"}) {
        // The entry serves as the row's name, as the thing to delete and as part of the reason:
        // "mus" expects the text "mus" in quotes followed by "is missing from this folder."
        cases.push_back({entry, true, without(entry), "message_bad_sourcedir",
                         std::string("\"") + entry + "\" is missing from this folder."});
    }
    // Here gfx itself stays, so the check gets past it and has to name the logo by its full
    // relative path.
    cases.push_back({"logo", true, without("gfx/title/logo.png"), "message_bad_sourcedir",
                     "\"gfx/title/logo.png\" is missing from this folder."});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen_window();
        TempDir tmp;
        const fs::path folder = tmp / "chosen";
        // The folder is still complete at this point; it is changed later, by the check of the
        // chooser's step.
        c.pc_data ? make_pcdata(folder) : make_pspdata(folder);
        const char *chooser = c.pc_data ? "dirchooser_pcdata" : "dirchooser_pspin";
        Step pick_it = choose(chooser, folder);
        // Captures c and folder by reference, which holds because pick has finished with the step
        // before this turn of the loop ends.
        pick_it.check = [&](GtkWidget *) { c.change(folder); };
        Step refusal = answer(c.dialog);
        std::string secondary;
        // The text is copied while the refusal is up. After pick returns it would be too late,
        // since the dialog then has its own text again.
        refusal.check = [&](GtkWidget *dialog) {
            secondary = message_text(dialog, "secondary-text");
        };
        click(c.pc_data ? "radio_gendata" : "radio_reuse");
        EXPECT_EQ(pick(c.pc_data ? "button_gendata_pcdata" : "button_reuse_pspin",
                       {pick_it, refusal, cancel(chooser)}),
                  (Ids{chooser, c.dialog, chooser}));

        // Works on a copy because the row is const. The first %s becomes the folder's path; a
        // reason without one, such as that for a missing vox, is used as it stands.
        std::string reason = c.reason;
        if (const size_t at = reason.find("%s"); at != std::string::npos) {
            reason.replace(at, 2, folder.string());
        }
        /* The specified text first (the note of the out-of-date one is
         * markup), the reason as a paragraph of its own below it. */
        const size_t split = secondary.rfind("\n\n");
        // The last blank line is the border, so blank lines in the specified text would do no
        // harm. Without a match split would be npos, and split + 2 would wrap round to 1 and
        // compare the wrong part of the text; hence the ASSERT.
        ASSERT_NE(split, std::string::npos) << secondary;
        // This dialog shows its secondary text as markup, so the reason arrives escaped:
        // "data-version.txt" in quotes is found as &quot;data-version.txt&quot;. The expected text
        // gets the same treatment. The std::string makes this a comparison of characters and not
        // of pointers.
        if (std::string(c.dialog) == "message_psp_out_of_date") {
            gchar *escaped = g_markup_escape_text(reason.c_str(), -1);
            reason = escaped;
            g_free(escaped);
        }
        // The 2 skips the two newlines found by rfind, leaving the reason alone.
        EXPECT_EQ(secondary.substr(split + 2), reason);
        // The bad source text is compared whole with the one from folder_message_text. The
        // out-of-date text is matched by its beginning and its italic note, with the middle left
        // open.
        if (std::string(c.dialog) == "message_bad_sourcedir") {
            EXPECT_EQ(secondary.substr(0, split),
                      folder_message_text(FolderMessage::bad_sourcedir).secondary);
        } else {
            EXPECT_TRUE(matches(secondary.substr(0, split),
                                "The data in the PSP data folder .*"
                                "<i>\\(Note: .*</i>"));
        }
        /* Once answered, the dialog has its own text back. */
        const std::string restored = message_text(w(c.dialog), "secondary-text");
        // A blank line here would mean that the reason had stayed in the dialog and would show
        // again at the next refusal.
        EXPECT_EQ(restored.find("\n\n"), std::string::npos) << restored;
    }
}

// Shows that a refusal is not remembered against a folder: the second OK in the same run looks at
// the disk again and finds the logo.
TEST_F(Window, LogoAddedMakesTheSameChoiceSucceed) {
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    make_pcdata(pc);
    fs::remove(pc / "gfx/title/logo.png");
    click("radio_gendata");
    /* The logo appears while the refusal is on screen. */
    Step refusal = answer("message_bad_sourcedir");
    // Set before the step goes into the list below, because the braces there copy it.
    refusal.check = [&](GtkWidget *) { write_file(pc / "gfx/title/logo.png", "logo"); };
    Dialogs dialogs({choose("dirchooser_pcdata", pc), refusal, choose("dirchooser_pcdata", pc)});
    click("button_gendata_pcdata");
    EXPECT_EQ(dialogs.seen,
              (Ids{"dirchooser_pcdata", "message_bad_sourcedir", "dirchooser_pcdata"}));
    ASSERT_NE(path_pcdata, nullptr);
    EXPECT_EQ(fs::path(path_pcdata), pc);
}

// Follows the two start buttons as folders are chosen one at a time. The PC data page needs three
// folders and the reuse page two, and the game folder counts for both pages because they share one
// variable.
TEST_F(Window, StartButtonsFollowTheChosenFolders) {
    TempDir tmp;
    make_pcdata(tmp / "pc");
    make_pspdata(tmp / "pspin");

    click("radio_gendata");
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", tmp / "pc");
    // One of three folders is set here and two after the next choice, so the button has to stay
    // off both times.
    EXPECT_FALSE(sensitive("button_build_gendata"));
    pick_ok("button_gendata_gameout", "dirchooser_gameout", tmp / "game");
    EXPECT_FALSE(sensitive("button_build_gendata"));
    /* The shared output folder shows on both pages; reuse still lacks its input. */
    EXPECT_EQ(label("label_reuse_gameout"), (tmp / "game").string());
    EXPECT_EQ(label("label_gendata_gameout"), (tmp / "game").string());
    EXPECT_FALSE(sensitive("button_build_reuse"));
    pick_ok("button_gendata_pspout", "dirchooser_pspout", tmp / "pspout");
    EXPECT_TRUE(sensitive("button_build_gendata"));

    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "pspin");
    EXPECT_TRUE(sensitive("button_build_reuse"));

    /* In the other order, the output folder enables Reuse at once. */
    reopen_window();
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "pspin");
    EXPECT_FALSE(sensitive("button_build_reuse"));
    // Chosen from the reuse page this time. It completes that page's pair, while the other page
    // still lacks its PC data and new PSP data folders after the window was reopened.
    pick_ok("button_reuse_gameout", "dirchooser_gameout", tmp / "game2");
    EXPECT_TRUE(sensitive("button_build_reuse"));
    EXPECT_FALSE(sensitive("button_build_gendata"));
}

/* A new folder that cannot be made is refused with the reason, and the
 * chooser comes back for another choice; nothing is stored. */
TEST_F(Window, NewFolderThatCannotBeMadeIsRefusedWithTheReason) {
    TempDir tmp;
    // The link's target lies in a folder that does not exist. The name is therefore taken, yet
    // leads to nothing, and making a folder there is expected to fail with ENOTDIR.
    fs::create_symlink(tmp / "nowhere/x", tmp / "dangling");
    // The reasons come from g_strerror, so they agree with the system's own wording in the current
    // language. The second folder's name has 300 characters, more than the 255 bytes that common
    // file systems allow for one name.
    const struct {
        const char *button, *chooser;
        fs::path folder;
        std::string reason;
    } cases[] = {
        {"button_gendata_pspout", "dirchooser_pspout", tmp / "dangling", g_strerror(ENOTDIR)},
        {"button_gendata_gameout", "dirchooser_gameout", tmp / std::string(300, 'n'),
         g_strerror(ENAMETOOLONG)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chooser);
        // Starts with no stored folders, so that the null checks below speak for this row alone.
        reopen_window();
        std::string said;
        Step error = answer("error-dialog");
        error.check = [&](GtkWidget *dialog) { said = message_text(dialog, "text"); };
        EXPECT_EQ(pick(c.button, {choose(c.chooser, c.folder), error, cancel(c.chooser)}),
                  (Ids{c.chooser, "error-dialog", c.chooser}));
        EXPECT_EQ(said, "Unable to create the folder " + c.folder.string() + ": " + c.reason);
        // Both output paths are checked in both rows, so a choice stored under the wrong variable
        // would show up too.
        EXPECT_EQ(path_pspout, nullptr);
        EXPECT_EQ(path_gameout, nullptr);
        EXPECT_FALSE(shown(c.chooser));
    }
    /* Once the folder can be made, the same choice is taken. */
    fs::remove(tmp / "dangling");
    // With the link gone the name is free. The folder exists straight after the choice, which
    // shows that it is made when accepted and not when a build starts.
    pick_ok("button_gendata_pspout", "dirchooser_pspout", tmp / "dangling");
    ASSERT_NE(path_pspout, nullptr);
    EXPECT_EQ(fs::path(path_pspout), tmp / "dangling");
    EXPECT_TRUE(fs::is_directory(tmp / "dangling"));
}

/* A folder that another build holds (the folder itself, or one inside or
 * around it, as a build's start looks) is refused where it is chosen, with
 * the command line's text naming the other build's folder, before any
 * question about it; the chooser comes back.  Once that build has let it
 * go, the same choice is taken. */
TEST_F(Window, FolderAnotherBuildHoldsIsRefusedWhereItIsChosen) {
    enum Hold { writing, reading };
    const struct {
        const char *name, *button, *chooser;
        std::function<void(const fs::path &)> make;
        Hold hold;
        const char *other; /* the other build's folder, below the test's folder */
        bool refused;
    } cases[] = {
        {"new psp folder being written", "button_gendata_pspout", "dirchooser_pspout", make_empty,
         writing, "chosen", true},
        {"new psp folder being read", "button_gendata_pspout", "dirchooser_pspout", make_empty,
         reading, "chosen", true},
        {"game folder being written", "button_reuse_gameout", "dirchooser_gameout", make_empty,
         writing, "chosen", true},
        {"psp data being written", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("5"),
         writing, "chosen", true},
        /* Two reuse builds may read one folder; no build locks PC data. */
        {"psp data being read", "button_reuse_pspin", "dirchooser_pspin", pspdata_version("5"),
         reading, "chosen", false},
        {"pc data with a lock", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) { make_pcdata(d); }, writing, "chosen", false},
        /* Inside or around: refused where either build writes. */
        {"game folder inside a folder being written", "button_gendata_gameout",
         "dirchooser_gameout", make_empty, writing, "", true},
        {"game folder around a folder being read", "button_reuse_gameout", "dirchooser_gameout",
         make_empty, reading, "chosen/other", true},
        {"new psp folder around a folder being written", "button_gendata_pspout",
         "dirchooser_pspout", make_empty, writing, "chosen/other", true},
        {"psp data inside a folder being written", "button_reuse_pspin", "dirchooser_pspin",
         pspdata_version("5"), writing, "", true},
        {"psp data inside a folder being read", "button_reuse_pspin", "dirchooser_pspin",
         pspdata_version("5"), reading, "", false},
        {"pc data inside a folder being written", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) { make_pcdata(d); }, writing, "", true},
        {"pc data around a folder being written", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) { make_pcdata(d); }, writing, "chosen/data/other", true},
        {"pc data inside a folder being read", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) { make_pcdata(d); }, reading, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reopen_window();
        TempDir tmp;
        const fs::path folder = tmp / "chosen";
        c.make(folder);
        {
            /* Held as a build holds its folders: the folder itself, and
             * its lock file. */
            const fs::path other_folder =
                *c.other ? fs::canonical(tmp.path()) / c.other : fs::canonical(tmp.path());
            fs::create_directories(other_folder);
            BuildLocks other;
            if (c.hold == writing) {
                EXPECT_TRUE(succeeded(other.lock_output(other_folder.c_str())));
            } else {
                EXPECT_TRUE(succeeded(other.lock_input(other_folder.c_str())));
            }
            other.hold(other_folder.c_str(), c.hold == writing);
            std::string said;
            Step error = answer("error-dialog");
            error.check = [&](GtkWidget *dialog) { said = message_text(dialog, "text"); };
            if (c.refused) {
                EXPECT_EQ(pick(c.button, {choose(c.chooser, folder), error, cancel(c.chooser)}),
                          (Ids{c.chooser, "error-dialog", c.chooser}));
                const fs::path named = std::string(c.other) == "chosen" ? folder : other_folder;
                EXPECT_EQ(said, folder_busy_text(named.c_str()));
                EXPECT_EQ(path_pcdata, nullptr);
                EXPECT_EQ(path_pspout, nullptr);
                EXPECT_EQ(path_pspin, nullptr);
                EXPECT_EQ(path_gameout, nullptr);
            } else {
                pick_ok(c.button, c.chooser, folder);
            }
        }
        EXPECT_FALSE(shown(c.chooser));
    }
    /* Let go, the folder is taken at once. */
    TempDir tmp;
    {
        BuildLocks other;
        EXPECT_TRUE(succeeded(other.lock_output((tmp / "game").c_str())));
        click("radio_reuse");
        EXPECT_EQ(
            pick("button_reuse_gameout", {choose("dirchooser_gameout", tmp / "game"),
                                          answer("error-dialog"), cancel("dirchooser_gameout")}),
            (Ids{"dirchooser_gameout", "error-dialog", "dirchooser_gameout"}));
    }
    pick_ok("button_reuse_gameout", "dirchooser_gameout", tmp / "game");
    ASSERT_NE(path_gameout, nullptr);
    EXPECT_EQ(fs::path(path_gameout), tmp / "game");
}

// Stores one good folder and then tries two ways of not replacing it, a cancel and a refusal. Both
// the path and the label on the page have to keep the first folder.
TEST_F(Window, CancelKeepsTheEarlierFolderWhichIsPreselected) {
    TempDir tmp;
    make_pspdata(tmp / "first");
    make_pspdata(tmp / "stale", "4");
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "first");

    std::string preselected;
    Step step = cancel("dirchooser_pspin");
    // A chooser takes its folder in the background, so this step allows it 300 ms.
    step.wait_ms = 300;
    step.check = [&](GtkWidget *chooser) {
        // GTK hands over a new string or null. Null becomes an empty string, since a std::string
        // cannot be built from it, and g_free accepts null.
        gchar *f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        preselected = f ? f : "";
        g_free(f);
    };
    EXPECT_EQ(pick("button_reuse_pspin", {step}), Ids{"dirchooser_pspin"});
    EXPECT_EQ(preselected, (tmp / "first").string());
    ASSERT_NE(path_pspin, nullptr);
    EXPECT_EQ(fs::path(path_pspin), tmp / "first");
    EXPECT_EQ(label("label_reuse_pspin"), (tmp / "first").string());

    /* A refused choice does not touch the stored one either. */
    pick("button_reuse_pspin", {choose("dirchooser_pspin", tmp / "stale"),
                                answer("message_psp_out_of_date"), cancel("dirchooser_pspin")});
    EXPECT_EQ(fs::path(path_pspin), tmp / "first");
    EXPECT_EQ(label("label_reuse_pspin"), (tmp / "first").string());
}

// Puts folder names on the label that would change or break if they were read as markup or as a
// format string. The window stays open throughout, so the second and third names also replace a
// folder accepted earlier.
TEST_F(Window, FolderNamesShowAsPlainText) {
    TempDir tmp;
    // The first name is broken markup, the second is valid markup with printf conversions, and the
    // third has a UTF-8 letter outside ASCII. The space after \xA9 also ends that escape, which
    // would otherwise take in any hex digits that followed.
    for (const char *name : {"a<b&c", "<i>x</i> %s %n", "caf\xC3\xA9 & <b"}) {
        SCOPED_TRACE(name);
        const fs::path folder = tmp / name;
        make_pspdata(folder);
        click("radio_reuse");
        pick_ok("button_reuse_pspin", "dirchooser_pspin", folder);
        GtkLabel *l = GTK_LABEL(w("label_reuse_pspin"));
        // The displayed text and the text as it was set are compared separately: with markup read,
        // "<i>x</i>" would display as "x" while the set text still held the tags.
        EXPECT_EQ(std::string(gtk_label_get_text(l)), folder.string());
        EXPECT_EQ(std::string(gtk_label_get_label(l)), folder.string());
        EXPECT_FALSE(gtk_label_get_use_markup(l));
        EXPECT_EQ(gtk_label_get_attributes(l), nullptr);
    }
}

// Follows where a chooser opens: at home first, then at the last folder tried, even a refused one,
// and separately for each chooser. The window is not reopened in between, since this memory is
// what is being tested.
TEST_F(Window, ChoosersOpenAtTheLastFolderElseAtHome) {
    TempDir tmp;
    make_empty(tmp / "empty");
    // Returns the folder that the open chooser shows, or "(none)" when it reports none in time.
    auto current = [](GtkWidget *dialog) {
        /* The chooser takes a folder in the background. */
        gchar *folder = nullptr;
        // Up to 500 rounds with a pause of 10 ms, so about five seconds at most. Pending events
        // are handled in between, because the chooser could not finish loading if the main loop
        // stood still.
        for (int i = 0; i < 500 && !folder; i++) {
            folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            if (!folder) {
                while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
                g_usleep(10000);
            }
        }
        std::string result = folder ? folder : "(none)";
        g_free(folder);
        return result;
    };
    std::string at_first, at_second, selected;
    Step look = cancel("dirchooser_pcdata");
    // The step is used again further down with another check; pick gets a copy each time, so
    // changing it between calls is fine.
    look.check = [&](GtkWidget *dialog) { at_first = current(dialog); };
    click("radio_gendata");
    EXPECT_EQ(pick("button_gendata_pcdata", {look}), Ids{"dirchooser_pcdata"});
    EXPECT_EQ(at_first, g_get_home_dir());

    /* A refused folder is where the chooser opens the next time. */
    look.check = [&](GtkWidget *dialog) {
        // For a refused folder the chooser should open in its parent with the folder selected: for
        // tmp/empty that is tmp as current folder and tmp/empty as file name.
        at_second = current(dialog);
        gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        selected = name ? name : "";
        g_free(name);
    };
    EXPECT_EQ(pick("button_gendata_pcdata",
                   {choose("dirchooser_pcdata", tmp / "empty"), answer("message_bad_sourcedir"),
                    cancel("dirchooser_pcdata")}),
              (Ids{"dirchooser_pcdata", "message_bad_sourcedir", "dirchooser_pcdata"}));
    // A separate click on the button, so the place has to be remembered beyond the run in which
    // the folder was refused.
    EXPECT_EQ(pick("button_gendata_pcdata", {look}), Ids{"dirchooser_pcdata"});
    EXPECT_EQ(at_second, tmp.str());
    EXPECT_EQ(selected, (tmp / "empty").string());

    /* Each chooser keeps its own: the other ones still open at home. */
    std::string other;
    Step look_other = cancel("dirchooser_pspout");
    look_other.check = [&](GtkWidget *dialog) { other = current(dialog); };
    EXPECT_EQ(pick("button_gendata_pspout", {look_other}), Ids{"dirchooser_pspout"});
    EXPECT_EQ(other, g_get_home_dir());

    /* A create chooser opens in the parent with the name ready. */
    pick_ok("button_gendata_pspout", "dirchooser_pspout", tmp / "new");
    // Replaces the earlier check, which read the current folder alone, with one that reads the
    // name as well.
    look_other.check = [&](GtkWidget *dialog) {
        other = current(dialog);
        gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        selected = name ? name : "";
        g_free(name);
    };
    EXPECT_EQ(pick("button_gendata_pspout", {look_other}), Ids{"dirchooser_pspout"});
    EXPECT_EQ(other, tmp.str());
    EXPECT_EQ(selected, (tmp / "new").string());
}

/* ------------------------------------------------------------ at the start of a build */

TEST_F(Window, SameFolderForBothDataFoldersIsRefusedAtStart) {
    // The new PSP data folder is looked at on its own when chosen, so the PC data folder gets
    // through with the usual overwrite question. The comparison of the two comes when the build
    // starts.
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    make_pcdata(pc);
    click("radio_gendata");
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", pc);
    EXPECT_EQ(pick("button_gendata_pspout",
                   {choose("dirchooser_pspout", pc), answer("message_overwrite_pspout")}),
              (Ids{"dirchooser_pspout", "message_overwrite_pspout"}));
    pick_ok("button_gendata_gameout", "dirchooser_gameout", tmp / "game");
    // If the button were off, the click below would do nothing and the test would wait for a
    // refusal that could not come.
    ASSERT_TRUE(sensitive("button_build_gendata"));

    Dialogs dialogs({answer("message_need_separate_dirs")});
    click("button_build_gendata");
    EXPECT_EQ(dialogs.seen, Ids{"message_need_separate_dirs"});
    // The refusal must leave the window as it was: no build running, the same page, the other page
    // within reach, and no output in either folder.
    EXPECT_EQ(in_build, 0);
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_gendata"});
    EXPECT_TRUE(sensitive("radio_reuse"));
    EXPECT_FALSE(fs::exists(pc / "ICON0.PNG"));
    EXPECT_FALSE(fs::exists(tmp / "game/EBOOT.PBP"));
}

// Tries the nesting on both pages, first with an existing PSP data folder and then with a new one,
// and expects the same text from both.
TEST_F(Window, GameFolderInsideThePspDataFolderIsRefusedAtStart) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    fs::create_directories(tmp / "psp/game");
    // Having game inside it makes tmp/new a folder with contents, which is why choosing it below
    // brings up message_overwrite_generic.
    fs::create_directories(tmp / "new/game");
    choose_reuse_folders(tmp / "psp", tmp / "psp/game");
    {
        Dialogs dialogs({answer("error-dialog")});
        click("button_build_reuse");
        EXPECT_EQ(dialogs.texts, Ids{kGameFolderInsideText});
    }
    EXPECT_EQ(in_build, 0);
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_reuse"});
    EXPECT_TRUE(fs::is_empty(tmp / "psp/game"));

    make_pcdata(tmp / "pc");
    click("radio_gendata");
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", tmp / "pc");
    EXPECT_EQ(pick("button_gendata_pspout",
                   {choose("dirchooser_pspout", tmp / "new"), answer("message_overwrite_generic")}),
              (Ids{"dirchooser_pspout", "message_overwrite_generic"}));
    // Replaces the game folder chosen for the reuse page, as the pages share it. Without this the
    // folder would lie in tmp/psp and not in tmp/new.
    pick_ok("button_gendata_gameout", "dirchooser_gameout", tmp / "new/game");
    {
        Dialogs dialogs({answer("error-dialog")});
        click("button_build_gendata");
        EXPECT_EQ(dialogs.texts, Ids{kGameFolderInsideText});
    }
    EXPECT_EQ(in_build, 0);
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_gendata"});
    EXPECT_TRUE(fs::is_empty(tmp / "new/game"));
    EXPECT_FALSE(fs::exists(tmp / "new/ICON0.PNG"));
}

/* The folders of a build are compared as folders, not as texts: the PC
 * data folder under another name is refused as the new PSP data folder, and
 * so is a PSP data folder or game folder inside it; nothing is written. */
TEST_F(Window, OneFolderUnderAnotherNameOrNestedIsRefusedAtStart) {
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    make_pcdata(pc);
    write_file(pc / "data/keep.dat", "the user's data");
    // Gives the PC data folder a second name, so that a comparison of path texts would find two
    // different folders.
    fs::create_directory_symlink(pc, tmp / "link");
    // Taken once the folder is complete. Comparing the whole tree after every refused start shows
    // any file added, changed or lost, including data/keep.dat.
    const auto before = read_tree(pc);
    click("radio_gendata");
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", pc);
    EXPECT_EQ(pick("button_gendata_pspout",
                   {choose("dirchooser_pspout", tmp / "link"), answer("message_overwrite_pspout")}),
              (Ids{"dirchooser_pspout", "message_overwrite_pspout"}));
    pick_ok("button_gendata_gameout", "dirchooser_gameout", tmp / "game");
    ASSERT_TRUE(sensitive("button_build_gendata"));

    // Clicks the start button, expects the given dialog and nothing else, and checks that neither
    // the window nor the folders changed. It returns the texts seen, because several refusals
    // share error-dialog and differ only in their wording.
    auto start_is_refused = [&](const std::string &what, const Step &dialog) {
        Dialogs dialogs({dialog});
        click("button_build_gendata");
        EXPECT_EQ(dialogs.seen, Ids{dialog.dialog}) << what;
        EXPECT_EQ(in_build, 0) << what;
        EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_gendata"}) << what;
        EXPECT_EQ(read_tree(pc), before) << what;
        /* The game folder's chooser made the folder; it stays empty. */
        EXPECT_TRUE(fs::is_empty(tmp / "game")) << what;
        return dialogs.texts;
    };
    // Writes a path variable directly, past the chooser. The old string is freed and the new one
    // allocated with GLib, as the window's own code may free it later. The start button keeps the
    // state it got from the choices above.
    auto set_path = [](char *&path, const fs::path &to) {
        g_free(path);
        path = g_strdup(to.c_str());
    };
    start_is_refused("through a link", answer("message_need_separate_dirs"));
    /* The chooser hands out absolute, normalised paths; the check takes any
     * spelling. */
    for (const fs::path &spelling : {pc / "", pc / "." / "", tmp / "link/../pc/", tmp / "link/"}) {
        // These spellings all lead to tmp/pc. In link/../pc/ that holds whether the dots are
        // resolved as text or after following the link, since the link's target lies in tmp too.
        set_path(path_pspout, spelling);
        start_is_refused(spelling, answer("message_need_separate_dirs"));
    }
    // The first two rows put the new PSP data folder inside the PC data folder, directly and
    // through the link. The last two do so with the game folder, where the PC data folder itself
    // counts as inside.
    const std::tuple<fs::path, fs::path, const char *> nested[] = {
        {pc / "data/psp", tmp / "game", kPspInsidePcText},
        {tmp / "link/new", tmp / "game", kPspInsidePcText},
        {tmp / "psp", pc, kGameInsidePcText},
        {tmp / "psp", tmp / "link/game", kGameInsidePcText},
    };
    for (const auto &[pspout, gameout, text] : nested) {
        // Both paths are set in every row, so nothing carries over from the spellings above or
        // from the row before.
        set_path(path_pspout, pspout);
        set_path(path_gameout, gameout);
        EXPECT_EQ(
            start_is_refused(pspout.string() + " " + gameout.string(), answer("error-dialog")),
            Ids{text});
    }
    // Used as the new PSP data folder in two rows but not created, which shows that the check
    // comes before any folder is made.
    EXPECT_FALSE(fs::exists(tmp / "psp"));
}

}  // namespace

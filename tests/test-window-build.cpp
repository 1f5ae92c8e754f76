/*
 * The build page: its texts and progress, a reuse build and a generate
 * build run to the finished state, the file names shown or hidden, Pause,
 * Abort and Quit, the Abort/Retry dialog, and a second build refused while
 * the window's build holds its folders.
 */
#include "window-harness.h"

#include "atomic-file.h"
#include "output-folders.h"
#include "png-bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// The page has not been entered, so neither the check button's handler nor a direct call of
// show_current_filename() may touch the label, even though a name is waiting in current_file.
TEST_F(Window, HideFilenamesDoesNothingBeforeABuild) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("check_hide_filenames")), FALSE);
    current_file = "gfx/secret.png";
    show_current_filename();
    EXPECT_EQ(label("label_build_file"), "(none)");
    EXPECT_FALSE(sensitive("label_build_file"));
    // current_file is a global that outlives this test, and hooks in other tests check it for null
    // before they read it.
    current_file = nullptr;
}

// The percentage is cut, not rounded: 0.005 is half a percent and reads "0%", and 0.9999 reads
// "99%". "100%" therefore means that the fraction really reached 1.0.
TEST_F(Window, ProgressTextIsTheWholePercent) {
    const std::pair<double, const char *> cases[] = {
        {0.0, "0%"}, {0.005, "0%"}, {0.5, "50%"}, {0.9999, "99%"}, {1.0, "100%"},
    };
    in_main_loop([&] {
        ui_enter_build_page();
        for (const auto &[fraction, text] : cases) {
            ui_set_progress(fraction);
            EXPECT_EQ(bar_text(), text) << fraction;
            // Only the text is cut to whole percents. The bar itself keeps the exact fraction, so
            // 0.9999 stays 0.9999 while the text says 99%.
            EXPECT_DOUBLE_EQ(bar_fraction(), fraction);
        }
        ui_set_file_count(7, 2000);
        EXPECT_EQ(label("label_build_count"), "7/2000");
        EXPECT_TRUE(sensitive("label_build_count"));
        EXPECT_TRUE(sensitive("label_build_count_title"));
        ui_clear_file_count();
        EXPECT_EQ(label("label_build_count"), "---");
        EXPECT_FALSE(sensitive("label_build_count"));
        EXPECT_FALSE(sensitive("label_build_count_title"));
        // The page was entered without a build that could end it, so the flag is cleared by hand.
        // Left set, it would make the window look busy.
        in_build = 0;
    });
}

/* ------------------------------------------------------------ builds */

TEST_F(Window, ReuseBuildRunsToTheFinishedState) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    // An existing ostevin.dat in the game folder is what brings up the overwrite question, so two
    // dialogs are expected below: the chooser first, then the question.
    write_file(tmp / "game/ostevin.dat", "an earlier build");
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "psp");
    EXPECT_EQ(pick("button_reuse_gameout", {choose("dirchooser_gameout", tmp / "game"),
                                            answer("message_overwrite_gameout")}),
              (Ids{"dirchooser_gameout", "message_overwrite_gameout"}));

    Watch watch;
    bool first = true;
    // The hook runs inside the build each time it pumps events, which is the one chance to look at
    // the page between the click and its return. It refers to locals of this test, so it is
    // removed as soon as the click returns.
    ui_set_pump_hook([&] {
        if (first) {
            first = false;
            /* The build page has taken over. */
            EXPECT_EQ(in_build, 1);
            for (const char *id : {"label_menu_title", "radio_gendata", "label_gendata",
                                   "radio_reuse", "label_reuse", "radio_about"}) {
                EXPECT_FALSE(sensitive(id)) << id;
            }
            EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_build"});
            EXPECT_EQ(label("label_build_status"), "Building Ostevin for PSP...");
            EXPECT_EQ(label("label_build_file"), "---");
            EXPECT_FALSE(sensitive("label_build_file"));
            EXPECT_FALSE(sensitive("label_build_file_title"));
            EXPECT_FALSE(sensitive("label_build_count"));
            EXPECT_EQ(bar_text(), "Initializing...");
        }
        watch.record();
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);

    expect_finished_state();
    expect_game_folder(tmp / "game");
    // This gives the next check its weight: had the hook run only once or twice, seeing no file
    // name would prove little.
    EXPECT_GT(watch.pumps, 10);
    /* Names stayed hidden all along. */
    EXPECT_EQ(watch.files, Ids{"---"});
    // At least one recorded count must have the "done/total" form. The idle text "---" has no
    // slash, so a count that was never filled in fails here.
    EXPECT_NE(std::find_if(watch.counts.begin(), watch.counts.end(),
                           [](const std::string &c) { return c.find('/') != std::string::npos; }),
              watch.counts.end());

    /* Closing the finished window asks nothing and ends the main loop. */
    Dialogs dialogs;
    // The same request during a build brings up message_quit_check. Here the script of answers is
    // empty, and a question that appeared would show up in dialogs.seen.
    request_close();
    EXPECT_TRUE(main_loop_until_quit(5000));
    EXPECT_TRUE(dialogs.seen.empty());
}

TEST_F(Window, HideFilenamesDuringABuild) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");

    std::vector<std::string> shown_names;
    bool toggled = false;
    ui_set_pump_hook([&] {
        // Waits for one known file, so that the expected label text is certain. The null test has
        // to come first, because strcmp may not be given a null pointer, and toggled limits the
        // check to the first match.
        if (toggled || current_file == nullptr || std::strcmp(current_file, "EBOOT.PBP") != 0) {
            return;
        }
        // Set before the button is touched, so that the hook returns at once if a handler should
        // pump events again.
        toggled = true;
        GtkToggleButton *check = GTK_TOGGLE_BUTTON(w("check_hide_filenames"));
        gtk_toggle_button_set_active(check, FALSE);
        shown_names.push_back(label("label_build_file"));
        EXPECT_TRUE(sensitive("label_build_file"));
        EXPECT_TRUE(sensitive("label_build_file_title"));
        gtk_toggle_button_set_active(check, TRUE);
        shown_names.push_back(label("label_build_file"));
        EXPECT_FALSE(sensitive("label_build_file"));
        EXPECT_FALSE(sensitive("label_build_file_title"));
        // The rest of the build runs with names shown, so the finished state is checked with this
        // setting too.
        gtk_toggle_button_set_active(check, FALSE);
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    // Compared after the build, so a hook that never met EBOOT.PBP fails as well: the list would
    // be empty.
    EXPECT_EQ(shown_names, (Ids{"EBOOT.PBP", "---"}));
    expect_finished_state();
}

TEST_F(Window, PauseHoldsTheBuildUntilReleased) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");

    // The starting values are chosen to fail if the callbacks never run: -1 pumps is below the 20
    // demanded later, and the two bar values, -1 and -2, differ from each other.
    int pumps = 0, pumps_when_paused = -1, pumps_when_released = -1;
    double bar_when_paused = -1, bar_when_released = -2;
    bool window_live = false;
    std::string status_before, status_paused, status_after;
    ui_set_pump_hook([&] {
        // The count goes on after the 20th pump but equals 20 only once, so Pause is pressed a
        // single time while later pumps are still counted.
        if (++pumps != 20) return;
        soon([&] {
            pumps_when_paused = pumps;
            bar_when_paused = bar_fraction();
            status_before = label("label_build_status");
            // The release has to be queued before the button is pressed. The press blocks until
            // the release, so a timer set after it would never be reached and the build would
            // hang.
            later(400, [&] {
                pumps_when_released = pumps;
                bar_when_released = bar_fraction();
                status_paused = label("label_build_status");
                EXPECT_EQ(paused, 1);
                /* Handlers still run while paused. */
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("check_hide_filenames")), FALSE);
                window_live = label("label_build_file") != "---";
                // Setting the toggle back ends the wait, and the press further down then returns
                // to its caller.
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("button_build_pause")), FALSE);
            });
            /* A person presses Pause; this returns only when released. */
            gtk_button_clicked(GTK_BUTTON(w("button_build_pause")));
            EXPECT_EQ(paused, 0);
            status_after = label("label_build_status");
        });
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);

    EXPECT_GE(pumps_when_paused, 20);
    // Equal counts mean that the build did not pump once between the press and the release. The
    // bar standing still confirms it from the outside.
    EXPECT_EQ(pumps_when_released, pumps_when_paused);
    EXPECT_EQ(bar_when_released, bar_when_paused);
    EXPECT_TRUE(window_live);
    /* The status line says so while the button is down. */
    EXPECT_EQ(status_paused, "Paused");
    EXPECT_EQ(status_before, "Building Ostevin for PSP...");
    EXPECT_EQ(status_after, status_before);
    // More pumps after the release show that the build took up its work again, and did not merely
    // end when the button came up.
    EXPECT_GT(pumps, pumps_when_released);
    expect_finished_state();
    expect_game_folder(tmp / "game");
}

/* Starts the reuse build; at the build's pump number `at`, does `act` from
 * the main loop (as an event would). */
void reuse_build_acting_at(int at, std::function<void()> act) {
    int pumps = 0;
    // The hook copies `at` and `act` but refers to pumps in this frame. That holds because the
    // click returns only after the build, and the hook is removed before this function ends.
    ui_set_pump_hook([&pumps, at, act] {
        if (++pumps == at) soon(act);
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
}

TEST_F(Window, CancelledAbortAndQuitLetTheBuildFinish) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    // The answers are used in this order, so the pumps below must raise the questions in the same
    // order. The last one closes the question without choosing a button, which has to count as a
    // refusal just like Cancel.
    Dialogs dialogs({answer("message_abort_check", GTK_RESPONSE_CANCEL),
                     answer("message_quit_check", GTK_RESPONSE_CANCEL),
                     answer("message_quit_check", GTK_RESPONSE_DELETE_EVENT)});
    int pumps = 0;
    ui_set_pump_hook([&] {
        ++pumps;
        // Abort at pump 5, then closing the window at pumps 10 and 15, so both questions are
        // raised within one build and it must survive all three refusals.
        if (pumps == 5) soon([] { gtk_button_clicked(GTK_BUTTON(w("button_build_abort"))); });
        if (pumps == 10 || pumps == 15) request_close();
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(dialogs.seen,
              (Ids{"message_abort_check", "message_quit_check", "message_quit_check"}));
    EXPECT_EQ(dialogs.texts, (Ids{"Abort the running build?", "Quit (and abort the running build)?",
                                  "Quit (and abort the running build)?"}));
    expect_finished_state();
    expect_game_folder(tmp / "game");
}

/* Ended by Abort or Quit, the build leaves nothing beside its outputs: its
 * temporary files and the locks on both folders go first. */
TEST_F(Window, ConfirmedAbortOrQuitEndsTheProcessWithStatusZero) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    auto leftovers = [&] {
        std::vector<std::string> found;
        for (const char *folder : {"psp", "game"}) {
            for (const auto &entry : fs::recursive_directory_iterator(tmp / folder)) {
                const std::string name = entry.path().filename();
                if (is_temp_file_name(name.c_str()) || name == kLockFileName) {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    };
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_abort_check")});
            reuse_build_acting_at(5,
                                  [] { gtk_button_clicked(GTK_BUTTON(w("button_build_abort"))); });
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_quit_check")});
            reuse_build_acting_at(5, request_close);
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    /* Abort while paused. */
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_abort_check")});
            reuse_build_acting_at(5, [] {
                later(200, [] { gtk_button_clicked(GTK_BUTTON(w("button_build_abort"))); });
                gtk_button_clicked(GTK_BUTTON(w("button_build_pause")));
            });
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    /* Quit while paused. */
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_quit_check")});
            reuse_build_acting_at(5, [] {
                later(200, request_close);
                gtk_button_clicked(GTK_BUTTON(w("button_build_pause")));
            });
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(Window, IoErrorRetryAndAbort) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    const fs::path icon = tmp / "psp/ICON0.PNG";
    const std::string default_text =
        "You can choose to abort the build or to retry the failed operation.";

    /* Abort: status 1, at once (an exit handler that ran would turn it
     * into 2). */
    fs::remove(icon);
    // The exit handler is registered in the child only, so this process still exits normally. The
    // icon was removed out here, however, and is still missing when the retry part below begins.
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(2); });
            Dialogs dialogs({answer("message_io_error", GTK_RESPONSE_CLOSE)});
            click("button_build_reuse");
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(1), "");

    /* Retry once the file is back: the build goes on with it. */
    std::string secondary;
    GtkWindow *parent = nullptr;
    Step retry = answer("message_io_error", GTK_RESPONSE_OK);
    // The check runs while the question is up and before its answer is given, so the file is back
    // by the time the build reads it again.
    retry.check = [&](GtkWidget *dialog) {
        secondary = message_text(dialog, "secondary-text");
        parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        write_file(icon, "\x89PNG back again");
    };
    // Closing the first question without choosing counts as a retry, not as an abort: the icon is
    // still missing, so the read fails again and a second question follows. Only that one puts the
    // file back.
    Dialogs dialogs({answer("message_io_error", GTK_RESPONSE_DELETE_EVENT), retry});
    click("button_build_reuse");
    EXPECT_EQ(dialogs.seen, (Ids{"message_io_error", "message_io_error"}));
    EXPECT_TRUE(secondary.starts_with("While reading " + icon.string() + ": ")) << secondary;
    EXPECT_TRUE(ends_with(secondary, "\n" + default_text)) << secondary;
    // The single line break is the one before the default text, so the reason takes one line and
    // no converter details follow it.
    EXPECT_EQ(std::count(secondary.begin(), secondary.end(), '\n'), 1);
    EXPECT_EQ(parent, GTK_WINDOW(w("main_window")));
    // The dialog gets its plain text back after use. Otherwise the message of one failure would be
    // carried over into the next.
    EXPECT_EQ(message_text(w("message_io_error"), "secondary-text"), default_text);
    expect_finished_state();
    const std::string eboot = read_file(tmp / "game/EBOOT.PBP");
    // The marker bytes were written only during the second question, so finding them in the
    // package proves that the retry read the file afresh.
    EXPECT_NE(eboot.find("\x89PNG back again"), std::string::npos);
}

/* A build holds its folders: while the window's build runs, a second build
 * into its game folder is refused, and the window's build ends as usual. */
TEST_F(Window, ASecondBuildIntoTheFolderInUseIsRefused) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    // The second build gets its own PSP data, so the game folder is the only one the two builds
    // compete for.
    make_pspdata(tmp / "other");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    std::string said;
    int status = -1;
    ui_set_pump_hook([&] {
        /* Once the package is being written. */
        if (status != -1 || !sensitive("label_build_count")) return;
        // The command runs to its end inside the hook, so the window's build stands still and
        // keeps its folders meanwhile. With --yes and an empty standard input it cannot wait for
        // an answer.
        status = run_command(cli_path() + " reuse --yes " + shell_quote(tmp / "other") + " " +
                                 shell_quote(tmp / "game") + " </dev/null",
                             &said);
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(status, 1) << said;
    const std::string busy = folder_busy_text((tmp / "game").c_str());
    // Only the first line of the busy text is looked for. If the text had no line break, find
    // would give npos and substr would take all of it.
    EXPECT_NE(said.find(busy.substr(0, busy.find('\n'))), std::string::npos) << said;
    expect_finished_state();
    expect_game_folder(tmp / "game");
    // Exactly two entries: the refused build must not have left anything of its own behind in the
    // folder.
    EXPECT_EQ(read_tree(tmp / "game").size(), 2u);
}

/* A folder that another build takes after it was chosen (the folder
 * itself, or one inside or around it) is refused when the build is
 * started, on the menu, naming the other build's folder; once it is free
 * again, the build runs. */
TEST_F(Window, FolderTakenAfterItWasChosenIsRefusedAtStart) {
    const struct {
        const char *name;
        bool generate;
        const char *held; /* below the test's folder */
        bool nested;      /* inside or around one of the build's folders */
    } cases[] = {
        {"reuse, game folder", false, "game", false},
        {"reuse, psp data being written", false, "psp", false},
        {"generate, new psp folder", true, "psp", false},
        {"generate, game folder", true, "game", false},
        {"reuse, inside the game folder", false, "game/inner", true},
        {"generate, inside the pc data folder", true, "pc/data/inner", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reopen_window();
        TempDir tmp;
        if (c.generate) {
            make_small_pcdata(tmp / "pc");
            choose_generate_folders(tmp / "pc", tmp / "psp", tmp / "game");
        } else {
            make_pspdata(tmp / "psp");
            choose_reuse_folders(tmp / "psp", tmp / "game");
        }
        const char *start = c.generate ? "button_build_gendata" : "button_build_reuse";
        const fs::path held = tmp / c.held;
        {
            BuildLocks other;
            EXPECT_TRUE(succeeded(other.lock_output(held.c_str())));
            other.hold(held.c_str(), true);
            std::string said;
            Step error = answer("error-dialog");
            error.check = [&](GtkWidget *dialog) { said = message_text(dialog, "text"); };
            Dialogs dialogs({error});
            click(start);
            EXPECT_EQ(dialogs.seen, Ids{"error-dialog"});
            EXPECT_EQ(said, folder_busy_text((c.nested ? fs::canonical(held) : held).c_str()));
            EXPECT_EQ(in_build, 0);
            EXPECT_FALSE(shown("frame_build"));
            EXPECT_TRUE(shown(c.generate ? "frame_gendata" : "frame_reuse"));
            EXPECT_TRUE(sensitive(start));
        }
        click(start);
        expect_finished_state();
        expect_game_folder(tmp / "game");
    }
}

TEST_F(Window, GenerateBuildOnASmallFolder) {
    TempDir tmp;
    make_small_pcdata(tmp / "pc");
    Watch watch;
    run_generate(tmp / "pc", tmp / "psp", tmp / "game", watch);

    expect_finished_state();
    expect_game_folder(tmp / "game");
    const fs::path psp = tmp / "psp";
    EXPECT_EQ(read_file(psp / "data-version.txt"), "5");
    EXPECT_EQ(read_file(psp / "data/items.dat"), "items\n");
    EXPECT_EQ(read_file(psp / "data/a.png.bak"), "not an image");
    for (const char *placeholder : {"gfx/a.png", "gfx/Up/B.PNG"}) {
        EXPECT_TRUE(fs::exists(psp / placeholder)) << placeholder;
        EXPECT_EQ(fs::file_size(psp / placeholder), 0u) << placeholder;
    }
    EXPECT_EQ(read_file(psp / "gfx/a.tex").substr(0, 4), "TEX\n");
    EXPECT_EQ(read_file(psp / "gfx/Up/B.tex").substr(0, 4), "TEX\n");
    EXPECT_FALSE(fs::exists(psp / "scripts/main.lua"));
    const std::string icon = read_file(psp / "ICON0.PNG");
    Texture *tex = nullptr;
    ASSERT_TRUE(parse_png(reinterpret_cast<const uint8_t *>(icon.data()),
                          static_cast<uint32_t>(icon.size()), &tex)
                    .ok());
    EXPECT_EQ(tex->width, 144);
    EXPECT_EQ(tex->height, 80);
    std::free(tex);

    EXPECT_NE(
        std::find(watch.statuses.begin(), watch.statuses.end(), "Generating PSP data files..."),
        watch.statuses.end());
    EXPECT_LT(watch.max_bar_before_package, 0.99);
    EXPECT_EQ(watch.files, Ids{"---"});

    /* The folder the build left is accepted for a reuse build. */
    reopen_window();
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", psp);
}

TEST_F(Window, GenerateBuildOnSampleData) {
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    std::string out;
    // A command that fails skips the test instead of failing it, with its output as the reason,
    // since the build itself has not been tried yet.
    if (run_command(cli_path() + " sample-data '" + pc.string() + "' --size small", &out) != 0) {
        GTEST_SKIP() << "ostevin-psp sample-data is not available: " << out;
    }
    Watch watch;
    run_generate(pc, tmp / "psp", tmp / "game", watch);
    expect_finished_state();
    expect_game_folder(tmp / "game");
    EXPECT_EQ(read_file(tmp / "psp/data-version.txt"), "5");
}

}  // namespace

/*
 * The finished page: what was converted and how much came from the cache,
 * where the game folder is, how long the build took, and Open folder.
 */
#include "window-harness.h"

#include "conversion-cache.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* "Time taken: 1.5 seconds" as seconds; -1 when it reads otherwise. */
double time_taken() {
    double seconds = -1;
    if (std::sscanf(label("label_build_time").c_str(), "Time taken: %lf seconds", &seconds) != 1) {
        return -1;
    }
    return seconds;
}

/* The finished page counts the conversions, and a second build of the same
 * folder takes them all from the cache (this test process's own). */
TEST_F(Window, FinishedPageCountsWhatCameFromTheCache) {
    TempDir tmp;
    make_small_pcdata(tmp / "pc");
    std::vector<Result> errors;
    cache_clear(default_cache_dir(), &errors);
    ASSERT_TRUE(errors.empty()) << errors.front().message();
    Watch first;
    run_generate(tmp / "pc", tmp / "psp", tmp / "game", first);
    EXPECT_TRUE(shown("label_build_converted"));
    EXPECT_EQ(label("label_build_converted"),
              "3 PNG images converted (0 from cache), 0 Ogg files converted (0 from cache), 2 "
              "files copied.");

    reopen_window();
    Watch second;
    run_generate(tmp / "pc", tmp / "psp2", tmp / "game2", second);
    EXPECT_EQ(label("label_build_converted"),
              "3 PNG images converted (3 from cache), 0 Ogg files converted (0 from cache), 2 "
              "files copied.");
    EXPECT_EQ(read_file(tmp / "psp2/gfx/a.tex"), read_file(tmp / "psp/gfx/a.tex"));
}

TEST_F(Window, FinishedPageSaysWhereTheGameIsAndHowLongItTook) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    const fs::path game = tmp / "game";
    choose_reuse_folders(tmp / "psp", game);
    /* A question that stays up for a second and a half: a person reading
     * it.  That time is not the build's. */
    fs::remove(tmp / "psp/ICON0.PNG");
    Step retry = answer("message_io_error", GTK_RESPONSE_OK);
    retry.wait_ms = 1500;
    retry.check = [&](GtkWidget *) { write_file(tmp / "psp/ICON0.PNG", "\x89PNG again"); };
    bool finished_page_early = false;
    ui_set_pump_hook([&] { finished_page_early |= shown("vbox_build_finished"); });
    Dialogs dialogs({retry});
    const auto started = std::chrono::steady_clock::now();
    click("button_build_reuse");
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(dialogs.seen, Ids{"message_io_error"});

    /* The specified finished state, and below it the rest. */
    expect_finished_state();
    EXPECT_FALSE(finished_page_early);
    EXPECT_TRUE(shown("vbox_build_finished"));
    EXPECT_EQ(label("label_build_gamefolder"), game.string());
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(w("label_build_gamefolder"))));
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(w("label_build_gamefolder"))));
    EXPECT_EQ(label("label_build_next_step"),
              "Copy this folder into PSP/GAME on the Memory Stick.");
    const double taken = time_taken();
    EXPECT_GE(taken, 0) << label("label_build_time");
    EXPECT_LE(taken, wall - 1.5 + 0.05) << label("label_build_time") << ", wall " << wall;
    /* No file was converted, let alone with warnings. */
    EXPECT_FALSE(shown("label_build_warnings"));

    /* Open folder hands the folder's URI to the desktop. */
    std::vector<std::string> opened;
    ui_set_show_uri_hook([&](const char *uri) {
        opened.push_back(uri);
        return true;
    });
    EXPECT_TRUE(shown("button_build_open_folder"));
    click("button_build_open_folder");
    gchar *uri = g_filename_to_uri(game.c_str(), nullptr, nullptr);
    EXPECT_EQ(opened, Ids{uri});
    g_free(uri);
}

TEST_F(Window, OpenFolderWithoutAFileManagerSaysWhy) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    click("button_build_reuse");
    expect_finished_state();
    /* The test's display has no file manager: the error dialog says so,
     * and the window stays as it was. */
    std::string said;
    GtkWindow *parent = nullptr;
    Step error = answer("error-dialog");
    error.check = [&](GtkWidget *dialog) {
        said = message_text(dialog, "text");
        parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    };
    Dialogs dialogs({error});
    click("button_build_open_folder");
    flush();
    EXPECT_EQ(dialogs.seen, Ids{"error-dialog"});
    const std::string start = "Unable to open the folder " + (tmp / "game").string() + ": ";
    EXPECT_TRUE(said.starts_with(start) && said.size() > start.size()) << said;
    EXPECT_EQ(parent, GTK_WINDOW(w("main_window")));
    EXPECT_TRUE(shown("main_window"));
    expect_finished_state();
    EXPECT_TRUE(shown("button_build_open_folder"));
}

TEST_F(Window, TimeTakenReads) {
    EXPECT_EQ(ui_duration_text(0), "0.0 seconds");
    EXPECT_EQ(ui_duration_text(42.04), "42.0 seconds");
    EXPECT_EQ(ui_duration_text(59.96), "1 min 00 s");
    EXPECT_EQ(ui_duration_text(12 * 60 + 5.2), "12 min 05 s");
    EXPECT_EQ(ui_duration_text(3599.6), "1 h 00 min");
    EXPECT_EQ(ui_duration_text(3 * 3600 + 2 * 60 + 10), "3 h 02 min");
}

}  // namespace

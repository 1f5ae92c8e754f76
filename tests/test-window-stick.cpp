/*
 * The window's copy onto a Memory Stick: the copy buttons follow the
 * sticks as they are mounted and go, a copy from the finished page to its
 * end on a FAT32 image (read back with mtools), Eject, and the About
 * page's way in for an existing game folder.
 */
#include "fat-stick.h"
#include "window-harness.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* Runs the main loop's work until cond holds; false when it still does not
 * after limit_ms. */
bool run_until(const std::function<bool()> &cond, int limit_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class StickWindow : public Window {
  protected:
    void SetUp() override {
        if (const std::string why = stick_test_requirement(); !why.empty())
            GTEST_SKIP() << "Memory Stick window tests skipped: " << why;
        ASSERT_NO_FATAL_FAILURE(private_mounts());
        Window::SetUp();
    }

    void expect_copied(FatStick &stick, const fs::path &game, const std::string &as) {
        for (const char *name : {"EBOOT.PBP", "ostevin.dat"}) {
            const std::string on_image = stick.file("PSP/GAME/" + as + "/" + name);
            EXPECT_TRUE(on_image == read_file(game / name)) << name << " differs on the image";
        }
    }
};

TEST_F(StickWindow, CopyButtonFollowsTheSticksAndCopiesToTheEnd) {
    TempDir tmp;
    make_pspdata(tmp / "psp", "5");
    const fs::path game = tmp / "Ostevin";
    choose_reuse_folders(tmp / "psp", game);
    click("button_build_reuse");
    expect_finished_state();
    EXPECT_TRUE(shown("button_build_copy_stick"));
    EXPECT_FALSE(sensitive("button_build_copy_stick"));

    /* A stick appears: the button comes alive; it goes: the button too. */
    FatStick stick(tmp / "stick");
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    fs::create_directories(stick.root() / "PSP/GAME");
    EXPECT_TRUE(run_until([] { return sensitive("button_build_copy_stick"); }));
    stick.unmount();
    EXPECT_TRUE(run_until([] { return !sensitive("button_build_copy_stick"); }));
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    ASSERT_TRUE(run_until([] { return sensitive("button_build_copy_stick"); }));

    Dialogs dialogs;
    click("button_build_copy_stick");
    EXPECT_TRUE(dialogs.seen.empty()) << testing::PrintToString(dialogs.seen);
    EXPECT_TRUE(shown("window_stick"));
    EXPECT_EQ(label("label_stick_title"), "Copied. You can unplug the PSP now.");
    EXPECT_TRUE(matches(label("label_stick_done"),
                        "Written [0-9.]+ MB \\(2 of 2 files\\), read back and checked\\. You "
                        "can unplug the PSP now\\."))
        << label("label_stick_done");
    EXPECT_EQ(label("label_stick_destination"), (stick.root() / "PSP/GAME/Ostevin").string());
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("progress_stick"))), 1.0);
    EXPECT_TRUE(matches(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w("progress_stick"))),
                        "100%  Checking  [0-9.]+ MB of [0-9.]+ MB"));
    EXPECT_TRUE(shown("button_stick_eject"));
    EXPECT_TRUE(sensitive("button_stick_close"));

    /* Eject: the stick is unmounted, and the button goes. */
    click("button_stick_eject");
    EXPECT_EQ(label("label_stick_done"),
              "The Memory Stick was unmounted. You can unplug the PSP now.");
    EXPECT_FALSE(mounted_at(stick.root()));
    EXPECT_FALSE(sensitive("button_build_copy_stick"));
    click("button_stick_close");
    EXPECT_FALSE(shown("window_stick"));
    expect_copied(stick, game, "Ostevin");
}

TEST_F(StickWindow, AboutPageCopiesAnExistingGameFolder) {
    TempDir tmp;
    const fs::path game = tmp / "MyGame";
    make_game(game, 50000, 200000, 1);
    EXPECT_FALSE(sensitive("button_about_copy_stick"));
    FatStick stick(tmp / "stick");
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    fs::create_directories(stick.root() / "psp");
    ASSERT_TRUE(run_until([] { return sensitive("button_about_copy_stick"); }));

    Dialogs dialogs({choose("Choose the game folder to copy to the Memory Stick:", game)});
    click("button_about_copy_stick");
    EXPECT_TRUE(dialogs.done()) << testing::PrintToString(dialogs.seen);
    EXPECT_EQ(label("label_stick_title"), "Copied. You can unplug the PSP now.");
    click("button_stick_close");
    expect_copied(stick, game, "MyGame");
    EXPECT_EQ(stick.tree(),
              (std::set<std::string>{"psp/", "psp/GAME/", "psp/GAME/MyGame/",
                                     "psp/GAME/MyGame/.ostevin-checked",
                                     "psp/GAME/MyGame/EBOOT.PBP", "psp/GAME/MyGame/ostevin.dat"}));
}

/* A folder that is no game folder is refused in an error dialog, and the
 * stick is left as it was. */
TEST_F(StickWindow, IncompleteGameFolderIsRefused) {
    TempDir tmp;
    const fs::path game = tmp / "NotAGame";
    write_file(game / "EBOOT.PBP", std::string("\0PBP", 4));
    FatStick stick(tmp / "stick");
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    fs::create_directories(stick.root() / "PSP");
    ASSERT_TRUE(run_until([] { return sensitive("button_about_copy_stick"); }));
    std::string error;
    Step seen = answer("error-dialog");
    seen.check = [&](GtkWidget *d) { error = message_text(d, "text"); };
    Dialogs dialogs({choose("Choose the game folder to copy to the Memory Stick:", game), seen});
    click("button_about_copy_stick");
    EXPECT_TRUE(dialogs.done()) << testing::PrintToString(dialogs.seen);
    EXPECT_NE(error.find("is not a complete game folder: it has no ostevin.dat"), std::string::npos)
        << error;
    EXPECT_EQ(label("label_stick_title"), "The copy did not go through.");
    click("button_stick_close");
    EXPECT_EQ(stick.tree(), std::set<std::string>{"PSP/"});
}

/* The finished page's copy is kept apart from the build's folders: a
 * PSP data folder inside the game's folder on the stick is refused before
 * a byte is written there, in an error dialog that names both. */
TEST_F(StickWindow, CopyAroundTheBuildsFoldersIsRefused) {
    TempDir tmp;
    FatStick stick(tmp / "stick");
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    const fs::path psp = stick.root() / "PSP/GAME/Ostevin/psp";
    make_pspdata(psp, "5");
    const fs::path game = tmp / "Ostevin";
    choose_reuse_folders(psp, game);
    click("button_build_reuse");
    expect_finished_state();
    /* Read from the image, which unmounts it first. */
    const std::set<std::string> before = stick.tree();
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    ASSERT_TRUE(run_until([] { return sensitive("button_build_copy_stick"); }));
    std::string error;
    Step seen = answer("error-dialog");
    seen.check = [&](GtkWidget *d) { error = message_text(d, "text"); };
    Dialogs dialogs({seen});
    click("button_build_copy_stick");
    EXPECT_TRUE(dialogs.done()) << testing::PrintToString(dialogs.seen);
    EXPECT_NE(error.find("can't hold the PSP data folder " + psp.string()), std::string::npos)
        << error;
    EXPECT_EQ(label("label_stick_title"), "The copy did not go through.");
    click("button_stick_close");
    EXPECT_EQ(stick.tree(), before);
}

}  // namespace

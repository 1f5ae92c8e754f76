/*
 * The harness of the window tests: the window driven in-process through its
 * real widgets, on the X display the tests are given.
 *
 * Modal dialogs are answered by a timer that finds the dialog on screen and
 * responds to it as a script says.  Builds run inside the toolkit's main
 * loop, as they do in the program; the process-ending paths (Abort, Quit,
 * Abort in the error dialog) run in a child process (death tests run the
 * test program again with a filter, so the child opens its own display).
 */
#ifndef OSTEVIN_WINDOW_HARNESS_H
#define OSTEVIN_WINDOW_HARNESS_H

#include "test-support.h"
#include "window.h"

#include <cstdint>
#include <filesystem>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostevin {

/* ------------------------------------------------------------ text */

bool matches(const std::string &text, const std::string &pattern);
bool ends_with(const std::string &text, const std::string &end);

/* ------------------------------------------------------------ widgets */

/* The widget with this id; a failure of the test when there is none. */
GtkWidget *w(const char *id);
bool shown(const char *id);
bool sensitive(const char *id);
std::string label(const char *id);
bool active(const char *id);
std::string bar_text();
double bar_fraction();

/* Runs whatever is pending (outside any main loop). */
void flush();
/* Runs fn from inside the toolkit's main loop, as a handler runs in the
 * program, and leaves the loop when fn returns. */
void in_main_loop(std::function<void()> fn);
/* A person's click on a button (a folder button, a start button). */
void click(const char *id);
/* Runs the main loop until something quits it; false when it was still
 * running after the time limit. */
bool main_loop_until_quit(int limit_ms);
/* Waits for the pointer grab of a chooser's OK button to end. */
void settle_grabs();
/* Queues the window manager's request to close the main window. */
void request_close();
/* Runs fn once from the main loop, at its next turn. */
void soon(std::function<void()> fn);
/* Runs fn once after ms milliseconds. */
void later(int ms, std::function<void()> fn);

/* ------------------------------------------------------------ dialogs */

/* A dialog's name in the user-interface description; the window's error
 * dialog, made in code, is "error-dialog", and the other dialogs made in
 * code go by their titles. */
std::string dialog_id(GtkWidget *dialog);
std::string message_text(GtkWidget *dialog, const char *property);
/* The dialog a person would answer now: a message above a chooser. */
GtkWidget *top_dialog();

/* One answer: the dialog expected, the folder (or file) to choose
 * (choosers), the response, and a look at the dialog before it is
 * answered. */
struct Step {
    std::string dialog;
    std::string folder;
    int response = GTK_RESPONSE_OK;
    std::function<void(GtkWidget *)> check;
    int wait_ms = 0; /* how long the dialog stays up before it is answered */
};

Step choose(const std::string &chooser, const std::filesystem::path &folder);
Step cancel(const std::string &chooser);
Step answer(const std::string &dialog, int response = GTK_RESPONSE_OK);

/* Answers dialogs as they appear, from a script; anything unexpected is
 * logged and cancelled (the I/O error dialog: aborted), so no test hangs. */
class Dialogs {
  public:
    static constexpr int kTickMs = 20;

    explicit Dialogs(std::vector<Step> steps = {});
    ~Dialogs();
    Dialogs(const Dialogs &) = delete;
    Dialogs &operator=(const Dialogs &) = delete;

    /* Every dialog answered, in order; unexpected ones as "unexpected ID". */
    std::vector<std::string> seen;
    /* The primary text of every message dialog answered. */
    std::vector<std::string> texts;
    bool done() const { return next_ == steps_.size(); }

    /* While no script is live, a dialog that stays up kUnansweredMs is one
     * that no test expected (a build that stopped at a question): the test
     * fails with the dialog's text, and the dialog is answered as an
     * unexpected one is (the I/O error question with Abort, which ends
     * the process), so that no test waits for ever.  On from open_window
     * to close_window. */
    static constexpr int kUnansweredMs = 5000;
    static void watch_unanswered(bool on);

  private:
    static gboolean tick(gpointer data);
    void step();
    /* Puts the step's folder into the chooser; true once it shows it. */
    bool chosen(GtkWidget *dialog, const Step &s);

    static inline Dialogs *live_ = nullptr;
    std::vector<Step> steps_;
    size_t next_ = 0;
    bool folder_set_ = false;
    int waited_ = 0;
    int shown_for_ms_ = 0;
    guint source_ = 0;
};

using Ids = std::vector<std::string>;

/* ------------------------------------------------------------ folders */

/* A PNG file of this size, its pixels made from seed. */
std::string png_bytes(int width, int height, uint32_t seed);
/* A PC data folder: the six subfolders and the title logo. */
void make_pcdata(const std::filesystem::path &dir, const std::string &logo = "logo");
/* A PSP data folder as a generate build leaves it. */
void make_pspdata(const std::filesystem::path &dir, std::optional<std::string> version = "5");
/* A small PC data folder: a logo big enough for the icon, images in two
 * letter cases, a data file, a script. */
void make_small_pcdata(const std::filesystem::path &dir);

/* ------------------------------------------------------------ fixture */

/* A fresh window for every test. */
class Window : public ::testing::Test {
  protected:
    void SetUp() override { open_window(); }
    void TearDown() override { close_window(); }

    static void open_window();
    static void close_window();
    static void reopen_window();

    /* Chooses a folder with a folder button; returns the dialogs seen. */
    static Ids pick(const char *button, std::vector<Step> steps);
    static void pick_ok(const char *button, const char *chooser,
                        const std::filesystem::path &folder);

    /* The reuse build's folders, chosen through the window. */
    static void choose_reuse_folders(const std::filesystem::path &pspin,
                                     const std::filesystem::path &gameout);

    static void expect_finished_state();
    static void expect_game_folder(const std::filesystem::path &gameout);
};

/* The pages of the window that show now. */
std::vector<const char *> pages_shown();

/* ------------------------------------------------------------ builds */

/* The generate build's folders, chosen through the window. */
void choose_generate_folders(const std::filesystem::path &pc, const std::filesystem::path &pspout,
                             const std::filesystem::path &gameout);

/* What a build looks like at each pump. */
struct Watch {
    int pumps = 0;
    std::vector<std::string> statuses, files, counts;
    double max_bar_before_package = 0;
    void record();
};

/* Chooses the generate build's folders and runs the build, watched. */
void run_generate(const std::filesystem::path &pc, const std::filesystem::path &pspout,
                  const std::filesystem::path &gameout, Watch &watch);

/* ------------------------------------------------------------ processes */

/* An X server of this test's own, for a test that moves the pointer and
 * types: started by scripts/with-xvfb.sh, as every display of the tests
 * is, and stopped at the end (or when this process dies). */
class PrivateDisplay {
  public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;
    /* ":N", or empty when the server did not start. */
    const std::string &name() const { return name_; }

  private:
    pid_t pid_ = -1;
    int keep_ = -1; /* its standard input: closing it stops the server */
    std::string name_;
};

/* Keeps what the window writes for the user out of the user's own
 * folders: every temporary folder, the choosers' notes of chosen folders
 * and the build logs go below one folder that this process removes at its
 * end.  With no_applications, the system's icon themes stay but no
 * application is known, so that "Open folder" starts no file manager.
 * Programs started from here inherit the settings. */
void use_private_user_folders(bool no_applications);

}  // namespace ostevin

#endif

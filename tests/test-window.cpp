/*
 * The window, driven in-process through its real widgets: pages, folder
 * choosers and their questions, the build page with Pause, Abort and Quit,
 * and the Abort/Retry dialog.  One test starts the built program on a
 * display of its own and drives it from outside with xdotool.
 *
 * Modal dialogs are answered by a timer that finds the dialog on screen and
 * responds to it as a script says.  Builds run inside the toolkit's main
 * loop, as they do in the program; the process-ending paths (Abort, Quit,
 * Abort in the error dialog) run in a child process (death tests run this
 * program again with a filter, so the child opens its own display).
 *
 * The same program has two helper modes for the xdotool test and for the
 * screenshot script:
 *   test-window --print-layout GAME   centres of the widgets a person clicks
 *   test-window --screenshots DIR     the pages and the build page as PNG
 */
#include "window.h"

#include "build-runs.h"
#include "conversion-cache.h"
#include "folder-checks.h"
#include "frontend.h"
#include "output-folders.h"
#include "png-bridge.h"
#include "test-support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#ifndef OSTEVIN_WINDOW_BIN
#error "OSTEVIN_WINDOW_BIN must name the built window program"
#endif

namespace fs = std::filesystem;

namespace {

/* ------------------------------------------------------------ text */

bool matches(const std::string &text, const std::string &pattern) {
    // The pattern must cover the whole text, not just a part of it. A dot does not match a line
    // break here, so line breaks have to be written out in the pattern.
    return std::regex_match(text, std::regex(pattern));
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.ends_with(end);
}

/* ------------------------------------------------------------ widgets */

GtkWidget *w(const char *id) {
    // A missing widget is reported at the lookup, with its name, and the null pointer is still
    // returned. The failure is not fatal, so the caller carries on with it.
    GtkWidget *widget = ui_get_widget(id);
    if (!widget) ADD_FAILURE() << "no widget " << id;
    return widget;
}

bool shown(const char *id) {
    // This reads the widget's own flag and not whether its parents are visible. The Abort button
    // therefore counts as shown at start-up although the build page around it is hidden.
    return gtk_widget_get_visible(w(id));
}
bool sensitive(const char *id) {
    // Like the visible flag, this is the widget's own setting. A widget inside an insensitive
    // parent still reads as sensitive here.
    return gtk_widget_get_sensitive(w(id));
}
std::string label(const char *id) {
    // This is the text as displayed: where a label uses markup, the tags are already taken out.
    return gtk_label_get_text(GTK_LABEL(w(id)));
}
bool active(const char *id) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w(id)));
}
std::string bar_text() {
    const char *text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w("progress_build")));
    // A bar without a text gives a null pointer, which is turned into an empty string so that
    // comparisons can go on.
    return text ? text : "";
}
double bar_fraction() {
    return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("progress_build")));
}

/* Runs whatever is pending (outside any main loop). */
void flush() {
    // Handling one event can make the X server send more, so one pass is not enough. Each round
    // empties the queue, waits for the server to catch up and leaves a short pause for answers to
    // arrive.
    for (int i = 0; i < 3; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        gdk_flush();
        g_usleep(2000);
    }
}

/* Runs fn from inside the toolkit's main loop, as a handler runs in the
 * program, and leaves the loop when fn returns. */
void in_main_loop(std::function<void()> fn) {
    // The address of the parameter can be handed over because gtk_main below does not return
    // before the callback has used it. The callback returns FALSE and so runs once. When fn opens
    // a dialog, that dialog's nested loop has ended before gtk_main_quit is reached, so the quit
    // meets the loop started here.
    g_idle_add(
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            gtk_main_quit();
            return FALSE;
        },
        &fn);
    gtk_main();
}

/* A person's click on a button (a folder button, a start button). */
void click(const char *id) {
    // The handler runs to its end before this returns: a chooser has closed, or a whole build has
    // finished. Whatever should answer dialogs or watch the build must therefore be set up before
    // the click.
    in_main_loop([id] { gtk_button_clicked(GTK_BUTTON(w(id))); });
}

/* Runs the main loop until something quits it; false when it was still
 * running after the time limit. */
bool main_loop_until_quit(int limit_ms) {
    // The flag lives on this stack frame and the timer holds its address. When something else
    // ended the loop, the timer is still waiting and must be removed before returning; after a
    // time-out it has removed itself by returning FALSE.
    bool timed_out = false;
    const guint source = g_timeout_add(
        limit_ms,
        [](gpointer data) -> gboolean {
            *static_cast<bool *>(data) = true;
            gtk_main_quit();
            return FALSE;
        },
        &timed_out);
    gtk_main();
    if (!timed_out) g_source_remove(source);
    return !timed_out;
}

/* A chooser answered OK presses its OK button for a moment (a pointer grab
 * of a quarter second); a close request meanwhile would be ignored. */
void settle_grabs() {
    // The grab ends through the main loop, so events are handled while waiting. The wait is at
    // most about a second, 100 rounds of 10 ms, and a grab still held after that is reported as a
    // failure.
    GtkWindowGroup *group = gtk_window_get_group(GTK_WINDOW(w("main_window")));
    for (int i = 0; i < 100 && group->grabs; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
    EXPECT_EQ(group->grabs, nullptr);
}

/* Queues the window manager's request to close the main window. */
void request_close() {
    // Freeing an event also drops a reference to its window, so one is added here for it. The
    // queue gets its own copy of the event, which is why the original is freed at once. The
    // request takes effect when the main loop next reads the queue, not during this call.
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w("main_window"))));
    event->any.send_event = TRUE;
    gdk_event_put(event);
    gdk_event_free(event);
}

/* Runs fn once from the main loop, at its next turn. */
void soon(std::function<void()> fn) {
    // This returns before fn has run, so fn is moved to the heap, and whatever it captures by
    // reference must live until then.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto *f = static_cast<std::function<void()> *>(data);
            (*f)();
            // The function is deleted after it returns. It may block for long in a nested loop, as
            // the Pause button does, and its captures stay valid all that time; GLib does not
            // start a callback again while it is still running.
            delete f;
            return FALSE;
        },
        new std::function<void()>(std::move(fn)));
}

/* Runs fn once after ms milliseconds. */
void later(int ms, std::function<void()> fn) {
    // The same ownership as in soon: the callback deletes the function after its single run. The
    // delay also counts in nested loops, so this can release something that blocks the code which
    // comes after it.
    g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
            auto *f = static_cast<std::function<void()> *>(data);
            (*f)();
            delete f;
            return FALSE;
        },
        new std::function<void()>(std::move(fn)));
}

/* ------------------------------------------------------------ dialogs */

std::string dialog_id(GtkWidget *dialog) {
    // Dialogs from the window description carry their identifier as the builder name. A dialog
    // made in code has none and is given a fixed name, so that a script can wait for it like any
    // other.
    const char *name = gtk_buildable_get_name(GTK_BUILDABLE(dialog));
    return name ? name : "error-dialog";
}

std::string message_text(GtkWidget *dialog, const char *property) {
    gchar *text = nullptr;
    // Reading a string property this way gives a copy, which is freed once it has been taken over.
    // An unset property gives an empty string.
    g_object_get(dialog, property, &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

/* The dialog a person would answer now: a message above a chooser. */
GtkWidget *top_dialog() {
    // Visible dialogs are sorted into two kinds, and a message wins over a chooser whatever their
    // order in the list. A refusal stands above a chooser that is still visible, and answering the
    // chooser first would skip the refusal.
    GtkWidget *chooser = nullptr, *message = nullptr;
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l; l = l->next) {
        GtkWidget *widget = GTK_WIDGET(l->data);
        if (!GTK_IS_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
        (GTK_IS_FILE_CHOOSER(widget) ? chooser : message) = widget;
    }
    g_list_free(toplevels);
    return message ? message : chooser;
}

/* One answer: the dialog expected, the folder to choose (choosers), the
 * response, and a look at the dialog before it is answered. */
struct Step {
    // The identifier as dialog_id gives it, compared exactly.
    std::string dialog;
    // Used for a chooser answered with OK; the other steps leave it empty.
    std::string folder;
    int response = GTK_RESPONSE_OK;
    // Called just before the answer is sent, while the dialog is still up. For a chooser answered
    // with OK, the folder is already showing by then, so a test can use this moment to change
    // files.
    std::function<void(GtkWidget *)> check;
    int wait_ms = 0; /* how long the dialog stays up before it is answered */
};

// The test's usual way to pick a folder. The script first puts the folder into the chooser and
// waits until the chooser shows it, then answers OK.
Step choose(const std::string &chooser, const fs::path &folder) {
    return {chooser, folder, GTK_RESPONSE_OK, nullptr};
}
Step cancel(const std::string &chooser) {
    // With a response other than OK the script leaves the selection alone, so a check on such a
    // step sees what the chooser itself had selected.
    return {chooser, "", GTK_RESPONSE_CANCEL, nullptr};
}
Step answer(const std::string &dialog, int response = GTK_RESPONSE_OK) {
    // The dialog may be any message, including "error-dialog"; choosers go through choose or
    // cancel.
    return {dialog, "", response, nullptr};
}

/* Answers dialogs as they appear, from a script; anything unexpected is
 * logged and cancelled (the I/O error dialog: aborted), so no test hangs. */
class Dialogs {
  public:
    // The tick is also the unit for waiting: a wait of 300 ms lasts 15 ticks.
    static constexpr int kTickMs = 20;

    // The script works through a timer, which keeps firing in the nested loop of a modal dialog.
    // That is how it can answer while the test itself is blocked inside a click.
    explicit Dialogs(std::vector<Step> steps = {}) : steps_(std::move(steps)) {
        /* Two scripts at once would answer each other's dialogs. */
        if (live_) ADD_FAILURE() << "two dialog scripts at once";
        live_ = this;
        source_ = g_timeout_add(kTickMs, tick, this);
    }
    ~Dialogs() {
        // The timer holds this object's address, so it has to go before the object does. The mark
        // for the live script is cleared just when it is this one's.
        g_source_remove(source_);
        if (live_ == this) live_ = nullptr;
    }
    // The timer and the live mark both point at this very object; a copy would have neither.
    Dialogs(const Dialogs &) = delete;
    Dialogs &operator=(const Dialogs &) = delete;

    /* Every dialog answered, in order; unexpected ones as "unexpected ID". */
    std::vector<std::string> seen;
    /* The primary text of every message dialog answered. */
    std::vector<std::string> texts;
    // True when no step is left. Unexpected dialogs do not change that, and a chooser that got
    // stuck ends the script too, so tests compare seen as well.
    bool done() const { return next_ == steps_.size(); }

  private:
    static gboolean tick(gpointer data) {
        static_cast<Dialogs *>(data)->step();
        // TRUE keeps the timer running for the next dialog.
        return TRUE;
    }

    void step() {
        // One tick deals with at most one dialog. Nothing on screen means nothing to do, so the
        // script simply waits for its next dialog however long that takes.
        GtkWidget *dialog = top_dialog();
        if (!dialog) return;
        const std::string id = dialog_id(dialog);
        // Here the dialog is not the one the script waits for, or the script is at its end. The
        // position stays where it is, so the expected dialog can still come later. A message's
        // texts are noted as well, since they usually tell why it appeared.
        if (next_ >= steps_.size() || steps_[next_].dialog != id) {
            std::string what = "unexpected " + id;
            if (GTK_IS_MESSAGE_DIALOG(dialog)) {
                what += ": " + message_text(dialog, "text") + " / " +
                        message_text(dialog, "secondary-text");
            }
            seen.push_back(what);
            // The build error question is answered with its abort response, which ends the
            // process, as Cancel would not settle it. Other dialogs are simply cancelled.
            gtk_dialog_response(GTK_DIALOG(dialog), id == "message_io_error" ? GTK_RESPONSE_CLOSE
                                                                             : GTK_RESPONSE_CANCEL);
            return;
        }
        Step &s = steps_[next_];
        // The time is counted in ticks and not measured. For 1500 ms, 75 ticks pass here and the
        // next one answers.
        if (shown_for_ms_ < s.wait_ms) {
            shown_for_ms_ += kTickMs;
            return;
        }
        // A chooser needs several ticks: one to put the folder in and later ones to see it shown.
        // Until then the step is not answered.
        if (GTK_IS_FILE_CHOOSER(dialog) && s.response == GTK_RESPONSE_OK && !chosen(dialog, s)) {
            return;
        }
        // When a chooser refuses the answer below, the same step comes here again at the next
        // tick, so a check has to bear being called more than once.
        if (s.check) s.check(dialog);
        if (GTK_IS_MESSAGE_DIALOG(dialog)) texts.push_back(message_text(dialog, "text"));
        // The handler is connected to run after the others, so it is reached when the response
        // went through to the end. A chooser that is not ready stops the signal earlier and leaves
        // the flag false. The flag is a local variable, so the handler is disconnected right after
        // the call.
        bool accepted = false;
        const gulong handler = g_signal_connect_after(
            dialog, "response", G_CALLBACK(+[](GtkDialog *, gint, gpointer flag) {
                *static_cast<bool *>(flag) = true;
            }),
            &accepted);
        gtk_dialog_response(GTK_DIALOG(dialog), s.response);
        g_signal_handler_disconnect(dialog, handler);
        /* A chooser may refuse an answer while it is still loading; one
         * that took a folder it has (see folders.cpp) has closed. */
        if (!accepted && gtk_widget_get_visible(dialog)) return;
        // The step counts from here on. The three values that belong to one step are cleared
        // together, so the next dialog starts with a fresh folder, retry count and waiting time.
        seen.push_back(id);
        next_++;
        folder_set_ = false;
        waited_ = 0;
        shown_for_ms_ = 0;
    }

    /* Puts the step's folder into the chooser; true once it shows it. */
    bool chosen(GtkWidget *dialog, const Step &s) {
        GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
        // A folder that is to be created may not exist yet, so its parent is opened and the last
        // part is typed as the name: "/x/game" becomes folder "/x" and name "game". An existing
        // folder is selected by its full path.
        if (!folder_set_) {
            const fs::path folder = s.folder;
            if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER) {
                gtk_file_chooser_set_current_folder(chooser, folder.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, folder.filename().c_str());
            } else {
                gtk_file_chooser_set_filename(chooser, folder.c_str());
            }
            // The chooser takes the setting in the background, so the result is not read back
            // before the next tick.
            folder_set_ = true;
            return false;
        }
        gchar *now = gtk_file_chooser_get_filename(chooser);
        // The chooser's own answer is compared with the step's path as text, so a step needs the
        // path in the spelling that the chooser gives back. The string is the caller's to free.
        const bool ok = now && s.folder == now;
        g_free(now);
        /* A folder listing still loading may drop the selection: again. */
        if (!ok && waited_ % 25 == 24) folder_set_ = false;
        // The limit is passed at the 251st failed look, after some five seconds. What the chooser
        // shows instead is noted, the chooser is cancelled and the script jumps to its end, so
        // anything that follows is treated as unexpected and the test ends instead of hanging.
        if (!ok && ++waited_ > 250) {
            gchar *folder = gtk_file_chooser_get_current_folder(chooser);
            now = gtk_file_chooser_get_filename(chooser);
            seen.push_back("stuck " + s.dialog + " at " + (now ? now : "(null)") + " in " +
                           (folder ? folder : "(null)"));
            g_free(folder);
            g_free(now);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            next_ = steps_.size();
        }
        return ok;
    }

    // One pointer for the whole program, so a script can notice that another one is still alive.
    static inline Dialogs *live_ = nullptr;
    std::vector<Step> steps_;
    // The index of the step being waited for; it equals the number of steps when the script is
    // done.
    size_t next_ = 0;
    bool folder_set_ = false;
    // Failed looks at the chooser within the current step, kept apart from the time counted for a
    // step's wait.
    int waited_ = 0;
    int shown_for_ms_ = 0;
    guint source_ = 0;
};

using Ids = std::vector<std::string>;

/* ------------------------------------------------------------ folders */

std::string png_bytes(int width, int height, uint32_t seed) {
    // Four bytes for each pixel. The product is made in size_t, so it is not limited by the range
    // of int.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i++) {
        // A pattern that depends on the byte's position, its row and the seed, so equal arguments
        // give equal bytes and different seeds differ. With width 16 and seed 2, byte 64 starts
        // row 1: 448 + 62 + 3 = 513, and the low eight bits leave 1.
        pixels[i] = static_cast<uint8_t>((i * 7 + seed * 31 + i / 4 / width * 3) & 0xFF);
    }
    // Every fourth byte is the alpha value; the pictures are fully opaque.
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;
    Texture tex = {};
    // The stride is counted in pixels and equals the width, as the rows follow each other without
    // a gap. Both sizes must fit into 16 bits. The texture borrows the pixels, so the vector has
    // to live until the picture is made.
    tex.width = tex.stride = static_cast<int16_t>(width);
    tex.height = static_cast<int16_t>(height);
    tex.pixels = pixels.data();
    uint8_t *data = nullptr;
    uint32_t size = 0;
    if (!create_png(&tex, &data, &size)) {
        ADD_FAILURE() << "create_png failed";
        return {};
    }
    // The length is passed because a PNG contains zero bytes. The buffer came from the C allocator
    // and is released with free after the copy.
    std::string bytes(reinterpret_cast<char *>(data), size);
    std::free(data);
    return bytes;
}

const char *const kSubfolders[] = {"data", "gfx", "mus", "scripts", "sfx", "vox"};

/* A PC data folder: the six subfolders and the title logo. */
void make_pcdata(const fs::path &dir, const std::string &logo = "logo") {
    // The logo's content is plain text by default, which is enough for the folder checks. A build
    // that converts pictures needs the real images of make_small_pcdata.
    for (const char *sub : kSubfolders) fs::create_directories(dir / sub);
    write_file(dir / "gfx/title/logo.png", logo);
}

/* A PSP data folder as a generate build leaves it. */
void make_pspdata(const fs::path &dir, std::optional<std::string> version = "5") {
    // The picture is empty and its texture lies beside it under the same name, the pair that a
    // generate build leaves. Version "5" is the one accepted; no value leaves the version file
    // out, while an empty string writes an empty file, and the checks tell these two apart in
    // their cases.
    for (const char *sub : kSubfolders) fs::create_directories(dir / sub);
    write_file(dir / "ICON0.PNG", "\x89PNG not really an icon");
    write_file(dir / "data/items.dat", std::string(3000, 'i'));
    write_file(dir / "gfx/a.png", "");
    write_file(dir / "gfx/a.tex", std::string(5000, 't'));
    if (version) write_file(dir / "data-version.txt", *version);
}

/* ------------------------------------------------------------ fixture */

class Window : public ::testing::Test {
  protected:
    // Each test has a window of its own, opened and shown before it and shut down after it, so
    // chosen folders and pages do not carry over.
    void SetUp() override { open_window(); }
    void TearDown() override { close_window(); }

    static void open_window() {
        // A fatal failure leaves this function, not its caller. From SetUp it also keeps the test
        // body from running.
        ASSERT_EQ(ui_init(), 1);
        gtk_widget_show(w("main_window"));
        flush();
    }
    static void close_window() {
        // The shutdown leaves events behind, and they are handled before another window is opened.
        ui_shutdown();
        flush();
    }
    static void reopen_window() {
        // Gives a test a window in its start state again, with no folder chosen; the table tests
        // use it between their cases.
        close_window();
        open_window();
    }

    /* Chooses a folder with a folder button; returns the dialogs seen. */
    static Ids pick(const char *button, std::vector<Step> steps) {
        // The script must exist before the click, because the click returns when the chooser has
        // closed for good. Afterwards the grab of the chooser's OK button is waited for, so that
        // the next action is not ignored.
        Dialogs dialogs(std::move(steps));
        click(button);
        EXPECT_TRUE(dialogs.done()) << button << ": " << testing::PrintToString(dialogs.seen);
        settle_grabs();
        return dialogs.seen;
    }
    static void pick_ok(const char *button, const char *chooser, const fs::path &folder) {
        // For a folder that is taken without a question: the chooser must be the one dialog seen.
        EXPECT_EQ(pick(button, {choose(chooser, folder)}), Ids{chooser}) << folder;
    }

    /* The reuse build's folders, chosen through the window. */
    static void choose_reuse_folders(const fs::path &pspin, const fs::path &gameout) {
        // Both folders must be accepted without a question, so the game folder has to be missing
        // or empty. The enabled start button confirms that the window has taken both.
        click("radio_reuse");
        pick_ok("button_reuse_pspin", "dirchooser_pspin", pspin);
        pick_ok("button_reuse_gameout", "dirchooser_gameout", gameout);
        ASSERT_TRUE(sensitive("button_build_reuse"));
    }

    static void expect_finished_state() {
        // All paths to a finished build share these checks, whatever was paused, cancelled or
        // retried on the way. They cover the build flag, the texts, the greyed widgets and the
        // exchange of Abort for Quit.
        EXPECT_EQ(in_build, 0);
        EXPECT_EQ(label("label_build_status"), "Finished!");
        EXPECT_EQ(label("label_build_file"), "(none)");
        for (const char *id :
             {"label_build_file_title", "label_build_file", "label_build_count_title",
              "label_build_count", "check_hide_filenames", "label_hide_filenames",
              "button_build_pause"}) {
            EXPECT_FALSE(sensitive(id)) << id;
        }
        EXPECT_DOUBLE_EQ(bar_fraction(), 1.0);
        EXPECT_EQ(bar_text(), "Finished!");
        EXPECT_FALSE(active("button_build_pause"));
        EXPECT_FALSE(shown("button_build_abort"));
        EXPECT_TRUE(shown("button_build_quit"));
        EXPECT_TRUE(shown("frame_build"));
    }

    static void expect_game_folder(const fs::path &gameout) {
        // The first byte of this file is zero, so the expected string is made with an explicit
        // length of four; without it the string would end before its first character.
        EXPECT_EQ(read_file(gameout / "EBOOT.PBP").substr(0, 4), std::string("\0PBP", 4));
        EXPECT_EQ(read_file(gameout / "ostevin.dat").substr(0, 4), "PKG\n");
    }
};

// The build page is listed too, so a page left visible beside it would be found.
const char *const kPages[] = {"frame_about", "frame_gendata", "frame_reuse", "frame_build"};

std::vector<const char *> pages_shown() {
    // The result follows the order of kPages, not the order in which pages were shown.
    std::vector<const char *> result;
    for (const char *page : kPages) {
        if (shown(page)) result.push_back(page);
    }
    return result;
}

/* ------------------------------------------------------------ start-up */

TEST_F(Window, StartsOnTheAboutPageWithBothStartButtonsOff) {
    // Before any click the About page is up and neither build can start, as no folder has been
    // chosen.
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_about"});
    EXPECT_TRUE(active("radio_about"));
    EXPECT_EQ(label("label_version"), "1.6 (r678)");
    EXPECT_EQ(label("label_progname"), "Ostevin PSP Builder v");
    EXPECT_FALSE(sensitive("button_build_gendata"));
    EXPECT_FALSE(sensitive("button_build_reuse"));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w("main_window"))), "Ostevin PSP Builder");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(w("main_window"))));
    // The window's own build flag, which the tests read directly; it must be clear here, since
    // closing the window during a build asks a question.
    EXPECT_EQ(in_build, 0);
    /* The build page's initial texts. */
    EXPECT_EQ(label("label_build_status"), "Initializing...");
    EXPECT_EQ(label("label_build_file"), "(none)");
    EXPECT_EQ(label("label_build_count"), "---");
    EXPECT_EQ(bar_text(), "Initializing...");
    EXPECT_TRUE(active("check_hide_filenames"));
    EXPECT_FALSE(shown("button_build_quit"));
    EXPECT_TRUE(shown("button_build_abort"));
}

/* Every window has the application icon: the built-in copy where the icon
 * theme has none (as here), the theme's by name where it is installed. */
TEST_F(Window, ApplicationIconIsEveryWindowsDefault) {
    // The list itself is new and is freed, while the pixbufs still belong to the toolkit and are
    // left alone.
    GList *icons = gtk_window_get_default_icon_list();
    std::vector<int> sizes;
    for (GList *l = icons; l; l = l->next)
        sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
    g_list_free(icons);
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 128}));

    TempDir tmp;
    // A loose picture in a search folder is found by its file name without the extension, so the
    // size suffix is dropped in the copy.
    fs::copy_file(
        fs::path(OSTEVIN_SOURCE_DIR) / "data/icons" / (std::string(kIconName) + "-48.png"),
        tmp / (std::string(kIconName) + ".png"));
    GtkIconTheme *theme = gtk_icon_theme_get_default();
    // The theme object outlives this test. Its old search path is saved, extended by the temporary
    // folder and restored, or later windows would look in a removed folder.
    gchar **saved = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(theme, &saved, &n);
    gtk_icon_theme_append_search_path(theme, tmp.str().c_str());
    // Start-up decides which icon is used, so the window is opened a second time with the extended
    // path.
    reopen_window();
    EXPECT_STREQ(gtk_window_get_default_icon_name(), kIconName);
    gtk_icon_theme_set_search_path(theme, const_cast<const gchar **>(saved), n);
    g_strfreev(saved);
}

TEST_F(Window, EveryDialogOfTheDescriptionIsThere) {
    const std::map<std::string, std::pair<GtkMessageType, std::string>> messages = {
        {"message_abort_check", {GTK_MESSAGE_QUESTION, "Abort the running build?"}},
        {"message_quit_check", {GTK_MESSAGE_QUESTION, "Quit (and abort the running build)?"}},
        {"message_io_error", {GTK_MESSAGE_ERROR, "An error occurred during the build!"}},
        {"message_bad_sourcedir",
         {GTK_MESSAGE_ERROR, "This doesn't look like an Ostevin data folder!"}},
        {"message_need_separate_dirs",
         {GTK_MESSAGE_ERROR, "You can't use the same folder for input and output!"}},
        {"message_overwrite_gameout",
         {GTK_MESSAGE_QUESTION, "Do you want to overwrite this folder?"}},
        {"message_overwrite_generic",
         {GTK_MESSAGE_QUESTION, "Do you want to overwrite this folder?"}},
        {"message_overwrite_pspout",
         {GTK_MESSAGE_QUESTION, "Do you want to overwrite this folder?"}},
        {"message_psp_out_of_date", {GTK_MESSAGE_ERROR, "This PSP data folder is out of date."}},
    };
    // The map gives each identifier its type and primary text. A missing dialog ends the test at
    // once, because the following lines would read properties from a null pointer.
    for (const auto &[id, expected] : messages) {
        GtkWidget *dialog = w(id.c_str());
        ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(dialog)) << id;
        GtkMessageType type;
        // The property is written into the variable by address, and the null pointer ends the list
        // of properties.
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, expected.first) << id;
        EXPECT_EQ(message_text(dialog, "text"), expected.second) << id;
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog))) << id;
        EXPECT_FALSE(gtk_widget_get_visible(dialog)) << id;
    }
    // This is the text without any error put in front of it. The retry test checks that it is back
    // again after an error has been shown.
    EXPECT_EQ(message_text(w("message_io_error"), "secondary-text"),
              "You can choose to abort the build or to retry the failed operation.");

    const std::map<std::string, std::pair<GtkFileChooserAction, std::string>> choosers = {
        {"dirchooser_pcdata",
         {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select the original Ostevin data folder:"}},
        {"dirchooser_pspout",
         {GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER, "Choose a name for the new PSP data folder:"}},
        {"dirchooser_pspin",
         {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select the existing PSP data folder:"}},
        {"dirchooser_gameout",
         {GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER, "Choose a name for the output folder:"}},
    };
    // Each chooser stands above the main window, and its action says whether a folder must exist
    // or may be created. The titles matter outside this program run as well, as the xdotool test
    // finds the choosers by them.
    for (const auto &[id, expected] : choosers) {
        GtkWidget *chooser = w(id.c_str());
        ASSERT_TRUE(GTK_IS_FILE_CHOOSER_DIALOG(chooser)) << id;
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), expected.first) << id;
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), expected.second) << id;
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(w("main_window")));
    }
}

TEST_F(Window, HandlerTableAndUnknownHandlers) {
    const char *const names[] = {
        "gtk_main_quit",       "uicb_main_window_delete",   "uicb_radio_toggled",
        "uicb_button_pcdata",  "uicb_button_pspin",         "uicb_button_pspout",
        "uicb_button_gameout", "uicb_button_build_gendata", "uicb_button_build_reuse",
        "uicb_button_pause",   "uicb_button_abort",         "uicb_toggle_hide_filenames"};
    // Position matters here as well as the name: entry i of the table is compared with entry i of
    // the list.
    for (int i = 0; i < kNumFuncs; i++) EXPECT_STREQ(funcs[i].name, names[i]);

    GtkWidget *button = gtk_button_new();
    // The button is never put into a window, so the test takes the floating reference itself and
    // gives it back at the end.
    g_object_ref_sink(button);
    testing::internal::CaptureStderr();
    ui_init_connect_callback(ui, G_OBJECT(button), "clicked", "uicb_no_such_thing", nullptr,
                             GConnectFlags(0), nullptr);
    /* Names compare exactly: another letter case is not the handler. */
    ui_init_connect_callback(ui, G_OBJECT(button), "clicked", "UICB_BUTTON_ABORT", nullptr,
                             GConnectFlags(0), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(err,
                        "ui\\.cpp:[0-9]+\\(ui_init_connect_callback\\): WARNING: Handler "
                        "uicb_no_such_thing for signal clicked not found!\n"
                        "ui\\.cpp:[0-9]+\\(ui_init_connect_callback\\): WARNING: Handler "
                        "UICB_BUTTON_ABORT for signal clicked not found!\n"))
        << err;
    // Neither wrong name may leave a handler behind, not even one that does nothing.
    EXPECT_FALSE(g_signal_has_handler_pending(button, g_signal_lookup("clicked", GTK_TYPE_BUTTON),
                                              0, FALSE));

    /* A known name connects, with the user data or to the connect object. */
    ui_init_connect_callback(ui, G_OBJECT(button), "clicked", "uicb_toggle_hide_filenames", nullptr,
                             GConnectFlags(0), nullptr);
    EXPECT_TRUE(g_signal_has_handler_pending(button, g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0,
                                             FALSE));
    // Destroying the button breaks its connections; the memory goes with the unref that follows.
    gtk_widget_destroy(button);
    g_object_unref(button);
}

TEST_F(Window, WidgetLookupAndItsPreconditions) {
    // A name that is not in the description gives a null pointer without any message, which is
    // what lets w report it in its own way.
    EXPECT_EQ(ui_get_widget("no_such_widget"), nullptr);
    EXPECT_TRUE(GTK_IS_WINDOW(ui_get_widget("main_window")));
    // Both precondition failures print an alert and end the process, so they run in a child. The
    // second one shuts the window down first, and that happens in the child alone.
    EXPECT_DEATH(ui_get_widget(nullptr),
                 "\n\\*\\*\\* ALERT \\*\\*\\* PRECONDITION FAILED\n"
                 "ui\\.cpp:[0-9]+\\(ui_get_widget\\): name != NULL\n");
    EXPECT_DEATH(
        {
            ui_shutdown();
            ui_get_widget("main_window");
        },
        "PRECONDITION FAILED\nui\\.cpp:[0-9]+\\(ui_get_widget\\): ui != NULL\n");
}

TEST_F(Window, ShowMessageIsOneOnlyForOk) {
    const std::pair<int, int> cases[] = {
        {GTK_RESPONSE_OK, 1},
        {GTK_RESPONSE_CANCEL, 0},
        {GTK_RESPONSE_DELETE_EVENT, 0},
        {GTK_RESPONSE_CLOSE, 0},
    };
    // Every answer but OK counts as no, including the window manager closing the question.
    for (const auto &[response, result] : cases) {
        Dialogs dialogs({answer("message_overwrite_generic", response)});
        int got = -1;
        // The question blocks its caller until the script's timer answers it, so the call is made
        // from inside the main loop.
        in_main_loop(
            [&] { got = ui_show_message("message_overwrite_generic", w("dirchooser_pspout")); });
        EXPECT_EQ(got, result) << response;
        EXPECT_TRUE(dialogs.done());
        EXPECT_FALSE(shown("message_overwrite_generic"));
        // The parent given in the call is still set afterwards, which shows that the question was
        // placed above the chooser and not above the main window.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w("message_overwrite_generic"))),
                  GTK_WINDOW(w("dirchooser_pspout")));
    }
}

TEST_F(Window, ErrorDialogShowsTheMessageLiterally) {
    const std::string message = "50% <b>done</b> & %s %n";
    std::string title;
    GtkWidget *seen_dialog = nullptr;
    Step step = answer("error-dialog");
    // The title and the parent are read while the dialog is up, since it is destroyed once it has
    // been answered.
    step.check = [&](GtkWidget *dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        seen_dialog = dialog;
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(w("main_window")));
    };
    Dialogs dialogs({step});
    // The message is passed as an argument and not as the format, so its own percent signs must
    // come through unchanged.
    in_main_loop([&] { ui_show_error("%s", message.c_str()); });
    EXPECT_EQ(dialogs.texts, Ids{message});
    EXPECT_EQ(title, "Error");
    /* Destroyed once answered. */
    GList *toplevels = gtk_window_list_toplevels();
    // The old address is looked up in the list of windows and never followed.
    EXPECT_EQ(g_list_find(toplevels, seen_dialog), nullptr);
    g_list_free(toplevels);
}

/* ------------------------------------------------------------ pages */

TEST_F(Window, RadioButtonsShowExactlyOnePage) {
    const std::pair<const char *, const char *> cases[] = {
        {"radio_gendata", "frame_gendata"}, {"radio_reuse", "frame_reuse"},
        {"radio_about", "frame_about"},     {"radio_reuse", "frame_reuse"},
        {"radio_gendata", "frame_gendata"},
    };
    // Each click switches one radio button on and another one off, and both report it. The order
    // of those two reports must not matter for the page that ends up visible.
    for (const auto &[radio, page] : cases) {
        click(radio);
        EXPECT_TRUE(active(radio));
        EXPECT_EQ(pages_shown(), std::vector<const char *>{page}) << radio;
    }

    /* The handler ignores the button that became inactive, and complains
     * about a widget that is none of the three. */
    click("radio_about");
    testing::internal::CaptureStderr();
    // The button is off at this moment, so the call looks like the report of a button that has
    // just been switched off.
    uicb_radio_toggled(w("radio_gendata"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_about"});

    GtkWidget *other = w("check_hide_filenames");
    testing::internal::CaptureStderr();
    uicb_radio_toggled(other);
    char expected[200];
    // The message is built as a regular expression with the widget's address in it; the part with
    // file and line number is added in the comparison.
    std::snprintf(expected, sizeof(expected),
                  "\\(uicb_radio_toggled\\): BOGUS: got radio_toggled callback for invalid "
                  "widget %p\n",
                  static_cast<void *>(other));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(err, std::string("ui\\.cpp:[0-9]+") + expected)) << err;
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_about"});
}

TEST_F(Window, HideFilenamesDoesNothingBeforeABuild) {
    // With no build running, neither the check box nor a direct request may put a file name on the
    // page. The name set here is a literal, and the pointer is cleared at the end so that the next
    // test does not find it.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("check_hide_filenames")), FALSE);
    current_file = "gfx/secret.png";
    show_current_filename();
    EXPECT_EQ(label("label_build_file"), "(none)");
    EXPECT_FALSE(sensitive("label_build_file"));
    current_file = nullptr;
}

TEST_F(Window, ProgressTextIsTheWholePercent) {
    // The percentage is cut off and not rounded: 0.005 still reads 0% and 0.9999 reads 99%, so
    // 100% appears for a full bar alone. The bar itself keeps the exact fraction.
    const std::pair<double, const char *> cases[] = {
        {0.0, "0%"}, {0.005, "0%"}, {0.5, "50%"}, {0.9999, "99%"}, {1.0, "100%"},
    };
    in_main_loop([&] {
        ui_enter_build_page();
        for (const auto &[fraction, text] : cases) {
            ui_set_progress(fraction);
            EXPECT_EQ(bar_text(), text) << fraction;
            EXPECT_DOUBLE_EQ(bar_fraction(), fraction);
        }
        // The count and its title are enabled and disabled together, and clearing them brings back
        // the dashes of the start.
        ui_set_file_count(7, 2000);
        EXPECT_EQ(label("label_build_count"), "7/2000");
        EXPECT_TRUE(sensitive("label_build_count"));
        EXPECT_TRUE(sensitive("label_build_count_title"));
        ui_clear_file_count();
        EXPECT_EQ(label("label_build_count"), "---");
        EXPECT_FALSE(sensitive("label_build_count"));
        EXPECT_FALSE(sensitive("label_build_count_title"));
        // Entering the build page sets the flag, and no real build is there to clear it. It has to
        // be off before this function returns, because the main loop is quit next, and a quit
        // during a build ends the process.
        in_build = 0;
    });
}

/* ------------------------------------------------------------ folders */

struct FolderCase {
    // Shown with each failure, so that the case can be found in the table.
    const char *name;
    const char *button;
    // The chooser expected to open, which is also the key for the stored path the case is checked
    // against.
    const char *chooser;
    std::function<void(const fs::path &)> make; /* makes the folder to choose */
    const char *dialog;                         /* the check's dialog, or null */
    int answer;                                 /* the answer to a question */
    // Whether the folder is stored; if not, the chooser must come back and the stored path stay
    // empty.
    bool accepted;
};

// For folders that do not exist before they are chosen.
void make_nothing(const fs::path &) {}
void make_empty(const fs::path &dir) {
    fs::create_directories(dir);
}

std::function<void(const fs::path &)> with_file(const char *name, const char *bytes = "x") {
    // The two pointers are copied, not the texts, so the arguments have to be string literals or
    // live as long as the function returned.
    return [=](const fs::path &dir) { write_file(dir / name, bytes); };
}

std::function<void(const fs::path &)> pspdata_version(std::optional<std::string> version) {
    // The version is copied into the function, so it is still there when the table's case is run.
    return [=](const fs::path &dir) { make_pspdata(dir, version); };
}

TEST_F(Window, FolderChecksRefuseAskAndAccept) {
    const int OK = GTK_RESPONSE_OK, CANCEL = GTK_RESPONSE_CANCEL;
    // Each case makes a folder, chooses it and names the dialog that must follow. The version
    // cases accept what strtol reads as 5 when it picks the base itself: "05", "0x5" and " 5 junk"
    // all do, while an empty file and a missing one are refused as out of date.
    const FolderCase cases[] = {
        /* PC data folder */
        {"pc data folder", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) { make_pcdata(d); }, nullptr, 0, true},
        {"pc data without the logo", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) {
             // The other entries stay in place, so the missing logo is the one reason for the
             // refusal.
             make_pcdata(d);
             fs::remove(d / "gfx/title/logo.png");
         },
         "message_bad_sourcedir", OK, false},
        {"pc data without vox", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) {
             make_pcdata(d);
             // The subfolder was made empty, so a plain remove is enough.
             fs::remove(d / "vox");
         },
         "message_bad_sourcedir", OK, false},
        {"pc data with a plain file named data", "button_gendata_pcdata", "dirchooser_pcdata",
         [](const fs::path &d) {
             make_pcdata(d);
             // The empty folder is exchanged for a file of the same name. The case is accepted:
             // the name has to be there, whatever it stands for.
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
             make_pspdata(d);
             // The version file stays valid, so the refusal must come from the missing subfolder.
             fs::remove_all(d / "sfx");
         },
         "message_bad_sourcedir", OK, false},
    };
    // The addresses of the stored paths are kept, not their values, because each choice replaces
    // the string behind them.
    const std::map<std::string, char **> paths = {{"dirchooser_pcdata", &path_pcdata},
                                                  {"dirchooser_pspout", &path_pspout},
                                                  {"dirchooser_pspin", &path_pspin},
                                                  {"dirchooser_gameout", &path_gameout}};
    for (const FolderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the window again clears the folders of the case before; otherwise a refused case
        // could find an earlier path and not the expected null pointer.
        reopen_window();
        TempDir tmp;
        const fs::path folder = tmp / "chosen";
        c.make(folder);

        // The script and the expected list grow side by side. For version 4 they become the
        // chooser, the out-of-date message and the chooser again, the last one cancelled; for an
        // accepted folder without a question, the chooser alone.
        std::vector<Step> steps = {choose(c.chooser, folder)};
        Ids expected = {c.chooser};
        if (c.dialog) {
            steps.push_back(answer(c.dialog, c.answer));
            expected.push_back(c.dialog);
        }
        if (!c.accepted) {
            /* The chooser comes back for another choice. */
            steps.push_back(cancel(c.chooser));
            expected.push_back(c.chooser);
        }
        // The button is clicked without turning to its page first, as the signal does not need a
        // visible button.
        EXPECT_EQ(pick(c.button, steps), expected);

        char *path = *paths.at(c.chooser);
        if (c.accepted) {
            ASSERT_NE(path, nullptr);
            // Compared as paths and not as pointers or plain texts.
            EXPECT_EQ(fs::path(path), folder);
        } else {
            EXPECT_EQ(path, nullptr);
        }
        EXPECT_FALSE(shown(c.chooser));
    }
}

TEST_F(Window, RefusalsShowAboveTheChooserWithTheirTexts) {
    TempDir tmp;
    // One folder that is refused for its version and one that is accepted, for the two halves of
    // the test.
    make_pspdata(tmp / "old", "4");
    make_pspdata(tmp / "good");
    Step out_of_date = answer("message_psp_out_of_date");
    out_of_date.check = [](GtkWidget *dialog) {
        // The message must belong to the chooser, which stays open below it, so that the person
        // returns to the chooser after answering.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
                  GTK_WINDOW(w("dirchooser_pspin")));
        EXPECT_TRUE(gtk_widget_get_visible(w("dirchooser_pspin")));
        /* The note is in italics: the secondary text is markup. */
        gboolean markup = FALSE;
        g_object_get(dialog, "secondary-use-markup", &markup, nullptr);
        EXPECT_TRUE(markup);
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
    // The hint is a formatted label, while a chosen folder is shown as plain text; a refusal must
    // leave the label in its first form.
    EXPECT_TRUE(gtk_label_get_use_markup(GTK_LABEL(w("label_reuse_pspin"))));

    /* After a refusal the same chooser takes another folder. */
    EXPECT_EQ(pick("button_reuse_pspin",
                   {choose("dirchooser_pspin", tmp / "old"), answer("message_psp_out_of_date"),
                    choose("dirchooser_pspin", tmp / "good")}),
              (Ids{"dirchooser_pspin", "message_psp_out_of_date", "dirchooser_pspin"}));
    // The good folder was chosen in the same visit to the chooser, without another click on the
    // button.
    ASSERT_NE(path_pspin, nullptr);
    EXPECT_EQ(fs::path(path_pspin), tmp / "good");
}

/* Each refusal keeps its texts and says, below them, what is wrong with the
 * folder chosen.  The folder is changed while the chooser shows it, as a
 * folder can vanish or be replaced between a person's look and OK. */
TEST_F(Window, RefusalsNameTheReason) {
    // One refusal: what is done to a complete folder after it has been selected, which dialog must
    // follow and the reason it must give.
    struct Case {
        const char *name;
        // Chooses between the two input folders: the function that makes the folder, the page, the
        // button and the chooser all follow from it.
        bool pc_data;
        std::function<void(const fs::path &)> change; /* done while the chooser is up */
        const char *dialog;
        std::string reason; /* the last paragraph of the secondary text; %s: the folder */
    };
    auto without = [](const char *entry) {
        // Works for a file as well as for a folder with everything in it. The entry's pointer is
        // copied, so it has to be a literal.
        return [=](const fs::path &d) { fs::remove_all(d / entry); };
    };
    std::vector<Case> cases = {
        {"pc data folder gone", true, [](const fs::path &d) { fs::remove_all(d); },
         "message_bad_sourcedir", "The folder \"%s\" does not exist."},
        {"pc data folder a file", true,
         [](const fs::path &d) {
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
        cases.push_back({entry, true, without(entry), "message_bad_sourcedir",
                         std::string("\"") + entry + "\" is missing from this folder."});
    }
    cases.push_back({"logo", true, without("gfx/title/logo.png"), "message_bad_sourcedir",
                     "\"gfx/title/logo.png\" is missing from this folder."});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopen_window();
        TempDir tmp;
        const fs::path folder = tmp / "chosen";
        // The folder starts out complete, so the chooser takes it without trouble and the change
        // alone causes the refusal.
        c.pc_data ? make_pcdata(folder) : make_pspdata(folder);
        const char *chooser = c.pc_data ? "dirchooser_pcdata" : "dirchooser_pspin";
        Step pick_it = choose(chooser, folder);
        // The check runs when the chooser already shows the folder and just before OK is sent,
        // which is the moment in question.
        pick_it.check = [&](GtkWidget *) { c.change(folder); };
        Step refusal = answer(c.dialog);
        std::string secondary;
        // The text has to be read while the dialog is up, since the reason is taken out again
        // after the answer.
        refusal.check = [&](GtkWidget *dialog) {
            secondary = message_text(dialog, "secondary-text");
        };
        click(c.pc_data ? "radio_gendata" : "radio_reuse");
        EXPECT_EQ(pick(c.pc_data ? "button_gendata_pcdata" : "button_reuse_pspin",
                       {pick_it, refusal, cancel(chooser)}),
                  (Ids{chooser, c.dialog, chooser}));

        std::string reason = c.reason;
        // Cases that do not mention the folder have no placeholder and keep their text as it is.
        if (const size_t at = reason.find("%s"); at != std::string::npos) {
            reason.replace(at, 2, folder.string());
        }
        /* The specified text first (the note of the out-of-date one is
         * markup), the reason as a paragraph of its own below it. */
        const size_t split = secondary.rfind("\n\n");
        // Without a paragraph break there is no reason to look at, and the position would be
        // useless for the comparisons below.
        ASSERT_NE(split, std::string::npos) << secondary;
        // This dialog's secondary text is markup, so the reason is found in escaped form: the
        // quotes around data-version.txt read &quot; there. The other dialog takes plain text.
        if (std::string(c.dialog) == "message_psp_out_of_date") {
            gchar *escaped = g_markup_escape_text(reason.c_str(), -1);
            reason = escaped;
            g_free(escaped);
        }
        EXPECT_EQ(secondary.substr(split + 2), reason);
        if (std::string(c.dialog) == "message_bad_sourcedir") {
            EXPECT_EQ(secondary.substr(0, split),
                      folder_message_text(FolderMessage::bad_sourcedir).secondary);
        } else {
            // The dot stops at a line break, so this also demands that the text before the reason
            // is one single line.
            EXPECT_TRUE(matches(secondary.substr(0, split),
                                "The data in the PSP data folder .*"
                                "<i>\\(Note: .*</i>"));
        }
        /* Once answered, the dialog has its own text back. */
        const std::string restored = message_text(w(c.dialog), "secondary-text");
        // A text that was not restored would show an old reason the next time, and the paragraph
        // break would give it away.
        EXPECT_EQ(restored.find("\n\n"), std::string::npos) << restored;
    }
}

TEST_F(Window, LogoAddedMakesTheSameChoiceSucceed) {
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    make_pcdata(pc);
    // The folder is complete except for this file, so writing it back is all the second attempt
    // needs.
    fs::remove(pc / "gfx/title/logo.png");
    click("radio_gendata");
    /* The logo appears while the refusal is on screen. */
    Step refusal = answer("message_bad_sourcedir");
    refusal.check = [&](GtkWidget *) { write_file(pc / "gfx/title/logo.png", "logo"); };
    // The chooser comes back by itself after the refusal, so one click covers all three steps, and
    // the same folder passes the second time because the check looks at the disk again.
    Dialogs dialogs({choose("dirchooser_pcdata", pc), refusal, choose("dirchooser_pcdata", pc)});
    click("button_gendata_pcdata");
    EXPECT_EQ(dialogs.seen,
              (Ids{"dirchooser_pcdata", "message_bad_sourcedir", "dirchooser_pcdata"}));
    ASSERT_NE(path_pcdata, nullptr);
    EXPECT_EQ(fs::path(path_pcdata), pc);
}

TEST_F(Window, StartButtonsFollowTheChosenFolders) {
    TempDir tmp;
    make_pcdata(tmp / "pc");
    make_pspdata(tmp / "pspin");

    click("radio_gendata");
    // The generate build needs three folders and its button must stay off after the first and
    // after the second. The game folder is shared with the other page, where it is one of the two
    // that a reuse build needs.
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", tmp / "pc");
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
    // The game folder chosen on the first page counts here, so the input folder is the last one
    // missing.
    EXPECT_TRUE(sensitive("button_build_reuse"));

    /* In the other order, the output folder enables Reuse at once. */
    reopen_window();
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "pspin");
    EXPECT_FALSE(sensitive("button_build_reuse"));
    pick_ok("button_reuse_gameout", "dirchooser_gameout", tmp / "game2");
    EXPECT_TRUE(sensitive("button_build_reuse"));
    // Two folders of a reuse build say nothing about the two data folders of a generate build.
    EXPECT_FALSE(sensitive("button_build_gendata"));
}

TEST_F(Window, CancelKeepsTheEarlierFolderWhichIsPreselected) {
    TempDir tmp;
    make_pspdata(tmp / "first");
    make_pspdata(tmp / "stale", "4");
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "first");

    std::string preselected;
    // The step cancels and so leaves the selection untouched. It waits 300 ms first, as the
    // chooser needs time to show the folder that was preselected, and reads the name after that.
    Step step = cancel("dirchooser_pspin");
    step.wait_ms = 300;
    step.check = [&](GtkWidget *chooser) {
        gchar *f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // No selection gives a null pointer, which would show up as an empty text in the
        // comparison.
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
    // The path and the label are checked together, since a refusal might change one without the
    // other.
    EXPECT_EQ(fs::path(path_pspin), tmp / "first");
    EXPECT_EQ(label("label_reuse_pspin"), (tmp / "first").string());
}

TEST_F(Window, FolderNamesShowAsPlainText) {
    TempDir tmp;
    // The names hold markup signs, a complete tag, format signs and a character of two bytes in
    // UTF-8.
    for (const char *name : {"a<b&c", "<i>x</i> %s %n", "caf\xC3\xA9 & <b"}) {
        SCOPED_TRACE(name);
        const fs::path folder = tmp / name;
        make_pspdata(folder);
        click("radio_reuse");
        pick_ok("button_reuse_pspin", "dirchooser_pspin", folder);
        GtkLabel *l = GTK_LABEL(w("label_reuse_pspin"));
        EXPECT_EQ(std::string(gtk_label_get_text(l)), folder.string());
        // The first reading gives the text as displayed, the second the text as it was set. They
        // agree with the folder's name when neither tags nor underlines were interpreted on the
        // way.
        EXPECT_EQ(std::string(gtk_label_get_label(l)), folder.string());
        EXPECT_FALSE(gtk_label_get_use_markup(l));
        // No formatting may be left from the hint that stood in this label before.
        EXPECT_EQ(gtk_label_get_attributes(l), nullptr);
    }
}

/* ------------------------------------------------------------ builds */

/* A small PC data folder: a logo big enough for the icon, images in two
 * letter cases, a data file, a script. */
void make_small_pcdata(const fs::path &dir) {
    // The content is chosen for the counts checked later: three pictures, two files that are
    // copied and one script that is left out.
    for (const char *sub : kSubfolders) fs::create_directories(dir / sub);
    write_file(dir / "gfx/title/logo.png", png_bytes(840, 439, 1));
    write_file(dir / "gfx/a.png", png_bytes(16, 16, 2));
    // The upper case extension must be converted like the lower case one, and the subfolder must
    // be kept in the output.
    write_file(dir / "gfx/Up/B.PNG", png_bytes(20, 12, 3));
    write_file(dir / "data/items.dat", "items\n");
    // The name contains .png but does not end with it, so this file has to be copied and not
    // converted.
    write_file(dir / "data/a.png.bak", "not an image");
    write_file(dir / "scripts/main.lua", "-- left out\n");
}

/* What a build looks like at each pump. */
struct Watch {
    int pumps = 0;
    // Each list holds the changes of one label and not its value at every pump.
    std::vector<std::string> statuses, files, counts;
    double max_bar_before_package = 0;
    void record() {
        pumps++;
        auto add = [](std::vector<std::string> &v, const std::string &s) {
            // A text equal to the last one is skipped, so "---" seen a hundred times in a row is
            // stored once. A value that comes back after another one is stored again.
            if (v.empty() || v.back() != s) v.push_back(s);
        };
        add(statuses, label("label_build_status"));
        add(files, label("label_build_file"));
        add(counts, label("label_build_count"));
        // The highest bar position is kept for this phase alone, to show how far the bar goes
        // before the package is begun.
        if (label("label_build_status") == "Generating PSP data files...") {
            max_bar_before_package = std::max(max_bar_before_package, bar_fraction());
        }
    }
};

TEST_F(Window, ReuseBuildRunsToTheFinishedState) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    // The file marks the game folder as an earlier build, so choosing it must raise the question
    // about overwriting.
    write_file(tmp / "game/ostevin.dat", "an earlier build");
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", tmp / "psp");
    EXPECT_EQ(pick("button_reuse_gameout", {choose("dirchooser_gameout", tmp / "game"),
                                            answer("message_overwrite_gameout")}),
              (Ids{"dirchooser_gameout", "message_overwrite_gameout"}));

    Watch watch;
    bool first = true;
    // The hook is called again and again from inside the running build. That lets the test look at
    // the page while the click below has not yet returned.
    ui_set_pump_hook([&] {
        // The first call sees the page just as the build has entered it, before any progress has
        // replaced the first texts.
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
    // The hook refers to local variables, so it is taken away as soon as the build is over.
    ui_set_pump_hook(nullptr);

    expect_finished_state();
    expect_game_folder(tmp / "game");
    // A build that ran in one piece without handling events would hardly call the hook and leave
    // the window frozen.
    EXPECT_GT(watch.pumps, 10);
    /* Names stayed hidden all along. */
    EXPECT_EQ(watch.files, Ids{"---"});
    // At least one count of the form done/total must have been shown, which the package phase
    // provides.
    EXPECT_NE(std::find_if(watch.counts.begin(), watch.counts.end(),
                           [](const std::string &c) { return c.find('/') != std::string::npos; }),
              watch.counts.end());

    /* Closing the finished window asks nothing and ends the main loop. */
    Dialogs dialogs;
    // The request is only queued here and is handled in the loop started next. The empty script
    // would note any question that appeared.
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
        // The null pointer is tested before the name is compared, as no file may be current at a
        // pump. The flag keeps the test to one visit, though the same file can be current for
        // several pumps.
        if (toggled || current_file == nullptr || std::strcmp(current_file, "EBOOT.PBP") != 0) {
            return;
        }
        toggled = true;
        GtkToggleButton *check = GTK_TOGGLE_BUTTON(w("check_hide_filenames"));
        // Setting the box runs its handler at once, so the label can be read on the next line
        // without handling events first.
        gtk_toggle_button_set_active(check, FALSE);
        shown_names.push_back(label("label_build_file"));
        EXPECT_TRUE(sensitive("label_build_file"));
        EXPECT_TRUE(sensitive("label_build_file_title"));
        gtk_toggle_button_set_active(check, TRUE);
        shown_names.push_back(label("label_build_file"));
        EXPECT_FALSE(sensitive("label_build_file"));
        EXPECT_FALSE(sensitive("label_build_file_title"));
        // The names stay visible for the rest of the build. The finished page must still clear the
        // file line and grey it out.
        gtk_toggle_button_set_active(check, FALSE);
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(shown_names, (Ids{"EBOOT.PBP", "---"}));
    expect_finished_state();
}

TEST_F(Window, PauseHoldsTheBuildUntilReleased) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");

    // The start values are ones no build can produce, and the two bar values differ, so a part
    // that never ran makes the comparisons fail.
    int pumps = 0, pumps_when_paused = -1, pumps_when_released = -1;
    double bar_when_paused = -1, bar_when_released = -2;
    bool window_live = false;
    std::string status_before, status_paused, status_after;
    ui_set_pump_hook([&] {
        if (++pumps != 20) return;
        // The press is put off to the main loop, where a real click would arrive, and not made
        // inside the hook.
        soon([&] {
            pumps_when_paused = pumps;
            bar_when_paused = bar_fraction();
            status_before = label("label_build_status");
            // The release has to be planned before the press, because the press does not return
            // until it is released. The 400 ms give a build that is not really held the time to go
            // on.
            later(400, [&] {
                pumps_when_released = pumps;
                bar_when_released = bar_fraction();
                status_paused = label("label_build_status");
                EXPECT_EQ(paused, 1);
                /* Handlers still run while paused. */
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("check_hide_filenames")), FALSE);
                // Unticking the box must show the current file's name even now, which proves that
                // handlers take effect during the pause.
                window_live = label("label_build_file") != "---";
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("button_build_pause")), FALSE);
            });
            /* A person presses Pause; this returns only when released. */
            gtk_button_clicked(GTK_BUTTON(w("button_build_pause")));
            // This line is reached after the release, so the pause flag is clear again and the old
            // status line has returned.
            EXPECT_EQ(paused, 0);
            status_after = label("label_build_status");
        });
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);

    EXPECT_GE(pumps_when_paused, 20);
    // No pump and no movement of the bar during the whole pause. The first check also proves that
    // the pause was reached, since both counts would otherwise be equal at their start value.
    EXPECT_EQ(pumps_when_released, pumps_when_paused);
    EXPECT_EQ(bar_when_released, bar_when_paused);
    EXPECT_TRUE(window_live);
    /* The status line says so while the button is down. */
    EXPECT_EQ(status_paused, "Paused");
    EXPECT_EQ(status_before, "Building Ostevin for PSP...");
    EXPECT_EQ(status_after, status_before);
    // The build went on afterwards instead of ending with the pause.
    EXPECT_GT(pumps, pumps_when_released);
    expect_finished_state();
    expect_game_folder(tmp / "game");
}

/* Starts the reuse build; at the build's pump number `at`, does `act` from
 * the main loop (as an event would). */
void reuse_build_acting_at(int at, std::function<void()> act) {
    int pumps = 0;
    // The action is copied into the hook and handed to the main loop from there. The comparison is
    // for equality, so it happens at one pump and never again.
    ui_set_pump_hook([&pumps, at, act] {
        if (++pumps == at) soon(act);
    });
    // Returns when the build has finished. If the action ends the process, as in the death tests,
    // it does not return at all.
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
}

TEST_F(Window, CancelledAbortAndQuitLetTheBuildFinish) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    // One abort question and two quit questions. The last is closed through the window manager,
    // which must count as a no like Cancel.
    Dialogs dialogs({answer("message_abort_check", GTK_RESPONSE_CANCEL),
                     answer("message_quit_check", GTK_RESPONSE_CANCEL),
                     answer("message_quit_check", GTK_RESPONSE_DELETE_EVENT)});
    int pumps = 0;
    ui_set_pump_hook([&] {
        ++pumps;
        // The three requests are made at different pumps, so each question is answered before the
        // next is asked for.
        if (pumps == 5) soon([] { gtk_button_clicked(GTK_BUTTON(w("button_build_abort"))); });
        if (pumps == 10 || pumps == 15) request_close();
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(dialogs.seen,
              (Ids{"message_abort_check", "message_quit_check", "message_quit_check"}));
    EXPECT_EQ(dialogs.texts, (Ids{"Abort the running build?", "Quit (and abort the running build)?",
                                  "Quit (and abort the running build)?"}));
    // Three refused endings must leave no trace: the build ends like one that was never
    // interrupted.
    expect_finished_state();
    expect_game_folder(tmp / "game");
}

TEST_F(Window, ConfirmedAbortOrQuitEndsTheProcessWithStatusZero) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    // A death-test child runs this test from its beginning, so it chooses its own folders in its
    // own window before it reaches the block it has to run.
    choose_reuse_folders(tmp / "psp", tmp / "game");
    // The process must end inside the block. If the build went on instead, the block would be left
    // normally, which counts as a failure, and the printed line tells what happened.
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_abort_check")});
            reuse_build_acting_at(5,
                                  [] { gtk_button_clicked(GTK_BUTTON(w("button_build_abort"))); });
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    // The same for closing the window: the request goes through the quit question and must also
    // end with status 0.
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_quit_check")});
            reuse_build_acting_at(5, request_close);
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    /* Abort while paused. */
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_abort_check")});
            reuse_build_acting_at(5, [] {
                // Planned before the pause begins, since pressing Pause blocks. The click then
                // arrives while the build is held, and the process must end without a release.
                later(200, [] { gtk_button_clicked(GTK_BUTTON(w("button_build_abort"))); });
                gtk_button_clicked(GTK_BUTTON(w("button_build_pause")));
            });
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
    /* Quit while paused. */
    EXPECT_EXIT(
        {
            Dialogs dialogs({answer("message_quit_check")});
            reuse_build_acting_at(5, [] {
                // The close request is queued during the pause and has to be handled by the loop
                // that the pause runs.
                later(200, request_close);
                gtk_button_clicked(GTK_BUTTON(w("button_build_pause")));
            });
            std::fprintf(stderr, "build went on\n");
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Window, IoErrorRetryAndAbort) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    // A build reads the icon from the PSP data folder, so taking this file away makes it fail in a
    // way that can be repaired while the question is up.
    const fs::path icon = tmp / "psp/ICON0.PNG";
    const std::string default_text =
        "You can choose to abort the build or to retry the failed operation.";

    /* Abort: status 1, at once (an exit handler that ran would turn it
     * into 2). */
    fs::remove(icon);
    // The handler registered in the child would change the status to 2 during a normal exit.
    // Status 1 therefore shows that the process ended without running exit handlers.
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
    // The file is written back before OK is sent, so the operation succeeds when it is repeated.
    // The text and the parent are read first, while they belong to this error.
    retry.check = [&](GtkWidget *dialog) {
        secondary = message_text(dialog, "secondary-text");
        parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        write_file(icon, "\x89PNG back again");
    };
    // Closing the question does not abort: the same question comes again, as the file is still
    // missing. The second time it is answered with Retry.
    Dialogs dialogs({answer("message_io_error", GTK_RESPONSE_DELETE_EVENT), retry});
    click("button_build_reuse");
    EXPECT_EQ(dialogs.seen, (Ids{"message_io_error", "message_io_error"}));
    // The text is the failed operation with its reason, one line break and then the usual
    // sentence. Exactly one line break means that nothing else was put in.
    EXPECT_TRUE(secondary.starts_with("While reading " + icon.string() + ": ")) << secondary;
    EXPECT_TRUE(ends_with(secondary, "\n" + default_text)) << secondary;
    EXPECT_EQ(std::count(secondary.begin(), secondary.end(), '\n'), 1);
    EXPECT_EQ(parent, GTK_WINDOW(w("main_window")));
    // The dialog is used again for the next error, so its own text must be back without this one's
    // first line.
    EXPECT_EQ(message_text(w("message_io_error"), "secondary-text"), default_text);
    expect_finished_state();
    const std::string eboot = read_file(tmp / "game/EBOOT.PBP");
    // The icon's bytes are found in the finished file, so the build used the restored file and did
    // not skip it.
    EXPECT_NE(eboot.find("\x89PNG back again"), std::string::npos);
}

TEST_F(Window, SameFolderForBothDataFoldersIsRefusedAtStart) {
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    make_pcdata(pc);
    click("radio_gendata");
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", pc);
    // The chooser accepts the folder, as it looks at one folder at a time and asks about
    // overwriting. The comparison with the input folder comes at the start of the build.
    EXPECT_EQ(pick("button_gendata_pspout",
                   {choose("dirchooser_pspout", pc), answer("message_overwrite_pspout")}),
              (Ids{"dirchooser_pspout", "message_overwrite_pspout"}));
    pick_ok("button_gendata_gameout", "dirchooser_gameout", tmp / "game");
    ASSERT_TRUE(sensitive("button_build_gendata"));

    Dialogs dialogs({answer("message_need_separate_dirs")});
    click("button_build_gendata");
    EXPECT_EQ(dialogs.seen, Ids{"message_need_separate_dirs"});
    // The refusal must come before the build page is entered: the flag is clear, the old page is
    // still up and the menu can be used.
    EXPECT_EQ(in_build, 0);
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_gendata"});
    EXPECT_TRUE(sensitive("radio_reuse"));
    // Neither output folder has received its first file, so the user's data is as it was.
    EXPECT_FALSE(fs::exists(pc / "ICON0.PNG"));
    EXPECT_FALSE(fs::exists(tmp / "game/EBOOT.PBP"));
}

TEST_F(Window, GameFolderInsideThePspDataFolderIsRefusedAtStart) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    // Both game folders are made beforehand and empty, so that afterwards any file in them would
    // have come from the build.
    fs::create_directories(tmp / "psp/game");
    fs::create_directories(tmp / "new/game");
    // Each folder is fine by itself and both are accepted; what is wrong is that one lies inside
    // the other.
    choose_reuse_folders(tmp / "psp", tmp / "psp/game");
    {
        // The block ends the script before the next one is made, since just one may be alive at a
        // time.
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
    // The new folder already holds the subfolder for the game, so it is not empty and the general
    // overwrite question appears.
    EXPECT_EQ(pick("button_gendata_pspout",
                   {choose("dirchooser_pspout", tmp / "new"), answer("message_overwrite_generic")}),
              (Ids{"dirchooser_pspout", "message_overwrite_generic"}));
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
    fs::create_directory_symlink(pc, tmp / "link");
    // The whole tree is recorded with its contents, so a changed, added or lost file would be
    // noticed after every refusal.
    const auto before = read_tree(pc);
    click("radio_gendata");
    pick_ok("button_gendata_pcdata", "dirchooser_pcdata", pc);
    // The link leads to the complete PC data folder, so the chooser sees its subfolders and asks
    // about overwriting; it does not compare the two folders.
    EXPECT_EQ(pick("button_gendata_pspout",
                   {choose("dirchooser_pspout", tmp / "link"), answer("message_overwrite_pspout")}),
              (Ids{"dirchooser_pspout", "message_overwrite_pspout"}));
    pick_ok("button_gendata_gameout", "dirchooser_gameout", tmp / "game");
    ASSERT_TRUE(sensitive("button_build_gendata"));

    // Starts the build with one expected dialog and checks that nothing has changed. It returns
    // the dialog's texts for the cases where the wording matters.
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
    // Goes round the chooser, which would not hand out these spellings. The old string is freed
    // and the new one made with GLib, as the window does with its own paths.
    auto set_path = [](char *&path, const fs::path &to) {
        g_free(path);
        path = g_strdup(to.c_str());
    };
    start_is_refused("through a link", answer("message_need_separate_dirs"));
    /* The chooser hands out absolute, normalised paths; the check takes any
     * spelling. */
    for (const fs::path &spelling : {pc / "", pc / "." / "", tmp / "link/../pc/", tmp / "link/"}) {
        set_path(path_pspout, spelling);
        start_is_refused(spelling, answer("message_need_separate_dirs"));
    }
    // Each row gives the PSP data folder, the game folder and the text expected. The first two put
    // the data folder inside the PC data, the last two the game folder; the PC data folder itself
    // counts as inside.
    const std::tuple<fs::path, fs::path, const char *> nested[] = {
        {pc / "data/psp", tmp / "game", kPspInsidePcText},
        {tmp / "link/new", tmp / "game", kPspInsidePcText},
        {tmp / "psp", pc, kGameInsidePcText},
        {tmp / "psp", tmp / "link/game", kGameInsidePcText},
    };
    for (const auto &[pspout, gameout, text] : nested) {
        set_path(path_pspout, pspout);
        set_path(path_gameout, gameout);
        EXPECT_EQ(
            start_is_refused(pspout.string() + " " + gameout.string(), answer("error-dialog")),
            Ids{text});
    }
    // A refused start must not even make the output folder.
    EXPECT_FALSE(fs::exists(tmp / "psp"));
}

/* A build holds its folders: while the window's build runs, a second build
 * into its game folder is refused, and the window's build ends as usual. */
TEST_F(Window, ASecondBuildIntoTheFolderInUseIsRefused) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    make_pspdata(tmp / "other");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    std::string said;
    int status = -1;
    ui_set_pump_hook([&] {
        /* Once the package is being written. */
        if (status != -1 || !sensitive("label_build_count")) return;
        // The command line program is run from inside the hook, so the window's build stands
        // still, with its folder held, until the command has ended. The answer --yes and the empty
        // input keep the command from waiting for a person.
        status = run_command(cli_path() + " reuse --yes " + shell_quote(tmp / "other") + " " +
                                 shell_quote(tmp / "game") + " </dev/null",
                             &said);
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(status, 1) << said;
    // Only the first line of the text is looked for, as the command line may follow it with other
    // words.
    const std::string busy = folder_busy_text((tmp / "game").c_str());
    EXPECT_NE(said.find(busy.substr(0, busy.find('\n'))), std::string::npos) << said;
    expect_finished_state();
    expect_game_folder(tmp / "game");
    // The game's two files and nothing else, so nothing remains from holding the folder or from
    // the refused build.
    EXPECT_EQ(read_tree(tmp / "game").size(), 2u);
}

void run_generate(const fs::path &pc, const fs::path &pspout, const fs::path &gameout,
                  Watch &watch) {
    click("radio_gendata");
    // Each folder gets a script of its own, which ends with its turn of the loop. No question is
    // expected, so the output folders must be new or empty.
    for (const auto &[button, chooser, folder] :
         {std::tuple{"button_gendata_pcdata", "dirchooser_pcdata", pc},
          std::tuple{"button_gendata_pspout", "dirchooser_pspout", pspout},
          std::tuple{"button_gendata_gameout", "dirchooser_gameout", gameout}}) {
        Dialogs dialogs({choose(chooser, folder)});
        click(button);
        EXPECT_EQ(dialogs.seen, Ids{chooser});
    }
    ASSERT_TRUE(sensitive("button_build_gendata"));

    bool first = true;
    // The watcher belongs to the caller and collects until the build is over; the checks in the
    // first call cover the page before the first conversion.
    ui_set_pump_hook([&] {
        if (first) {
            first = false;
            EXPECT_EQ(label("label_build_status"), "Initializing...");
            EXPECT_EQ(bar_text(), "Initializing...");
            EXPECT_EQ(label("label_build_count"), "---");
            EXPECT_FALSE(sensitive("label_build_count"));
            EXPECT_EQ(label("label_build_file"), "---");
            // The current file is already known here although the page shows dashes, so names are
            // hidden by the page and not missing from the build.
            EXPECT_STREQ(current_file, "ICON0.PNG");
        }
        watch.record();
    });
    // An empty script stays alive during the build. Any question would be noted and cancelled, and
    // the comparison at the end would fail.
    Dialogs unexpected;
    click("button_build_gendata");
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(unexpected.seen, Ids{});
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
    // The original pictures stay as empty files under their own names, upper case extension
    // included, with the texture written beside them.
    for (const char *placeholder : {"gfx/a.png", "gfx/Up/B.PNG"}) {
        EXPECT_TRUE(fs::exists(psp / placeholder)) << placeholder;
        EXPECT_EQ(fs::file_size(psp / placeholder), 0u) << placeholder;
    }
    EXPECT_EQ(read_file(psp / "gfx/a.tex").substr(0, 4), "TEX\n");
    EXPECT_EQ(read_file(psp / "gfx/Up/B.tex").substr(0, 4), "TEX\n");
    // Scripts do not belong to the output.
    EXPECT_FALSE(fs::exists(psp / "scripts/main.lua"));
    // The icon is made from the logo of 840 by 439 and must have been scaled to 144 by 80. It is
    // parsed again to read its size from the file and not from the build.
    const std::string icon = read_file(psp / "ICON0.PNG");
    Texture *tex = parse_png(reinterpret_cast<const uint8_t *>(icon.data()),
                             static_cast<uint32_t>(icon.size()));
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->width, 144);
    EXPECT_EQ(tex->height, 80);
    std::free(tex);

    EXPECT_NE(
        std::find(watch.statuses.begin(), watch.statuses.end(), "Generating PSP data files..."),
        watch.statuses.end());
    // While the data files are being made the bar must stay below its end, as the package is still
    // to come.
    EXPECT_LT(watch.max_bar_before_package, 0.99);
    EXPECT_EQ(watch.files, Ids{"---"});

    /* The folder the build left is accepted for a reuse build. */
    reopen_window();
    // Choosing the result as an input folder runs it through the same checks as a person's folder,
    // with no dialog but the chooser.
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", psp);
}

/* The finished page counts the conversions, and a second build of the same
 * folder takes them all from the cache (this test process's own). */
TEST_F(Window, FinishedPageCountsWhatCameFromTheCache) {
    TempDir tmp;
    make_small_pcdata(tmp / "pc");
    std::string error;
    // Other tests convert the same pictures in this process, so the cache is emptied first.
    // Without that the first count would depend on which tests ran before.
    cache_clear(default_cache_dir(), &error);
    ASSERT_EQ(error, "");
    Watch first;
    run_generate(tmp / "pc", tmp / "psp", tmp / "game", first);
    EXPECT_TRUE(shown("label_build_converted"));
    // The three pictures are the logo, a.png and B.PNG; the two copied files are items.dat and
    // a.png.bak. The script is in neither number.
    EXPECT_EQ(label("label_build_converted"),
              "3 PNG images converted (0 from cache), 0 Ogg files converted (0 from cache), 2 "
              "files copied.");

    reopen_window();
    Watch second;
    // The same input goes to new output folders, so the second build has everything to write and
    // no question to ask.
    run_generate(tmp / "pc", tmp / "psp2", tmp / "game2", second);
    EXPECT_EQ(label("label_build_converted"),
              "3 PNG images converted (3 from cache), 0 Ogg files converted (0 from cache), 2 "
              "files copied.");
    // A texture from the cache must be byte for byte the one that was converted.
    EXPECT_EQ(read_file(tmp / "psp2/gfx/a.tex"), read_file(tmp / "psp/gfx/a.tex"));
}

TEST_F(Window, GenerateBuildOnSampleData) {
    TempDir tmp;
    const fs::path pc = tmp / "pc";
    std::string out;
    // The sample folder is made by the command line program. Where that fails, the test is skipped
    // with the program's output and does not fail.
    if (run_command(cli_path() + " sample-data '" + pc.string() + "' --size small", &out) != 0) {
        GTEST_SKIP() << "ostevin-psp sample-data is not available: " << out;
    }
    Watch watch;
    // This expects no dialog at all, so the sample data has to pass every check and convert
    // without an error.
    run_generate(pc, tmp / "psp", tmp / "game", watch);
    expect_finished_state();
    expect_game_folder(tmp / "game");
    EXPECT_EQ(read_file(tmp / "psp/data-version.txt"), "5");
}

/* ------------------------------------------------------------ the program */

/* ------------------------------------------------------------ for a player */

/* The state folder of this test, for the build log. */
class StateHome {
  public:
    // The old value is kept as an optional, which tells a variable that was not set from one that
    // was empty. The change holds for the whole process until this object is destroyed.
    explicit StateHome(const fs::path &dir) : dir_(dir) {
        if (const char *old = g_getenv("XDG_STATE_HOME")) old_ = old;
        g_setenv("XDG_STATE_HOME", dir.c_str(), TRUE);
    }
    ~StateHome() {
        // Restored exactly: a variable that was not there before is removed and not left empty.
        if (old_) {
            g_setenv("XDG_STATE_HOME", old_->c_str(), TRUE);
        } else {
            g_unsetenv("XDG_STATE_HOME");
        }
    }
    // The log's place below the state folder. Tests use it both to put an earlier log there and to
    // read the new one.
    fs::path log() const { return dir_ / "ostevin-psp/last-build.log"; }

  private:
    fs::path dir_;
    std::optional<std::string> old_;
};

std::string details_text() {
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w("textview_build_details")));
    GtkTextIter start, end;
    // The two bounds cover the whole buffer. The text returned is a copy and is freed here.
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = text;
    g_free(text);
    return result;
}

/* "Time taken: 1.5 seconds" as seconds; -1 when it reads otherwise. */
double time_taken() {
    double seconds = -1;
    if (std::sscanf(label("label_build_time").c_str(), "Time taken: %lf seconds", &seconds) != 1) {
        return -1;
    }
    return seconds;
}

void choose_generate_folders(const fs::path &pc, const fs::path &pspout, const fs::path &gameout) {
    // The same choices as in run_generate, for tests that bring their own hook or dialog script
    // for the build.
    click("radio_gendata");
    for (const auto &[button, chooser, folder] :
         {std::tuple{"button_gendata_pcdata", "dirchooser_pcdata", pc},
          std::tuple{"button_gendata_pspout", "dirchooser_pspout", pspout},
          std::tuple{"button_gendata_gameout", "dirchooser_gameout", gameout}}) {
        Dialogs dialogs({choose(chooser, folder)});
        click(button);
        EXPECT_EQ(dialogs.seen, Ids{chooser});
    }
    // The last folder must have enabled the button; a failure here leaves this function but not
    // the test that called it.
    ASSERT_TRUE(sensitive("button_build_gendata"));
}

TEST_F(Window, FinishedPageSaysWhereTheGameIsAndHowLongItTook) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    const fs::path game = tmp / "game";
    choose_reuse_folders(tmp / "psp", game);
    /* A question that stays up for a second and a half: a person reading
     * it.  That time is not the build's. */
    fs::remove(tmp / "psp/ICON0.PNG");
    // The step waits 1500 ms before it is answered, and the missing file is written back at the
    // end of that time, so one retry is enough.
    Step retry = answer("message_io_error", GTK_RESPONSE_OK);
    retry.wait_ms = 1500;
    retry.check = [&](GtkWidget *) { write_file(tmp / "psp/ICON0.PNG", "\x89PNG again"); };
    bool finished_page_early = false;
    // Collects over all pumps, so a finished part that was visible even once during the build is
    // remembered.
    ui_set_pump_hook([&] { finished_page_early |= shown("vbox_build_finished"); });
    Dialogs dialogs({retry});
    // The steady clock is not affected by changes of the system time. The measured span is the
    // whole click, the question included.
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
    // The time shown has to leave out the question. With 2.1 seconds measured here, at most 0.65
    // may be shown; the 0.05 allows for rounding to one decimal.
    EXPECT_LE(taken, wall - 1.5 + 0.05) << label("label_build_time") << ", wall " << wall;
    /* No file was converted, let alone with warnings. */
    EXPECT_FALSE(shown("label_build_warnings"));

    /* Open folder hands the folder's URI to the desktop. */
    std::vector<std::string> opened;
    // The hook takes the place of the desktop call, so no program is started. It keeps the address
    // it was given and reports success.
    ui_set_show_uri_hook([&](const char *uri) {
        opened.push_back(uri);
        return true;
    });
    EXPECT_TRUE(shown("button_build_open_folder"));
    click("button_build_open_folder");
    // The expected address is built from the path by GLib, so characters that need escaping are
    // treated in the standard way.
    gchar *uri = g_filename_to_uri(game.c_str(), nullptr, nullptr);
    EXPECT_EQ(opened, Ids{uri});
    g_free(uri);
}

TEST_F(Window, OpenFolderWithoutAFileManagerDoesNothing) {
    TempDir tmp;
    make_pspdata(tmp / "psp");
    choose_reuse_folders(tmp / "psp", tmp / "game");
    // No dialog script is alive during this build, as none should be needed; one is made
    // afterwards to catch a message from the button.
    click("button_build_reuse");
    expect_finished_state();
    /* The test's display has no file manager: no dialog, no end. */
    Dialogs dialogs;
    click("button_build_open_folder");
    // Events are handled once more after the click, so that a dialog opened with a delay would
    // still be seen.
    flush();
    EXPECT_TRUE(dialogs.seen.empty()) << testing::PrintToString(dialogs.seen);
    EXPECT_TRUE(shown("main_window"));
}

TEST_F(Window, TimeTakenReads) {
    // The value is rounded before the unit is chosen: 59.96 becomes 60 and reads as a minute, and
    // 3599.6 becomes an hour. From a minute on there are no decimals, and from an hour on the
    // seconds are dropped: 10930 seconds read 3 h 02 min.
    EXPECT_EQ(ui_duration_text(0), "0.0 seconds");
    EXPECT_EQ(ui_duration_text(42.04), "42.0 seconds");
    EXPECT_EQ(ui_duration_text(59.96), "1 min 00 s");
    EXPECT_EQ(ui_duration_text(12 * 60 + 5.2), "12 min 05 s");
    EXPECT_EQ(ui_duration_text(3599.6), "1 h 00 min");
    EXPECT_EQ(ui_duration_text(3 * 3600 + 2 * 60 + 10), "3 h 02 min");
}

/* A damaged image: the converter's detail line reaches standard error, the
 * Details expander, the log file and the Retry dialog. */
TEST_F(Window, DetailsOfADamagedFileReachTheWindowAndTheLog) {
    TempDir tmp;
    StateHome state(tmp / "state");
    // An old log is put in place to see that a new build starts the file afresh and does not add
    // to it.
    write_file(state.log(), "the last build's lines\n");
    make_small_pcdata(tmp / "pc");
    const std::string good = png_bytes(16, 16, 2);
    // Half of a valid picture: it still begins like a PNG, and the parser fails on the rest.
    write_file(tmp / "pc/gfx/a.png", good.substr(0, good.size() / 2));

    EXPECT_FALSE(gtk_expander_get_expanded(GTK_EXPANDER(w("expander_build_details"))));
    std::string secondary, details_at_question, log_at_question;
    Step retry = answer("message_io_error", GTK_RESPONSE_OK);
    // The details and the log are read while the question is up, which shows that they are written
    // during the build and not at its end. The whole picture is put back last, so that the retry
    // succeeds.
    retry.check = [&](GtkWidget *dialog) {
        secondary = message_text(dialog, "secondary-text");
        details_at_question = details_text();
        log_at_question = read_file(state.log());
        write_file(tmp / "pc/gfx/a.png", good);
    };
    choose_generate_folders(tmp / "pc", tmp / "psp", tmp / "game");
    Dialogs dialogs({retry});
    // Standard error is captured around the build alone, so that it can be compared with what the
    // window shows.
    testing::internal::CaptureStderr();
    click("button_build_gendata");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dialogs.seen, Ids{"message_io_error"});
    expect_finished_state();

    const std::string line = "Failed to parse PNG file\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    /* As the lines came: in the expander and the log while the question is
     * up, the last build's log gone. */
    EXPECT_NE(details_at_question.find(line), std::string::npos) << details_at_question;
    // The log and the Details text must agree at the question and again at the end.
    EXPECT_EQ(log_at_question, details_at_question);
    EXPECT_EQ(read_file(state.log()), details_text());
    // All lines of the Details text must stand in standard error as one connected piece.
    EXPECT_TRUE(err.find(details_text()) != std::string::npos) << err;
    EXPECT_EQ(label("label_build_log"),
              "These lines are also written to " + state.log().string() + ".");
    /* The dialog: the specified texts, then what the converter said. */
    const std::string specified =
        "While reading gfx/a.png: Failed to convert PNG image to PSP texture\n"
        "You can choose to abort the build or to retry the failed operation.";
    EXPECT_TRUE(secondary.starts_with(specified + "\n\n")) << secondary;
    // Only the end is compared, so other lines may come before the converter's last one.
    EXPECT_TRUE(ends_with(secondary, "\nFailed to parse PNG file")) << secondary;
    /* Nothing but temporary-free files in the state folder. */
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(state.log().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    // The log is the single file left in its folder, so nothing temporary stays beside it.
    EXPECT_EQ(names, Ids{"last-build.log"});
    /* The file was converted after the retry, so it had no warnings. */
    EXPECT_FALSE(shown("label_build_warnings"));
}

TEST_F(Window, FilesConvertedWithWarningsAreCounted) {
    TempDir tmp;
    StateHome state(tmp / "state");
    make_small_pcdata(tmp / "pc");
    /* A line about a file that then converts: a warning.  (No converter
     * warns about these pictures; the line is written as one would.) */
    choose_generate_folders(tmp / "pc", tmp / "psp", tmp / "game");
    std::set<std::string> warned;
    ui_set_pump_hook([&] {
        // Inserting succeeds once for each name, so a file that is current for several pumps is
        // reported once. The test for .png is exact in its case, which leaves the logo and a.png
        // and passes over B.PNG and ICON0.PNG.
        if (current_file && std::string(current_file).ends_with(".png") &&
            warned.insert(current_file).second) {
            diag_message("Odd but usable: %s\n", current_file);
        }
    });
    // Captured to keep the lines out of the test's own output; the text itself is not needed.
    testing::internal::CaptureStderr();
    click("button_build_gendata");
    testing::internal::GetCapturedStderr();
    ui_set_pump_hook(nullptr);
    expect_finished_state();
    // Checked first, since the sentence below depends on exactly two files having been reported.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_TRUE(shown("label_build_warnings"));
    EXPECT_EQ(label("label_build_warnings"),
              "2 files were converted with warnings (see Details below).");
    EXPECT_NE(read_file(state.log()).find("Odd but usable: gfx/a.png\n"), std::string::npos);
}

TEST_F(Window, ChoosersOpenAtTheLastFolderElseAtHome) {
    TempDir tmp;
    make_empty(tmp / "empty");
    auto current = [](GtkWidget *dialog) {
        /* The chooser takes a folder in the background. */
        gchar *folder = nullptr;
        // Waits up to about five seconds, 500 rounds of 10 ms, and handles events meanwhile so
        // that the chooser can go on loading. This runs inside the dialog script's timer, which
        // GLib does not start again until it has returned.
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
    // The step cancels, so the script does not move the chooser away from where it opened.
    Step look = cancel("dirchooser_pcdata");
    look.check = [&](GtkWidget *dialog) { at_first = current(dialog); };
    click("radio_gendata");
    EXPECT_EQ(pick("button_gendata_pcdata", {look}), Ids{"dirchooser_pcdata"});
    // With no folder chosen before, the chooser must open in the home folder.
    EXPECT_EQ(at_first, g_get_home_dir());

    /* A refused folder is where the chooser opens the next time. */
    look.check = [&](GtkWidget *dialog) {
        // The folder that is open and the entry selected in it are read separately, because the
        // chooser should open in the parent with the refused folder selected.
        at_second = current(dialog);
        gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        selected = name ? name : "";
        g_free(name);
    };
    EXPECT_EQ(pick("button_gendata_pcdata",
                   {choose("dirchooser_pcdata", tmp / "empty"), answer("message_bad_sourcedir"),
                    cancel("dirchooser_pcdata")}),
              (Ids{"dirchooser_pcdata", "message_bad_sourcedir", "dirchooser_pcdata"}));
    // The button is clicked anew here. The expected place is the parent of the refused folder,
    // although that folder was never stored as a choice.
    EXPECT_EQ(pick("button_gendata_pcdata", {look}), Ids{"dirchooser_pcdata"});
    EXPECT_EQ(at_second, tmp.str());
    EXPECT_EQ(selected, (tmp / "empty").string());

    /* Each chooser keeps its own: the other ones still open at home. */
    std::string other;
    // The other data folder's chooser has not been used yet, so the place the first one remembers
    // must not appear in it.
    Step look_other = cancel("dirchooser_pspout");
    look_other.check = [&](GtkWidget *dialog) { other = current(dialog); };
    EXPECT_EQ(pick("button_gendata_pspout", {look_other}), Ids{"dirchooser_pspout"});
    EXPECT_EQ(other, g_get_home_dir());

    /* A create chooser opens in the parent with the name ready. */
    pick_ok("button_gendata_pspout", "dirchooser_pspout", tmp / "new");
    look_other.check = [&](GtkWidget *dialog) {
        other = current(dialog);
        gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        selected = name ? name : "";
        g_free(name);
    };
    EXPECT_EQ(pick("button_gendata_pspout", {look_other}), Ids{"dirchooser_pspout"});
    EXPECT_EQ(other, tmp.str());
    // The folder's name is joined with the open folder again by the chooser, so the full path
    // comes back although just the name was filled in.
    EXPECT_EQ(selected, (tmp / "new").string());
}

TEST(WindowProgram, AnArgumentGivesTheUsageLineAndStatusOne) {
    // The last entry is passed without quotes and so gives two arguments.
    for (const char *args : {"extra", "--help", "a b"}) {
        std::string out;
        // The display is taken out of the environment, so the usage line has to come before the
        // program tries to open a window.
        const int status =
            run_command(std::string("env -u DISPLAY ") + OSTEVIN_WINDOW_BIN + " " + args, &out);
        EXPECT_EQ(status, 1) << args;
        EXPECT_EQ(out, std::string("Usage: ") + OSTEVIN_WINDOW_BIN + "\n") << args;
    }
}

/* A display of our own (Xvfb), so that nothing else on screen gets in the
 * way of the pointer and the keyboard. */
class PrivateDisplay {
  public:
    PrivateDisplay() {
        int fds[2];
        // Without a pipe the name stays empty, and the caller takes that as a failed start.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child keeps the writing end alone; its number is passed to Xvfb, which chooses a
            // free display and writes the number there when it is ready.
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", static_cast<char *>(nullptr));
            // Reached when Xvfb could not be started. This ends the child without running the exit
            // handlers or flushing the output it has copied from the test.
            _exit(127);
        }
        // The parent must close its copy of the writing end. If Xvfb ends early, the pipe then has
        // no writer left and the read below stops instead of waiting for ever.
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        // The number is read up to the line break: "99" becomes ":99". Nothing read means no
        // display.
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            // The server is asked to end and then waited for, so that no process stays behind.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

/* A program started on the private display. */
class Program {
  public:
    Program(const std::string &display, const std::string &path, const fs::path &log,
            const fs::path &home) {
        // The child gets its display and home folder through the environment, and both of its
        // outputs go to the log, which the test prints when something fails. A program that cannot
        // be started ends with 127, the status a shell would give.
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Program() {
        // A process whose status has been collected is gone, and its number may belong to another
        // one, so it must not be signalled. One that still runs is ended and collected.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    /* Its exit status once it has ended within ms milliseconds. */
    std::optional<int> wait(int ms) {
        // The state is looked at before each sleep and the limit is included, so a limit of 0
        // still gives one look and returns at once or after a single pause. A status already known
        // is returned without asking again.
        for (int waited = 0; !status_ && waited <= ms; waited += 50) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // An end by signal is told apart from an exit status by adding 128, so signal 9
                // reads 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            g_usleep(50000);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Point {
    // Zero until something is read into it.
    int x = 0, y = 0;
};

/* The layout the helper mode prints: "name x y" lines. */
std::map<std::string, Point> parse_layout(const std::string &text) {
    // A name that appears twice keeps its last position, and reading stops at the first line that
    // does not fit.
    std::map<std::string, Point> layout;
    std::istringstream in(text);
    std::string name;
    Point p;
    while (in >> name >> p.x >> p.y) layout[name] = p;
    return layout;
}

TEST(WindowProgram, DrivenFromOutsideLikeAPerson) {
    if (run_command("command -v xdotool") != 0) GTEST_SKIP() << "xdotool is not installed";
    // The order of the declarations matters: the program declared further down is destroyed first,
    // while its display and its folders are still there.
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "could not start Xvfb";
    const std::string env = "DISPLAY=" + display.name() + " ";

    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path pspin = tmp / "in";
    /* Typed as "~/game": the program's home is a folder of the test's. */
    const fs::path gameout = home / "game";
    fs::create_directories(home);
    make_pspdata(pspin);

    /* Where the widgets are, the finished page showing this game folder. */
    std::string out;
    // This very executable is started again in its helper mode on the same display. It prints the
    // middle of each widget, as the program under test cannot be asked from outside where its
    // buttons are.
    ASSERT_EQ(run_command(env + "'" + fs::read_symlink("/proc/self/exe").string() +
                              "' --print-layout " + shell_quote(gameout.string()) + " 2>/dev/null",
                          &out),
              0)
        << out;
    const std::map<std::string, Point> layout = parse_layout(out);
    // Every name used for a click is checked here, so that the lookups later on cannot fail.
    for (const char *name : {"radio_reuse", "button_reuse_pspin", "button_reuse_gameout",
                             "button_build_reuse", "button_build_quit"}) {
        ASSERT_EQ(layout.count(name), 1u) << name << " missing from layout:\n" << out;
    }

    Program program(display.name(), OSTEVIN_WINDOW_BIN, tmp / "program.log", home);

    // Each call is limited to 20 seconds, because a search or move with --sync waits for something
    // that may not happen.
    auto xdo = [&](const std::string &args, std::string *result = nullptr) {
        return run_command(env + "timeout 20 xdotool " + args, result);
    };
    std::string wid;
    ASSERT_EQ(xdo("search --sync --onlyvisible --name '^Ostevin PSP Builder$'", &wid), 0) << wid;
    // The search may print several windows, one on each line; the first is used.
    wid = wid.substr(0, wid.find('\n'));
    // The window's place on the screen is asked for before every click, since it can move when its
    // page changes. The answer has lines like X=12 and Y=34.
    auto origin = [&] {
        std::string geometry;
        xdo("getwindowgeometry --shell " + wid, &geometry);
        Point p;
        std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &p.x);
        std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &p.y);
        return p;
    };
    auto click_on = [&](const char *name) {
        // The layout holds positions within the window, so the window's corner is added to get a
        // place on the screen.
        const Point o = origin(), p = layout.at(name);
        g_usleep(300000);
        /* Away first: a move --sync to where the pointer is already waits
         * for a motion that never comes (until a time-out). */
        xdo("mousemove 0 0");
        return xdo("mousemove --sync " + std::to_string(o.x + p.x) + " " +
                   std::to_string(o.y + p.y) + " click 1");
    };
    auto visible = [&](const std::string &title) {
        std::string found;
        // Here the search has no --sync: it should answer at once, also when there is no such
        // window.
        return run_command(env + "xdotool search --onlyvisible --name '^" + title + "$'", &found) ==
                   0 &&
               !found.empty();
    };
    /* Opens a chooser with its button, opens the location field (Ctrl+L),
     * types the folder over whatever is there, drops an inline completion
     * (Delete) and answers once with the given keys (Return, or Alt+O for
     * the OK button).  Returns what went wrong, or nothing. */
    auto choose_by_typing = [&](const char *button, const std::string &title,
                                const std::string &typed, const char *answer) -> std::string {
        if (click_on(button) != 0) return "could not click " + std::string(button);
        std::string cid;
        if (xdo("search --sync --onlyvisible --name '^" + title + "$'", &cid) != 0) {
            return "no chooser " + title;
        }
        cid = cid.substr(0, cid.find('\n'));
        // The chooser is given half a second after it appears, and shorter pauses follow each key,
        // because nothing tells from outside when it is ready for the next one.
        g_usleep(500000);
        xdo("windowfocus --sync " + cid);
        for (const char *keys : {"ctrl+l", "ctrl+a"}) {
            xdo(std::string("key --clearmodifiers ") + keys);
            g_usleep(400000);
        }
        xdo("type --delay 15 " + shell_quote(typed));
        g_usleep(300000);
        xdo("key Delete");
        g_usleep(300000);
        xdo(std::string("key --clearmodifiers ") + answer);
        // The chooser gets up to five seconds, 50 looks at 100 ms, to close after the single
        // answer. It is not answered again, so a chooser that needs two answers is reported.
        for (int i = 0; i < 50 && visible(title); i++) g_usleep(100000);
        if (visible(title)) return title + " still open";
        return "";
    };

    /* The window manager gets the application icon. */
    std::string icon;
    run_command(env + "xprop -id " + wid + " _NET_WM_ICON", &icon);
    EXPECT_TRUE(icon.starts_with("_NET_WM_ICON(CARDINAL) = ")) << icon;

    ASSERT_EQ(click_on("radio_reuse"), 0);
    ASSERT_EQ(choose_by_typing("button_reuse_pspin",
                               "Select the existing PSP data folder:", pspin.string(), "Return"),
              "");
    /* Folders not there yet, typed as a whole path and from the home
     * folder's sign: each is made and taken at once. */
    const fs::path typed = tmp / "typed/game";
    // The parent folder is missing as well, so both levels have to be made.
    ASSERT_EQ(choose_by_typing("button_reuse_gameout",
                               "Choose a name for the output folder:", typed.string(), "Return"),
              "");
    EXPECT_TRUE(fs::is_directory(typed));
    // The second choice replaces the first, and the build goes to this folder. The sign for the
    // home folder must lead to the home given to the program, not to the one of the person running
    // the test.
    ASSERT_EQ(choose_by_typing("button_reuse_gameout",
                               "Choose a name for the output folder:", "~/game", "alt+o"),
              "");
    EXPECT_TRUE(fs::is_directory(gameout));
    ASSERT_EQ(click_on("button_build_reuse"), 0);

    /* The package is written last; when it has stopped growing the build
     * is over. */
    const fs::path package = gameout / "ostevin.dat";
    uintmax_t last = 0;
    int steady = 0;
    // The size is read every 100 ms, for a minute at most. Ten equal readings in a row, with the
    // other file present, count as finished; a growing or missing package sets the count back to
    // zero. Reading with an error code keeps a missing file from throwing.
    for (int i = 0; i < 600 && steady < 10; i++) {
        g_usleep(100000);
        std::error_code ec;
        const uintmax_t size = fs::file_size(package, ec);
        steady = !ec && size == last && fs::exists(gameout / "EBOOT.PBP") ? steady + 1 : 0;
        if (!ec) last = size;
    }
    ASSERT_EQ(steady, 10) << "the build did not finish; log:\n" << read_file(tmp / "program.log");
    // A single look without waiting: the finished window must still be there for the Quit button.
    EXPECT_FALSE(program.wait(0).has_value()) << "the window closed by itself";
    ASSERT_EQ(click_on("button_build_quit"), 0);
    // Quit gets ten seconds to end the program, and an end by a signal would show as a status
    // above 128.
    const std::optional<int> status = program.wait(10000);
    ASSERT_TRUE(status.has_value()) << "still running after Quit";
    EXPECT_EQ(*status, 0) << read_file(tmp / "program.log");
    EXPECT_EQ(read_file(package).substr(0, 4), "PKG\n");
    EXPECT_EQ(read_file(gameout / "EBOOT.PBP").substr(0, 4), std::string("\0PBP", 4));
}

/* ------------------------------------------------------------ helper modes */

void settle(GtkWidget *window) {
    while (!gtk_widget_get_mapped(window)) gtk_main_iteration();
    // Being mapped does not mean being drawn. Ten rounds of events, repaints and a 20 ms pause
    // give the layout and the drawing about a fifth of a second to come to rest.
    for (int i = 0; i < 10; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        gdk_window_process_all_updates();
        gdk_flush();
        g_usleep(20000);
    }
}

int print_layout(const char *gameout) {
    // No test framework runs here, so a failed start is told through the exit status.
    if (!ui_init()) return 1;
    GtkWidget *main_window = ui_get_widget("main_window");
    gtk_widget_show(main_window);
    // Waits for the layout to settle, then gives the middle of the widget in coordinates of the
    // main window. A button of 100 by 30 is measured at its own point 50, 15 and that point is
    // moved into the window.
    auto centre = [&](const char *id) {
        settle(main_window);
        GtkWidget *widget = ui_get_widget(id);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(widget, main_window, a.width / 2, a.height / 2, &x, &y);
        std::printf("%s %d %d\n", id, x, y);
    };
    centre("radio_reuse");
    // The widgets of a page get their place when the page is shown, so the page is opened before
    // they are measured.
    gtk_button_clicked(GTK_BUTTON(ui_get_widget("radio_reuse")));
    centre("button_reuse_pspin");
    centre("button_reuse_gameout");
    centre("button_build_reuse");
    // The path is shown on the finished page and can change its layout, so the folder the caller
    // will use is put in. It is a GLib copy, like the paths the window stores itself.
    path_gameout = g_strdup(gameout);
    ui_enter_build_page();
    // No build runs; the finished page is reached by entering the build page and clearing the flag
    // by hand before it is shown.
    in_build = 0;
    ui_show_finished();
    centre("button_build_quit");
    ui_shutdown();
    return 0;
}

bool capture(GtkWidget *window, const fs::path &file) {
    // The picture is read from the window as drawn, so the drawing has to be finished first.
    settle(window);
    GdkWindow *gdk = gtk_widget_get_window(window);
    int width = 0, height = 0;
    gdk_drawable_get_size(gdk, &width, &height);
    GdkPixbuf *pixbuf =
        gdk_pixbuf_get_from_drawable(nullptr, gdk, nullptr, 0, 0, 0, 0, width, height);
    if (!pixbuf) return false;
    GError *error = nullptr;
    // When saving fails, the error is filled in and its message printed. Clearing it afterwards is
    // harmless when there was none.
    const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    if (!ok) std::fprintf(stderr, "%s: %s\n", file.c_str(), error->message);
    g_clear_error(&error);
    g_object_unref(pixbuf);
    // The name of each picture written goes to standard output, so a script can see what was made.
    if (ok) std::printf("%s\n", file.c_str());
    return ok;
}

/* Renders the pages and a real reuse build (mid-way and finished). */
int screenshots(const fs::path &dir) {
    fs::create_directories(dir);
    if (!ui_init()) return 1;
    GtkWidget *main_window = ui_get_widget("main_window");
    gtk_widget_show(main_window);
    bool ok = capture(main_window, dir / "window-about.png");

    TempDir tmp;
    const fs::path psp = tmp / "Ostevin PSP data";
    make_pspdata(psp);
    // Four hundred files give the package a long count, so that the picture in the middle of the
    // build can be taken near one half.
    for (int i = 0; i < 400; i++) {
        write_file(psp / ("gfx/tiles/t" + std::to_string(i) + ".tex"), std::string(20000, 't'));
    }
    write_file(psp / "ICON0.PNG", png_bytes(144, 80, 4));

    gtk_button_clicked(GTK_BUTTON(ui_get_widget("radio_gendata")));
    // The picture is taken before the earlier result is looked at, so one failure does not keep
    // the others from being made.
    ok = capture(main_window, dir / "window-generate.png") && ok;
    gtk_button_clicked(GTK_BUTTON(ui_get_widget("radio_reuse")));
    {
        // Each chooser has its own script in its own block, as two may not be alive together.
        Dialogs dialogs({choose("dirchooser_pspin", psp)});
        click("button_reuse_pspin");
    }
    {
        Dialogs dialogs({choose("dirchooser_gameout", tmp / "OSTEVIN")});
        click("button_reuse_gameout");
    }
    ok = capture(main_window, dir / "window-reuse.png") && ok;

    bool captured = false;
    ui_set_pump_hook([&] {
        // Before the package phase there is no count to read, just the dashes.
        if (captured || label("label_build_count") == "---") return;
        const std::string count = label("label_build_count");
        // The number before the slash is read up to the first character that is no digit. For
        // "200/401" this gives 200 and 401, and 400 is less than 401, so the picture waits for
        // 201.
        const unsigned done = std::stoul(count),
                       total = std::stoul(count.substr(count.find('/') + 1));
        if (done * 2 < total) return;
        // Set before the picture is taken, because taking it handles events while the build is
        // still under way.
        captured = true;
        ok = capture(main_window, dir / "window-build.png") && ok;
    });
    click("button_build_reuse");
    ui_set_pump_hook(nullptr);
    // A build that was over before its middle was seen counts as a failure, and the last picture
    // is then left out.
    ok = captured && capture(main_window, dir / "window-finished.png") && ok;
    ui_shutdown();
    return ok ? 0 : 1;
}

/* The window ends the process (status 0) when its main loop is told to quit
 * during a build.  Outside a death test that would pass for success: make
 * it a failure. */
class ExitWatch : public testing::EmptyTestEventListener {
  public:
    // The flag tells an exit in the middle of a test from the normal end of the program, when no
    // test is running.
    void OnTestStart(const testing::TestInfo &) override { running = true; }
    void OnTestEnd(const testing::TestInfo &) override { running = false; }
    static inline bool running = false;
};

void fail_on_exit_in_test() {
    // A death-test child is meant to end the process, and it is recognised by the flag that the
    // framework gives it, so it keeps its own status.
    if (ExitWatch::running && GTEST_FLAG_GET(internal_run_death_test).empty()) {
        std::fprintf(stderr, "FAILED: the test ended the process\n");
        // The stream is flushed by hand because _exit below skips that. Calling it from an exit
        // handler replaces the status the process was about to return, which may have been 0.
        std::fflush(stderr);
        _exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The framework takes its own options out of the arguments, so the helper modes can be looked
    // for at the first place afterwards.
    testing::InitGoogleTest(&argc, argv);
    // In this style a child starts the program anew and runs the one test again up to its death
    // test, instead of going on in a copy of this process with its open display.
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    /* Death-test children end the process without running destructors, so
     * their temporary folders would stay behind: every temporary folder,
     * theirs included, goes below one that this process removes.  The file
     * choosers note chosen folders in the user's data folder; keep that out
     * of the real one too.  The children inherit both settings. */
    static std::optional<TempDir> root;
    // A child skips this part, as it would otherwise make a root folder of its own and never
    // remove it.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        root.emplace();
        g_setenv("TMPDIR", root->str().c_str(), TRUE);
        fs::create_directories(*root / "data");
        g_setenv("XDG_DATA_HOME", (*root / "data").c_str(), TRUE);
        /* Build logs too. */
        fs::create_directories(*root / "state");
        g_setenv("XDG_STATE_HOME", (*root / "state").c_str(), TRUE);
        /* The system's icon themes but no applications: no file manager
         * that "Open folder" would start on the test display. */
        const bool helper_mode = argc > 1 && std::strcmp(argv[1], "--screenshots") == 0;
        if (!helper_mode) {
            for (const char *dir : {"share", "config"}) fs::create_directories(*root / dir);
            std::error_code ec;
            // A system without these icons is no reason to stop, so the error is taken and not
            // looked at.
            fs::create_directory_symlink("/usr/share/icons", *root / "share/icons", ec);
            g_setenv("XDG_DATA_DIRS", (*root / "share").c_str(), TRUE);
            g_setenv("XDG_CONFIG_HOME", (*root / "config").c_str(), TRUE);
            g_setenv("XDG_CONFIG_DIRS", (*root / "config").c_str(), TRUE);
        }
    }

    const bool helper = argc > 1 && (std::strcmp(argv[1], "--print-layout") == 0 ||
                                     std::strcmp(argv[1], "--screenshots") == 0);
    // Listing the tests needs no display, so it is done before one is opened; a build step can
    // then ask for the names on a machine without a screen.
    if (GTEST_FLAG_GET(list_tests) && !helper) return RUN_ALL_TESTS();
    // This form reports a missing display instead of ending the process, which leaves room for a
    // message that says what to do.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "test-window: no X display (set DISPLAY, e.g. run under xvfb-run)\n");
        return 1;
    }
    /* Many window tests share one display, their windows coming and going
     * under the pointer; the toolkit's pointer queries may then name a
     * window another test has just destroyed.  Such an X error is no fault
     * of the window under test: keep it from ending the process. */
    gdk_error_trap_push();
    if (helper && std::strcmp(argv[1], "--print-layout") == 0) {
        // Wrong use of a helper mode gives 2, which keeps it apart from the 1 of a helper that
        // failed.
        if (argc != 3) {
            std::fprintf(stderr, "Usage: %s --print-layout GAME-FOLDER\n", argv[0]);
            return 2;
        }
        return print_layout(argv[2]);
    }
    if (helper) {
        if (argc != 3) {
            std::fprintf(stderr, "Usage: %s --screenshots DIR\n", argv[0]);
            return 2;
        }
        return screenshots(argv[2]);
    }
    // The framework takes over the listener and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new ExitWatch);
    // Normal and quick exits keep separate lists of handlers, so the same function is registered
    // with both. It is registered after the helper modes have returned, and so applies to test
    // runs alone.
    std::atexit(fail_on_exit_in_test);
    std::at_quick_exit(fail_on_exit_in_test);
    return RUN_ALL_TESTS();
}

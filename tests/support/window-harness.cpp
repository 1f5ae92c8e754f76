#include "window-harness.h"

#include "data-folder.h"
#include "png-bridge.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <tuple>

namespace ostevin {

namespace fs = std::filesystem;

/* ------------------------------------------------------------ text */

bool matches(const std::string &text, const std::string &pattern) {
    // The pattern has to cover the whole text; a match of only a part is not enough.
    return std::regex_match(text, std::regex(pattern));
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.ends_with(end);
}

/* ------------------------------------------------------------ widgets */

GtkWidget *w(const char *id) {
    // A missing id is a nonfatal failure, so the test runs on and the null pointer reaches the
    // caller.
    GtkWidget *widget = ui_get_widget(id);
    if (!widget) ADD_FAILURE() << "no widget " << id;
    return widget;
}

bool shown(const char *id) {
    // Reads the widget's own flag: a widget set visible inside a hidden parent still counts as
    // shown. sensitive() likewise leaves the parents out.
    return gtk_widget_get_visible(w(id));
}
bool sensitive(const char *id) {
    return gtk_widget_get_sensitive(w(id));
}
std::string label(const char *id) {
    return gtk_label_get_text(GTK_LABEL(w(id)));
}
bool active(const char *id) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w(id)));
}
std::string bar_text() {
    const char *text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w("progress_build")));
    return text ? text : "";
}
double bar_fraction() {
    return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("progress_build")));
}

void flush() {
    // Handling events can send requests to the X server, which answer with new events. One pass
    // could miss those, hence three rounds, each with a sync and a pause of 2 ms.
    for (int i = 0; i < 3; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        gdk_flush();
        g_usleep(2000);
    }
}

// Runs fn from an idle callback and returns once it has finished. The callback gets the address of
// the parameter, which stays good because gtk_main() does not return before the callback has quit
// it.
void in_main_loop(std::function<void()> fn) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            gtk_main_quit();
            return FALSE;
        },
        &fn);
    gtk_main();
}

void click(const char *id) {
    in_main_loop([id] { gtk_button_clicked(GTK_BUTTON(w(id))); });
}

// True when something else quit the loop in time, false when the limit did.
bool main_loop_until_quit(int limit_ms) {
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
    // A timeout that has fired is already gone, since its callback returned FALSE. One that has
    // not must be removed, because it points to the local timed_out.
    if (!timed_out) g_source_remove(source);
    return !timed_out;
}

/* A chooser answered OK presses its OK button for a moment (a pointer grab
 * of a quarter second); a close request meanwhile would be ignored. */
void settle_grabs() {
    GtkWindowGroup *group = gtk_window_get_group(GTK_WINDOW(w("main_window")));
    // Waits about a second at most, 100 rounds of 10 ms, and handles events meanwhile so that the
    // grab can end.
    for (int i = 0; i < 100 && group->grabs; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
    EXPECT_EQ(group->grabs, nullptr);
}

// Queues the event a window manager sends for the close button. It takes effect only when a main
// loop next runs.
void request_close() {
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    // gdk_event_free() drops a reference to the window, so the event needs one of its own.
    // gdk_event_put() queues a copy, which is why the event can be freed here.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w("main_window"))));
    event->any.send_event = TRUE;
    gdk_event_put(event);
    gdk_event_free(event);
}

namespace {
/* A main-loop source that runs its function once and deletes it. */
gboolean run_once(gpointer data) {
    auto *f = static_cast<std::function<void()> *>(data);
    (*f)();
    delete f;
    return FALSE;
}
}  // namespace

// The function runs after this call has returned, so it moves to the heap and run_once deletes it.
// Whatever it captures by reference must live until then.
void soon(std::function<void()> fn) {
    g_idle_add(run_once, new std::function<void()>(std::move(fn)));
}

void later(int ms, std::function<void()> fn) {
    g_timeout_add(ms, run_once, new std::function<void()>(std::move(fn)));
}

/* ------------------------------------------------------------ dialogs */

std::string dialog_id(GtkWidget *dialog) {
    // A dialog from a builder file goes by its id there, one made in code by its title. Untitled
    // ones and those titled "Error" share the name "error-dialog", which steps can use.
    if (const char *name = gtk_buildable_get_name(GTK_BUILDABLE(dialog))) return name;
    const char *title = gtk_window_get_title(GTK_WINDOW(dialog));
    if (!title || std::strcmp(title, "Error") == 0) return "error-dialog";
    return title;
}

std::string message_text(GtkWidget *dialog, const char *property) {
    gchar *text = nullptr;
    // g_object_get() hands out a copy of the string, which has to be freed here.
    g_object_get(dialog, property, &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// Any visible dialog that is not a file chooser counts as a message and goes before a chooser, as
// a message raised while a chooser is open has to be answered first. Null when no dialog is open.
GtkWidget *top_dialog() {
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

Step choose(const std::string &chooser, const fs::path &folder) {
    return {chooser, folder, GTK_RESPONSE_OK, nullptr};
}
Step cancel(const std::string &chooser) {
    return {chooser, "", GTK_RESPONSE_CANCEL, nullptr};
}
Step answer(const std::string &dialog, int response) {
    return {dialog, "", response, nullptr};
}

Dialogs::Dialogs(std::vector<Step> steps) : steps_(std::move(steps)) {
    /* Two scripts at once would answer each other's dialogs. */
    if (live_) ADD_FAILURE() << "two dialog scripts at once";
    live_ = this;
    // The timer also fires in loops nested inside a click, which is how a dialog gets its answer
    // while the handler waits for it. It holds this pointer, so the destructor has to remove it.
    source_ = g_timeout_add(kTickMs, tick, this);
}

Dialogs::~Dialogs() {
    g_source_remove(source_);
    // After an overlap live_ may already point to the other script, which must stay registered.
    if (live_ == this) live_ = nullptr;
}

namespace {

/* What the watch for unanswered dialogs has seen. */
struct Unanswered {
    guint source = 0;
    GtkWidget *dialog = nullptr;
    int shown_ms = 0;
};
Unanswered unanswered;

/* A dialog as a failure message names it. */
std::string describe_dialog(GtkWidget *dialog) {
    std::string what = dialog_id(dialog);
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
        what +=
            ": " + message_text(dialog, "text") + " / " + message_text(dialog, "secondary-text");
    }
    return what;
}

}  // namespace

void Dialogs::watch_unanswered(bool on) {
    if (unanswered.source) g_source_remove(unanswered.source);
    unanswered = {};
    if (!on) return;
    unanswered.source = g_timeout_add(
        kTickMs,
        +[](gpointer) -> gboolean {
            GtkWidget *dialog = live_ ? nullptr : top_dialog();
            if (dialog != unanswered.dialog) {
                unanswered.dialog = dialog;
                unanswered.shown_ms = 0;
            }
            if (!dialog || (unanswered.shown_ms += kTickMs) < kUnansweredMs) return TRUE;
            const std::string id = dialog_id(dialog);
            const std::string what = describe_dialog(dialog);
            ADD_FAILURE() << "a dialog no test expected stayed up " << kUnansweredMs / 1000
                          << " s: " << what;
            /* Abort ends the process before the output is written out. */
            std::fprintf(stderr, "unanswered dialog: %s\n", what.c_str());
            std::fflush(nullptr);
            unanswered.dialog = nullptr;
            gtk_dialog_response(GTK_DIALOG(dialog), id == "message_io_error" ? GTK_RESPONSE_CLOSE
                                                                             : GTK_RESPONSE_CANCEL);
            return TRUE;
        },
        nullptr);
}

gboolean Dialogs::tick(gpointer data) {
    static_cast<Dialogs *>(data)->step();
    // TRUE keeps the timer going until the destructor removes it.
    return TRUE;
}

void Dialogs::step() {
    GtkWidget *dialog = top_dialog();
    if (!dialog) return;
    const std::string id = dialog_id(dialog);
    if (next_ >= steps_.size() || steps_[next_].dialog != id) {
        seen.push_back("unexpected " + describe_dialog(dialog));
        gtk_dialog_response(GTK_DIALOG(dialog),
                            id == "message_io_error" ? GTK_RESPONSE_CLOSE : GTK_RESPONSE_CANCEL);
        return;
    }
    Step &s = steps_[next_];
    if (shown_for_ms_ < s.wait_ms) {
        shown_for_ms_ += kTickMs;
        return;
    }
    if (GTK_IS_FILE_CHOOSER(dialog) && s.response == GTK_RESPONSE_OK && !chosen(dialog, s)) {
        return;
    }
    if (s.check) s.check(dialog);
    if (GTK_IS_MESSAGE_DIALOG(dialog)) texts.push_back(message_text(dialog, "text"));
    bool accepted = false;
    const gulong handler = g_signal_connect_after(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog *, gint, gpointer flag) { *static_cast<bool *>(flag) = true; }),
        &accepted);
    gtk_dialog_response(GTK_DIALOG(dialog), s.response);
    g_signal_handler_disconnect(dialog, handler);
    /* A chooser may refuse an answer while it is still loading; one
     * that took a folder it has (see folders.cpp) has closed. */
    if (!accepted && gtk_widget_get_visible(dialog)) return;
    seen.push_back(id);
    next_++;
    folder_set_ = false;
    waited_ = 0;
    shown_for_ms_ = 0;
}

// Works over several ticks: the first sets the folder and returns false, later ones compare what
// the chooser reports with the folder wanted.
bool Dialogs::chosen(GtkWidget *dialog, const Step &s) {
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
    if (!folder_set_) {
        const fs::path folder = s.folder;
        // A chooser that creates folders takes a name that may not exist yet, so the path is
        // split: /tmp/x/out becomes the current folder /tmp/x and the name out.
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER) {
            gtk_file_chooser_set_current_folder(chooser, folder.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, folder.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, folder.c_str());
        }
        folder_set_ = true;
        return false;
    }
    // Null while nothing is selected.
    gchar *now = gtk_file_chooser_get_filename(chooser);
    const bool ok = now && s.folder == now;
    g_free(now);
    /* A folder listing still loading may drop the selection: again. */
    if (!ok && waited_ % 25 == 24) folder_set_ = false;
    // waited_ counts failed comparisons. The 25th, with waited_ at 24, makes the next tick set the
    // folder again, and so does every 25th after it. The 251st gives up: it notes where the
    // chooser stood, cancels it and skips the remaining steps, so that the click can return.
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

/* ------------------------------------------------------------ folders */

std::string png_bytes(int width, int height, uint32_t seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i++) {
        pixels[i] = static_cast<uint8_t>((i * 7 + seed * 31 + i / 4 / width * 3) & 0xFF);
    }
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;
    Texture tex = {};
    tex.width = tex.stride = static_cast<int16_t>(width);
    tex.height = static_cast<int16_t>(height);
    tex.pixels = pixels.data();
    uint8_t *data = nullptr;
    uint32_t size = 0;
    if (!create_png(&tex, &data, &size).ok()) {
        ADD_FAILURE() << "create_png failed";
        return {};
    }
    std::string bytes(reinterpret_cast<char *>(data), size);
    std::free(data);
    return bytes;
}

// logo is written as given, so a test can pass bytes that are no valid image.
void make_pcdata(const fs::path &dir, const std::string &logo) {
    for (const char *sub : kDataSubfolders) fs::create_directories(dir / sub);
    write_file(dir / "gfx/title/logo.png", logo);
}

void make_pspdata(const fs::path &dir, std::optional<std::string> version) {
    for (const char *sub : kDataSubfolders) fs::create_directories(dir / sub);
    write_file(dir / "ICON0.PNG", "\x89PNG not really an icon");
    write_file(dir / "data/items.dat", std::string(3000, 'i'));
    write_file(dir / "gfx/a.png", "");
    write_file(dir / "gfx/a.tex", std::string(5000, 't'));
    // No version means no file at all, while an empty string makes an empty file.
    if (version) write_file(dir / "data-version.txt", *version);
}

/* ------------------------------------------------------------ fixture */

void Window::open_window() {
    ASSERT_EQ(ui_init(), 1);
    gtk_widget_show(w("main_window"));
    flush();
    Dialogs::watch_unanswered(true);
}

void Window::close_window() {
    Dialogs::watch_unanswered(false);
    ui_shutdown();
    flush();
}

void Window::reopen_window() {
    close_window();
    open_window();
}

// The script has to exist before the click, because click() returns only when the handler has,
// with its dialogs answered. The result lists what was seen, in order, unexpected dialogs
// included.
Ids Window::pick(const char *button, std::vector<Step> steps) {
    Dialogs dialogs(std::move(steps));
    click(button);
    EXPECT_TRUE(dialogs.done()) << button << ": " << testing::PrintToString(dialogs.seen);
    settle_grabs();
    return dialogs.seen;
}

void Window::pick_ok(const char *button, const char *chooser, const fs::path &folder) {
    // Comparing the whole list also catches any extra dialog, such as an error message.
    EXPECT_EQ(pick(button, {choose(chooser, folder)}), Ids{chooser}) << folder;
}

void Window::choose_reuse_folders(const fs::path &pspin, const fs::path &gameout) {
    click("radio_reuse");
    pick_ok("button_reuse_pspin", "dirchooser_pspin", pspin);
    pick_ok("button_reuse_gameout", "dirchooser_gameout", gameout);
    // The build button is the sign that both folders were taken.
    ASSERT_TRUE(sensitive("button_build_reuse"));
}

void Window::expect_finished_state() {
    EXPECT_EQ(in_build, 0);
    EXPECT_EQ(label("label_build_status"), "Finished!");
    EXPECT_EQ(label("label_build_file"), "(none)");
    for (const char *id : {"label_build_file_title", "label_build_file", "label_build_count_title",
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

void Window::expect_game_folder(const fs::path &gameout) {
    // The length is needed because the literal starts with a NUL, where a plain conversion would
    // stop and give an empty string. A missing file reads as empty and fails the comparison
    // without an exception.
    EXPECT_EQ(read_file(gameout / "EBOOT.PBP").substr(0, 4), std::string("\0PBP", 4));
    EXPECT_EQ(read_file(gameout / "ostevin.dat").substr(0, 4), "PKG\n");
}

namespace {
const char *const kPages[] = {"frame_about", "frame_gendata", "frame_reuse", "frame_build"};
}  // namespace

// Lists every visible page in the order of kPages, so a test can also tell when two are shown at
// once or none.
std::vector<const char *> pages_shown() {
    std::vector<const char *> result;
    for (const char *page : kPages) {
        if (shown(page)) result.push_back(page);
    }
    return result;
}

/* ------------------------------------------------------------ builds */

void make_small_pcdata(const fs::path &dir) {
    // The names include an upper-case extension and one with .png in the middle but not at the
    // end. Each image has its own seed, so no two hold the same bytes.
    for (const char *sub : kDataSubfolders) fs::create_directories(dir / sub);
    write_file(dir / "gfx/title/logo.png", png_bytes(840, 439, 1));
    write_file(dir / "gfx/a.png", png_bytes(16, 16, 2));
    write_file(dir / "gfx/Up/B.PNG", png_bytes(20, 12, 3));
    write_file(dir / "data/items.dat", "items\n");
    write_file(dir / "data/a.png.bak", "not an image");
    write_file(dir / "scripts/main.lua", "-- left out\n");
}

void Watch::record() {
    pumps++;
    // Adds a text only when it differs from the last one: A A B A is kept as A B A. pumps still
    // counts every call.
    auto add = [](std::vector<std::string> &v, const std::string &s) {
        if (v.empty() || v.back() != s) v.push_back(s);
    };
    add(statuses, label("label_build_status"));
    add(files, label("label_build_file"));
    add(counts, label("label_build_count"));
    // Later statuses leave the maximum alone, so it stays the highest fraction reached under this
    // one.
    if (label("label_build_status") == "Generating PSP data files...") {
        max_bar_before_package = std::max(max_bar_before_package, bar_fraction());
    }
}

void choose_generate_folders(const fs::path &pc, const fs::path &pspout, const fs::path &gameout) {
    click("radio_gendata");
    for (const auto &[button, chooser, folder] :
         {std::tuple{"button_gendata_pcdata", "dirchooser_pcdata", pc},
          std::tuple{"button_gendata_pspout", "dirchooser_pspout", pspout},
          std::tuple{"button_gendata_gameout", "dirchooser_gameout", gameout}}) {
        // Made anew in each round, so that the script before has ended; two alive at once fail the
        // test.
        Dialogs dialogs({choose(chooser, folder)});
        click(button);
        EXPECT_EQ(dialogs.seen, Ids{chooser});
    }
    ASSERT_TRUE(sensitive("button_build_gendata"));
}

void run_generate(const fs::path &pc, const fs::path &pspout, const fs::path &gameout,
                  Watch &watch) {
    ASSERT_NO_FATAL_FAILURE(choose_generate_folders(pc, pspout, gameout));

    bool first = true;
    ui_set_pump_hook([&] {
        // At the first pump the build already has a current file, but the labels still show their
        // starting texts.
        if (first) {
            first = false;
            EXPECT_EQ(label("label_build_status"), "Initializing...");
            EXPECT_EQ(bar_text(), "Initializing...");
            EXPECT_EQ(label("label_build_count"), "---");
            EXPECT_FALSE(sensitive("label_build_count"));
            EXPECT_EQ(label("label_build_file"), "---");
            EXPECT_STREQ(current_file, "ICON0.PNG");
        }
        watch.record();
    });
    // A script without steps: any dialog is dismissed and listed, so an unforeseen question fails
    // the check below rather than blocking the build.
    Dialogs unexpected;
    click("button_build_gendata");
    // The hook refers to local variables and must be gone before this function returns.
    ui_set_pump_hook(nullptr);
    EXPECT_EQ(unexpected.seen, Ids{});
}

/* ------------------------------------------------------------ processes */

/* The script's command prints the display's name and waits for its
 * standard input to close: at the end of this object, or of this process
 * however it ends; then the script stops the server. */
PrivateDisplay::PrivateDisplay() {
    const std::string script = std::string(OSTEVIN_SOURCE_DIR) + "/scripts/with-xvfb.sh";
    int to_child[2], from_child[2];
    // Close-on-exec keeps the pipe ends out of programs started later. A stray copy of the write
    // end would keep the script's input open after this object has closed its own.
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so the script keeps them as
        // its standard input and output.
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execl(script.c_str(), script.c_str(), "sh", "-c", "echo \"$DISPLAY\"; read -r _",
              static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the static destructors and buffered output
        // that the child shares with the parent.
        _exit(127);
    }
    close(to_child[0]);
    // With this end left open, the read below would never see end of file if the script died
    // without printing a name.
    close(from_child[1]);
    keep_ = to_child[1];
    std::string name;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') name += c;
    close(from_child[0]);
    // A script that failed leaves an empty or other text, and name_ is then not set.
    if (name.starts_with(":")) name_ = name;
}

PrivateDisplay::~PrivateDisplay() {
    // Closing comes first: it ends the script's read, and waiting before that would block for
    // ever.
    if (keep_ >= 0) close(keep_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

/* ------------------------------------------------------------ settings */

void use_private_user_folders(bool no_applications) {
    // Static, so that the folders outlast this call and are removed when the process ends. GLib
    // remembers the user folders at first use, so the variables have to be set before that.
    static std::optional<TempDir> root;
    root.emplace();
    g_setenv("TMPDIR", root->str().c_str(), TRUE);
    fs::create_directories(*root / "data");
    g_setenv("XDG_DATA_HOME", (*root / "data").c_str(), TRUE);
    fs::create_directories(*root / "state");
    g_setenv("XDG_STATE_HOME", (*root / "state").c_str(), TRUE);
    if (no_applications) {
        for (const char *dir : {"share", "config"}) fs::create_directories(*root / dir);
        std::error_code ec;
        // The system's data folders are hidden from here on, so the icons are linked back in for
        // the themes. A failed link is ignored.
        fs::create_directory_symlink("/usr/share/icons", *root / "share/icons", ec);
        g_setenv("XDG_DATA_DIRS", (*root / "share").c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (*root / "config").c_str(), TRUE);
        g_setenv("XDG_CONFIG_DIRS", (*root / "config").c_str(), TRUE);
    }
}

}  // namespace ostevin

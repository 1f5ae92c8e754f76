/*
 * The builder's window: the program-wide state it shares between its
 * handlers, the user-interface services, and the handlers wired by name from
 * the user-interface description.
 */
#ifndef OSTEVIN_WINDOW_H
#define OSTEVIN_WINDOW_H

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace ostevin {

/* The user-interface description, built into the program. */
extern "C" const char ui_glade[];

/* The loaded description, the build state, the widget lookup and the
 * message dialogs live below the pages (widgets.cpp). */

/* The loaded description; null until start-up has created it. */
extern GtkBuilder *ui;
/* Set while a build runs (from entering the build page to its end). */
extern int in_build;
/* Mirrors the Pause toggle button while a build runs. */
extern int paused;

/* The chosen folders, owned here (g_free); null until accepted. */
extern char *path_pcdata;
extern char *path_pspout;
extern char *path_pspin;
extern char *path_gameout;
/* Forgets the chosen folders and where each chooser was last. */
void ui_forget_choosers();

/* One entry of the handler table. */
struct UiFunc {
    const char *name;
    GCallback func;
};
constexpr int kNumFuncs = 12;
extern const UiFunc kFuncs[kNumFuncs];

/* Builds the window from ui_glade, wires the handlers, installs the window's
 * front end and sets the initial state.  Returns 1 on success; on failure it
 * has shown the error and returns 0. */
int ui_init();
/* Undoes ui_init: destroys the window and its dialogs, forgets the chosen
 * folders and the build state.  Lets one process set the window up again. */
void ui_shutdown();

/* The object with id name, as a widget; null if there is none. */
GtkWidget *ui_get_widget(const char *name);
/* Makes the widget with id name sensitive or not. */
void ui_set_sensitive(const char *name, bool sensitive);
/* Runs the message dialog name, transient for parent; 1 iff answered OK. */
int ui_show_message(const char *name, GtkWidget *parent);
/* The same with detail (plain text, in the file names' encoding) added as a
 * paragraph below the dialog's secondary text for this one question. */
int ui_show_message_detail(const char *name, GtkWidget *parent, const char *detail);

void ui_init_connect_callback(GtkBuilder *builder, GObject *object, const gchar *signal_name,
                              const gchar *handler_name, GObject *connect_object,
                              GConnectFlags flags, gpointer user_data);

/* Handlers wired from the description. */
gboolean uicb_main_window_delete(GtkWidget *widget);
void uicb_radio_toggled(GtkWidget *widget);
void uicb_button_pcdata();
void uicb_button_pspin();
void uicb_button_pspout();
void uicb_button_gameout();
void uicb_button_build_gendata();
void uicb_button_build_reuse();
void uicb_button_pause(GtkWidget *widget);
void uicb_button_abort();
void uicb_toggle_hide_filenames();

/* The build page: entering it, and its finished state. */
void ui_enter_build_page();
void ui_show_finished();

/* The build's clock (build-clock.cpp): the time from entering the build
 * page, less the time spent at questions and paused.  Start resets and runs
 * it, stop keeps the result; holds nest. */
void ui_clock_start();
void ui_clock_stop();
void ui_clock_hold();
void ui_clock_release();
double ui_build_seconds();
/* "42.0 seconds", "12 min 05 s", "1 h 02 min". */
std::string ui_duration_text(double seconds);

/* Opens the game folder in the file manager (gtk_show_uri); where that
 * fails (no file manager is registered), the error dialog says why.  Tests
 * may take the call (the hook returns whether it opened the URI). */
void ui_open_game_folder();
void ui_set_show_uri_hook(std::function<bool(const char *uri)> hook);

/* The copy onto a Memory Stick (stick-window.cpp).  setup wires its
 * buttons and starts watching the mounts, shutdown stops; copy_to_stick
 * copies a game folder onto the mounted stick (or the one chosen) in the
 * copy window and returns when the copy is over; refresh sets the copy
 * buttons' state from the mounts now. */
void ui_stick_setup();
void ui_stick_shutdown();
/* The copy of game_folder; pc_data and psp_data, where given, are the
 * build's folders, which the copy's place on the stick must lie apart
 * from. */
void ui_copy_to_stick(const char *game_folder, const char *pc_data = nullptr,
                      const char *psp_data = nullptr);
void ui_stick_refresh();

/* The build's detail lines (details.cpp).  begin opens this build's log
 * file and empties the Details expander; add shows one line there and
 * writes it to the log; recent is the last lines of the file the build
 * works on (for the Abort/Retry dialog); failure_answered forgets them after
 * that file's question; warned_files counts the files that had lines and no
 * failure; end closes the log. */
void ui_details_begin();
void ui_details_add(const char *text);
std::string ui_details_recent();
void ui_details_failure_answered();
unsigned ui_details_warned_files();
void ui_details_end();
std::string ui_details_log_path();

/* The application icon's name in the icon theme. */
extern const char kIconName[];
/* Sets the application icon as every window's default: the installed one by
 * name, else the copy built in.  False when neither could be set. */
bool ui_set_default_icon();

/* The window's front end: progress bar, status, current-file and count
 * rows, the event pump and the error dialogs.  Installed by ui_init. */
void ui_install_gtk_frontend();
/* Called at the start of every event pump of a build (tests watch and steer
 * a running build through it); empty by default. */
void ui_set_pump_hook(std::function<void()> hook);

}  // namespace ostevin

#endif

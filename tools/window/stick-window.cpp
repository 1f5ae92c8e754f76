/*
 * The copy onto a Memory Stick from the window: the "Copy to Memory Stick"
 * button of the finished page and the About page's "Copy a game folder to
 * the Memory Stick...", sensitive while a stick is mounted (the mount table
 * is watched, and looked at every two seconds for a PSP folder made on a
 * mount), the choice when there are several, and the copy window with its
 * bar, speed and time left, the question as a dialog, and Eject at the end.
 * The copy itself is the core's (stick-copy.h); it runs on the main thread
 * and keeps the window live between its pieces.
 */
#include "window.h"

#include "frontend.h"
#include "number-text.h"
#include "stick-copy.h"
#include "stick-mounts.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ostevin {

namespace {

struct StickWindow {
    std::unique_ptr<MountWatch> watch;
    bool copying = false;
    std::string root; /* the stick of the last copy, for Eject */
} state;

/* Runs what is pending, so that the window is drawn and answers. */
void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void set_label(const char *id, const std::string &text) {
    gtk_label_set_text(GTK_LABEL(ui_get_widget(id)), text.c_str());
}

std::string display_name(const std::string &path) {
    gchar *name = g_filename_display_name(path.c_str());
    std::string text = name;
    g_free(name);
    return text;
}

/* The window's side of a copy: its bar and labels, the question. */
class WindowStickUser final : public StickUser {
  public:
    void progress(const StickProgress &p) override {
        const auto now = std::chrono::steady_clock::now();
        const bool phase_end = p.done >= p.total;
        if (!phase_end && now - last_ < std::chrono::milliseconds(50)) return;
        last_ = now;
        const double fraction =
            p.total ? static_cast<double>(p.done) / static_cast<double>(p.total) : 1.0;
        char text[160];
        std::snprintf(text, sizeof(text), "%d%%  %s  %s of %s",
                      static_cast<int>(std::floor(fraction * 100)), stick_phase_text(p.phase),
                      format_byte_size(p.done).c_str(), format_byte_size(p.total).c_str());
        GtkProgressBar *bar = GTK_PROGRESS_BAR(ui_get_widget("progress_stick"));
        gtk_progress_bar_set_fraction(bar, std::min(1.0, fraction));
        gtk_progress_bar_set_text(bar, text);
        std::string rate;
        if (p.seconds > 0.2 && p.done > 0) {
            const double speed = static_cast<double>(p.done) / p.seconds;
            rate = format_byte_size(static_cast<uint64_t>(speed)) + "/s";
            if (p.done < p.total)
                rate += ", " + ui_duration_text(static_cast<double>(p.total - p.done) / speed) +
                        " left";
        }
        set_label("label_stick_rate", rate);
        pump();
    }

    void note(const std::string &line) override {
        notes_ += (notes_.empty() ? "" : "\n") + line;
        set_label("label_stick_notes", notes_);
        gtk_widget_show(ui_get_widget("label_stick_notes"));
        pump();
    }

    bool replace_in_place(const std::string &question) override {
        GtkWidget *dialog = gtk_message_dialog_new(
            GTK_WINDOW(ui_get_widget("window_stick")), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
            GTK_BUTTONS_NONE, "The Memory Stick cannot hold both copies.");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 question.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), GTK_STOCK_CANCEL, GTK_RESPONSE_NO,
                               "Remove the earlier copy", GTK_RESPONSE_YES, nullptr);
        gtk_window_set_title(GTK_WINDOW(dialog), "Remove the earlier copy?");
        const bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
        gtk_widget_destroy(dialog);
        return yes;
    }

  private:
    std::string notes_;
    std::chrono::steady_clock::time_point last_{};
};

/* The sticks a copy may go to: those with a PSP folder, else the fresh
 * ones (which the choice then says). */
std::vector<StickMount> offered_sticks() {
    std::vector<StickMount> sure, fresh;
    for (const StickMount &s : find_sticks()) (s.has_psp_folder ? sure : fresh).push_back(s);
    return sure.empty() ? fresh : sure;
}

void refresh_buttons() {
    const bool any = !state.copying && !offered_sticks().empty();
    for (const char *id : {"button_build_copy_stick", "button_about_copy_stick"}) {
        GtkWidget *button = ui_get_widget(id);
        if (!button) continue;
        gtk_widget_set_sensitive(button, any);
        gtk_widget_set_tooltip_text(
            button, any ? nullptr
                        : "No Memory Stick is mounted. Connect the PSP with its USB cable and "
                          "choose USB Connection in its Settings menu, or put the stick into a "
                          "card reader.");
    }
}

/* The stick to copy onto: the one mounted, or the one chosen in a dialog.
 * False when there is none or the choice was cancelled. */
bool choose_stick(StickMount &stick) {
    const std::vector<StickMount> sticks = offered_sticks();
    if (sticks.empty()) {
        ui_show_error(
            "No Memory Stick is mounted. Connect the PSP with its USB cable and choose "
            "USB Connection in its Settings menu, or put the stick into a card reader.");
        return false;
    }
    if (sticks.size() == 1 && sticks[0].has_psp_folder) {
        stick = sticks[0];
        return true;
    }
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(ui_get_widget("main_window")), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_OK_CANCEL, "%s",
        sticks[0].has_psp_folder ? "Several Memory Sticks are mounted."
                                 : "Copy onto a volume without a PSP folder?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        sticks[0].has_psp_folder
            ? "Choose the one to copy the game to:"
            : "No mounted volume holds a PSP folder, but these removable FAT volumes may be "
              "fresh Memory Sticks. PSP/GAME will be made on the one you choose.");
    gtk_window_set_title(GTK_WINDOW(dialog), "Choose the Memory Stick");
    GtkWidget *combo = gtk_combo_box_text_new();
    for (const StickMount &s : sticks) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo),
                                       display_name(stick_description(s)).c_str());
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    gtk_widget_set_name(combo, "combo_stick");
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), combo, FALSE, FALSE,
                     6);
    gtk_widget_show(combo);
    const bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    const int chosen = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
    gtk_widget_destroy(dialog);
    if (!ok || chosen < 0) return false;
    stick = sticks[static_cast<size_t>(chosen)];
    return true;
}

void open_copy_window(const std::string &destination) {
    set_label("label_stick_title", "Copying the game to the Memory Stick...");
    set_label("label_stick_destination", display_name(destination));
    GtkProgressBar *bar = GTK_PROGRESS_BAR(ui_get_widget("progress_stick"));
    gtk_progress_bar_set_fraction(bar, 0);
    gtk_progress_bar_set_text(bar, "");
    set_label("label_stick_rate", "");
    set_label("label_stick_notes", "");
    gtk_widget_hide(ui_get_widget("label_stick_notes"));
    gtk_widget_hide(ui_get_widget("label_stick_done"));
    gtk_widget_hide(ui_get_widget("button_stick_eject"));
    gtk_widget_set_sensitive(ui_get_widget("button_stick_close"), false);
    gtk_widget_show(ui_get_widget("window_stick"));
    pump();
}

void show_end(const std::string &title, const std::string &text, bool eject) {
    set_label("label_stick_title", title);
    set_label("label_stick_done", text);
    gtk_widget_show(ui_get_widget("label_stick_done"));
    if (eject) {
        gtk_widget_set_sensitive(ui_get_widget("button_stick_eject"), true);
        gtk_widget_show(ui_get_widget("button_stick_eject"));
    }
    gtk_widget_set_sensitive(ui_get_widget("button_stick_close"), true);
}

void on_eject() {
    std::string message;
    const StickResult r = eject_stick(state.root, message);
    gtk_widget_set_sensitive(ui_get_widget("button_stick_eject"), false);
    set_label("label_stick_done", r.ok() ? message + " You can unplug the PSP now." : message);
    refresh_buttons();
}

void on_close() {
    if (!state.copying) gtk_widget_hide(ui_get_widget("window_stick"));
}

void on_mounts_changed() {
    if (!state.copying) refresh_buttons();
}

/* The About page's way in: a game folder chosen first. */
void on_about_copy() {
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Choose the game folder to copy to the Memory Stick:",
        GTK_WINDOW(ui_get_widget("main_window")), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, GTK_STOCK_OK, GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_OK);
    gchar *folder = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_OK)
        folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    gtk_widget_destroy(chooser);
    if (folder) ui_copy_to_stick(folder);
    g_free(folder);
}

/* The finished page's way in: the game folder of the build, kept apart
 * from the build's data folders. */
void copy_the_build() {
    const bool generated =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ui_get_widget("radio_gendata")));
    if (generated) {
        ui_copy_to_stick(path_gameout, path_pcdata, path_pspout);
    } else {
        ui_copy_to_stick(path_gameout, nullptr, path_pspin);
    }
}

}  // namespace

void ui_copy_to_stick(const char *game_folder, const char *pc_data, const char *psp_data) {
    if (state.copying || !game_folder) return;
    StickMount stick;
    if (!choose_stick(stick)) return;
    StickCopyRequest request;
    request.game_folder = game_folder;
    if (pc_data) request.pc_data = pc_data;
    if (psp_data) request.psp_data = psp_data;
    request.stick_root = stick.root;
    state.root = stick.root;
    state.copying = true;
    refresh_buttons();
    open_copy_window(stick.root + "/PSP/GAME/" + stick_game_name(request));
    WindowStickUser user;
    StickCopyReport report;
    const StickResult result = copy_to_stick(request, user, report);
    state.copying = false;
    if (!result.ok()) {
        show_end("The copy did not go through.", result.message, false);
        ui_show_error("%s", result.message.c_str());
    } else {
        if (!report.destination.empty())
            set_label("label_stick_destination", display_name(report.destination));
        const std::string what =
            report.unchanged
                ? "The copy on the stick was already the same: nothing was written. "
                : "Written " + format_byte_size(report.bytes_written) + " (" +
                      format_count(report.files_written) + " of " +
                      format_count(report.files.size()) + " files), read back and checked. ";
        show_end("Copied. You can unplug the PSP now.", what + "You can unplug the PSP now.", true);
    }
    refresh_buttons();
}

void ui_stick_setup() {
    g_signal_connect(ui_get_widget("button_build_copy_stick"), "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { copy_the_build(); }), nullptr);
    g_signal_connect(ui_get_widget("button_about_copy_stick"), "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { on_about_copy(); }), nullptr);
    g_signal_connect(ui_get_widget("button_stick_eject"), "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { on_eject(); }), nullptr);
    g_signal_connect(ui_get_widget("button_stick_close"), "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { on_close(); }), nullptr);
    /* The copy window closes only when the copy is over; the main window
     * stays while a copy runs. */
    g_signal_connect(ui_get_widget("window_stick"), "delete-event",
                     G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer) -> gboolean {
                         on_close();
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(
        ui_get_widget("main_window"), "delete-event",
        G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer) -> gboolean { return state.copying; }),
        nullptr);
    state.watch = std::make_unique<MountWatch>(on_mounts_changed);
    refresh_buttons();
}

void ui_stick_shutdown() {
    state.watch.reset();
    state.copying = false;
    state.root.clear();
}

void ui_stick_refresh() {
    refresh_buttons();
}

}  // namespace ostevin

/*
 * The build page: entering it, the two start buttons, and the finished
 * state.  The builds themselves are in the core (build-runs.h).
 */
#include "window.h"

#include "build-runs.h"
#include "build-summary.h"
#include "conversion-cache.h"
#include "engine-expander.h"
#include "folder-checks.h"
#include "frontend.h"
#include "output-folders.h"

#include <cstdio>

namespace ostevin {

namespace {

std::function<bool(const char *)> show_uri_hook;

/* A build that did not succeed: a refusal is shown in the error dialog
 * (the user's Abort was answered in its own), and the process ends with
 * status 1, the build's temporary files and locks already gone. */
[[noreturn]] void end_failed_build(const Result &result) {
    if (result.kind() == Result::Kind::refused) {
        ui_show_error("%s", result.message().c_str());
    } else if (result.kind() == Result::Kind::failed) {
        ui_show_error("%s", result.line().c_str());
    }
    ui_end_process(1);
}

void show_game_folder() {
    gchar *display = g_filename_display_name(path_gameout ? path_gameout : "");
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_build_gamefolder")), display);
    g_free(display);
    const std::string time = "Time taken: " + ui_duration_text(ui_build_seconds());
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_build_time")), time.c_str());
    GtkWidget *warnings = ui_get_widget("label_build_warnings");
    if (const unsigned n = ui_details_warned_files()) {
        char text[160];
        std::snprintf(text, sizeof(text), "%u %s converted with warnings (see Details below).", n,
                      n == 1 ? "file was" : "files were");
        gtk_label_set_text(GTK_LABEL(warnings), text);
        gtk_widget_show(warnings);
    } else {
        gtk_widget_hide(warnings);
    }
    gtk_widget_show(ui_get_widget("vbox_build_finished"));
    ui_stick_refresh();
}

/* Why the chosen folders cannot be built with: its message dialog, or an
 * error. */
void show_refusal(const StartRefusal &refusal) {
    if (refusal.text) {
        ui_show_error("%s", refusal.text);
    } else {
        ui_show_message(folder_message_text(refusal.message).id, ui_get_widget("main_window"));
    }
}

/* A folder that another build has taken since it was chosen (itself, or
 * one inside or around it) is refused here, on the menu: on the build page
 * the build would find it and end.  itself: as for folder_used_by_another_build(). */
bool taken_by_another_build(const char *folder, bool writing, bool itself = true) {
    const std::string busy = folder_used_by_another_build(folder, writing, itself);
    if (busy.empty()) return false;
    ui_show_error("%s", folder_busy_text(busy.c_str()).c_str());
    return true;
}

const char *const kBuildRows[] = {"label_build_file_title", "label_build_file",
                                  "label_build_count_title", "label_build_count"};

}  // namespace

void ui_enter_build_page() {
    for (const char *id : {"label_menu_title", "radio_gendata", "label_gendata", "radio_reuse",
                           "label_reuse", "radio_about"}) {
        ui_set_sensitive(id, false);
    }
    for (const char *id : {"frame_gendata", "frame_reuse", "frame_about"}) {
        gtk_widget_hide(ui_get_widget(id));
    }
    gtk_widget_show(ui_get_widget("frame_build"));
    for (const char *id : kBuildRows) ui_set_sensitive(id, false);
    ui_details_begin();
    ui_clock_start();
    in_build = 1;
}

void ui_show_finished() {
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_build_status")), "Finished!");
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_build_file")), "(none)");
    for (const char *id : kBuildRows) ui_set_sensitive(id, false);
    GtkProgressBar *bar = GTK_PROGRESS_BAR(ui_get_widget("progress_build"));
    gtk_progress_bar_set_fraction(bar, 1.0);
    gtk_progress_bar_set_text(bar, "Finished!");
    ui_set_sensitive("check_hide_filenames", false);
    ui_set_sensitive("label_hide_filenames", false);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ui_get_widget("button_build_pause")), false);
    ui_set_sensitive("button_build_pause", false);
    gtk_widget_hide(ui_get_widget("button_build_abort"));
    gtk_widget_show(ui_get_widget("button_build_quit"));
    /* Below the finished texts: where the game is and what to do with it. */
    ui_clock_stop();
    ui_details_end();
    show_game_folder();
}

void ui_set_show_uri_hook(std::function<bool(const char *uri)> hook) {
    show_uri_hook = std::move(hook);
}

void ui_open_game_folder() {
    if (!path_gameout) return;
    GError *error = nullptr;
    gchar *uri = g_filename_to_uri(path_gameout, nullptr, &error);
    if (uri && show_uri_hook) {
        show_uri_hook(uri);
    } else if (uri) {
        gtk_show_uri(gtk_widget_get_screen(ui_get_widget("main_window")), uri,
                     gtk_get_current_event_time(), &error);
    }
    if (error) {
        /* Where no file manager is registered this fails: the user hears
         * why, and the path above the button is there to copy instead. */
        gchar *display = g_filename_display_name(path_gameout);
        ui_show_error("Unable to open the folder %s: %s", display, error->message);
        g_free(display);
        g_error_free(error);
    }
    g_free(uri);
}

void uicb_button_build_reuse() {
    if (!path_pspin || !path_gameout) {
        DMSG("WARNING: reuse build started without its folders\n");
        return;
    }
    if (const StartRefusal refusal = reuse_start_refusal(path_pspin, path_gameout)) {
        show_refusal(refusal);
        return;
    }
    if (taken_by_another_build(path_pspin, false) || taken_by_another_build(path_gameout, true)) {
        return;
    }
    ui_enter_build_page();
    if (const BuildReport built = reuse_build(
            {.pspin = path_pspin, .gameout = path_gameout, .engine = &ui_engine_files()});
        !built.result.ok()) {
        end_failed_build(built.result);
    }
    in_build = 0;
    ui_show_finished();
}

void uicb_button_build_gendata() {
    if (!path_pcdata || !path_pspout || !path_gameout) {
        DMSG("WARNING: generate build started without its folders\n");
        return;
    }
    if (const StartRefusal refusal =
            generate_start_refusal(path_pcdata, path_pspout, path_gameout)) {
        show_refusal(refusal);
        return;
    }
    if (taken_by_another_build(path_pspout, true) || taken_by_another_build(path_gameout, true) ||
        taken_by_another_build(path_pcdata, false, false)) {
        return;
    }
    ui_enter_build_page();
    ConversionCache cache(default_cache_dir());
    const BuildReport stats = generate_build({.pcdata = path_pcdata,
                                              .pspout = path_pspout,
                                              .gameout = path_gameout,
                                              .cache = &cache,
                                              .engine = &ui_engine_files()});
    if (!stats.result.ok()) end_failed_build(stats.result);
    in_build = 0;
    ui_show_finished();
    /* What was converted, and how much of it came from the cache. */
    GtkWidget *converted = ui_get_widget("label_build_converted");
    gtk_label_set_text(GTK_LABEL(converted), (build_summary(stats, true) + ".").c_str());
    gtk_widget_show(converted);
}

}  // namespace ostevin

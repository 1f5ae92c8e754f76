/*
 * The build page: entering it, the two start buttons, and the finished
 * state.  The builds themselves are in the core (build-runs.h).
 */
#include "window.h"

#include "build-runs.h"
#include "folder-checks.h"
#include "frontend.h"

namespace {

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
}

void uicb_button_build_reuse() {
    if (!path_pspin || !path_gameout) {
        DMSG("WARNING: reuse build started without its folders\n");
        return;
    }
    if (const char *why = reuse_folders_refusal(path_pspin, path_gameout)) {
        ui_show_error("%s", why);
        return;
    }
    ui_enter_build_page();
    reuse_build(path_pspin, path_gameout);
    in_build = 0;
    ui_show_finished();
}

void uicb_button_build_gendata() {
    if (!path_pcdata || !path_pspout || !path_gameout) {
        DMSG("WARNING: generate build started without its folders\n");
        return;
    }
    if (same_data_folders(path_pcdata, path_pspout)) {
        ui_show_message("message_need_separate_dirs", ui_get_widget("main_window"));
        return;
    }
    if (const char *why = generate_folders_refusal(path_pcdata, path_pspout, path_gameout)) {
        ui_show_error("%s", why);
        return;
    }
    ui_enter_build_page();
    generate_build(path_pcdata, path_pspout, path_gameout);
    in_build = 0;
    ui_show_finished();
}

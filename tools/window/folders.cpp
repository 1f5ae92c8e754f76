/*
 * The four folder buttons: each runs its chooser, checks the chosen folder,
 * asks before anything could be overwritten, and stores the accepted path.
 */
#include "window.h"

#include "folder-checks.h"
#include "frontend.h"
#include "output-folders.h"

#include <cerrno>
#include <map>
#include <string>

namespace ostevin {

char *path_pcdata = nullptr;
char *path_pspout = nullptr;
char *path_pspin = nullptr;
char *path_gameout = nullptr;

namespace {

struct FolderButton {
    const char *chooser;
    char **path;
    FolderRole role;
    const char *labels[2]; /* the label(s) showing the path; the second may be null */
    bool feeds_gendata;
    bool feeds_reuse;
};

const FolderButton kPcdata = {"dirchooser_pcdata",
                              &path_pcdata,
                              FolderRole::pc_data,
                              {"label_gendata_pcdata", nullptr},
                              true,
                              false};
const FolderButton kPspout = {"dirchooser_pspout",
                              &path_pspout,
                              FolderRole::psp_out,
                              {"label_gendata_pspout", nullptr},
                              true,
                              false};
const FolderButton kPspin = {"dirchooser_pspin",
                             &path_pspin,
                             FolderRole::psp_in,
                             {"label_reuse_pspin", nullptr},
                             false,
                             true};
const FolderButton kGameout = {"dirchooser_gameout",
                               &path_gameout,
                               FolderRole::game_out,
                               {"label_gendata_gameout", "label_reuse_gameout"},
                               true,
                               true};

void update_start_buttons(bool gendata, bool reuse) {
    if (gendata) {
        ui_set_sensitive("button_build_gendata", path_pcdata && path_pspout && path_gameout);
    }
    if (reuse) {
        ui_set_sensitive("button_build_reuse", path_pspin && path_gameout);
    }
}

/* The folder of another build that its build cannot share the folder
 * with (itself, or one inside or around it), empty when none: the PC data
 * folder is only read, and no build locks it. */
std::string held_by_another_build(FolderRole role, const char *path) {
    switch (role) {
        case FolderRole::pc_data:
            return folder_used_by_another_build(path, false, false);
        case FolderRole::psp_in:
            return folder_used_by_another_build(path, false);
        case FolderRole::psp_out:
        case FolderRole::game_out:
            return folder_used_by_another_build(path, true);
    }
    return "";
}

/* The chooser's answer: true when the folder passed its check (and every
 * question about it was answered with OK). */
bool acceptable(const FolderButton &button, GtkWidget *chooser, const char *path) {
    const FolderChoice decision = judge_folder(button.role, path);
    /* A folder another build holds is refused before any question about
     * it, as the command line refuses it before its build writes. */
    if (decision.kind != FolderVerdict::refuse) {
        if (const std::string busy = held_by_another_build(button.role, path); !busy.empty()) {
            ui_show_error("%s", folder_busy_text(busy.c_str()).c_str());
            return false;
        }
    }
    switch (decision.kind) {
        case FolderVerdict::accept:
            return true;
        case FolderVerdict::refuse:
            if (decision.error) {
                ui_show_error("%s", decision.error);
                return false;
            }
            /* The refusal says what is wrong with this folder. */
            ui_show_message_detail(folder_message_text(decision.message).id, chooser,
                                   decision.problem.text.c_str());
            return false;
        case FolderVerdict::ask:
            return ui_show_message(folder_message_text(decision.message).id, chooser) != 0;
    }
    return false;
}

/* The folder each chooser last took an OK for, accepted or not. */
std::map<std::string, std::string> last_chosen;

/* Where a chooser opens: at its accepted folder, else at the last folder
 * chosen in it, else in the home folder; never on an empty list of recent
 * files. */
void open_at(const FolderButton &button, GtkFileChooser *chooser) {
    std::string folder;
    if (*button.path) {
        folder = *button.path;
    } else if (auto it = last_chosen.find(button.chooser); it != last_chosen.end()) {
        folder = it->second;
    }
    if (folder.empty()) {
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        return;
    }
    gchar *parent = g_path_get_dirname(folder.c_str());
    gchar *name = g_path_get_basename(folder.c_str());
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER) {
        /* The name stands in the location field, ready to be taken again. */
        gtk_file_chooser_set_current_folder(chooser, parent);
        gtk_file_chooser_set_current_name(chooser, name);
    } else if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_filename(chooser, folder.c_str());
    } else {
        gtk_file_chooser_set_current_folder(
            chooser, g_file_test(parent, G_FILE_TEST_IS_DIR) ? parent : g_get_home_dir());
    }
    g_free(name);
    g_free(parent);
}

/* A create chooser answered OK: the toolkit would make a new folder in the
 * background and answer later, but with the name of a folder that is there
 * already it either goes into the folder (when it has listed the parent) or
 * tries to create it and shows "The folder could not be created" (when it
 * has not yet), and in neither case answers.  Take the folder here instead
 * (an emission hook runs before the toolkit's own handler), making it when
 * it is new, and end the chooser's run. */
struct TakenFolder {
    GtkWidget *chooser = nullptr;
    gchar *path = nullptr;
    /* A new folder that could not be made, and why: said once the
     * chooser's run has ended, and then the chooser runs again. */
    gchar *failed = nullptr;
    int error = 0;
};
TakenFolder taken;

gboolean take_existing_folder(GSignalInvocationHint *, guint n_values, const GValue *values,
                              gpointer) {
    if (n_values < 2 || !taken.chooser) return TRUE;
    if (g_value_get_object(&values[0]) != taken.chooser) return TRUE;
    if (g_value_get_int(&values[1]) != GTK_RESPONSE_OK) return TRUE;
    GtkFileChooser *chooser = GTK_FILE_CHOOSER(taken.chooser);
    if (gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER) return TRUE;
    /* The name typed or picked, else the folder shown. */
    gchar *path = gtk_file_chooser_get_filename(chooser);
    if (!path) path = gtk_file_chooser_get_current_folder(chooser);
    if (!path) return TRUE;
    /* A new folder is made here too: the toolkit makes it in the background,
     * and a second OK meanwhile makes it try again and fail.  One that
     * cannot be made is not left to the toolkit, which then answers
     * nothing (or takes it all the same). */
    if (!g_file_test(path, G_FILE_TEST_EXISTS) && g_mkdir_with_parents(path, 0777) != 0) {
        taken.error = errno;
        g_free(taken.failed);
        taken.failed = path;
    } else if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
        g_free(path);
        return TRUE; /* a file: the toolkit says so */
    } else {
        g_free(taken.path);
        taken.path = path;
    }
    /* The toolkit's handling, which runs next, then finds no name to
     * create and does nothing; hiding ends gtk_dialog_run (with
     * GTK_RESPONSE_NONE).  The chooser opens in the folder next time. */
    gtk_file_chooser_set_current_name(chooser, "");
    if (taken.path) gtk_file_chooser_set_current_folder(chooser, taken.path);
    gtk_widget_hide(taken.chooser);
    return TRUE;
}

/* Says why the new folder could not be made; the chooser then offers its
 * name again, for another choice. */
void refuse_failed_folder(GtkWidget *chooser) {
    gchar *display = g_filename_display_name(taken.failed);
    ui_show_error("Unable to create the folder %s: %s", display, g_strerror(taken.error));
    g_free(display);
    gchar *name = g_path_get_basename(taken.failed);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
    g_free(name);
    g_free(taken.failed);
    taken.failed = nullptr;
}

/* Runs the chooser; OK or not, and the folder chosen (ours to free; null
 * when none was). */
bool run_chooser(GtkWidget *chooser, gchar **path) {
    static const gulong hook = g_signal_add_emission_hook(
        g_signal_lookup("response", GTK_TYPE_DIALOG), 0, take_existing_folder, nullptr, nullptr);
    (void)hook;
    taken.chooser = chooser;
    const gint response = gtk_dialog_run(GTK_DIALOG(chooser));
    taken.chooser = nullptr;
    if (taken.failed) {
        refuse_failed_folder(chooser);
        *path = nullptr;
        return true;
    }
    *path = taken.path;
    taken.path = nullptr;
    if (*path) return true;
    if (response != GTK_RESPONSE_OK) return false;
    *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    return true;
}

void choose_folder(const FolderButton &button) {
    GtkWidget *chooser = ui_get_widget(button.chooser);
    open_at(button, GTK_FILE_CHOOSER(chooser));

    for (;;) {
        /* A heap copy that becomes ours. */
        gchar *path = nullptr;
        if (!run_chooser(chooser, &path)) {
            gtk_widget_hide(chooser);
            return;
        }
        if (!path) continue; /* nothing chosen: choose again */
        last_chosen[button.chooser] = path;
        if (!acceptable(button, chooser, path)) {
            g_free(path);
            continue;
        }

        g_free(*button.path);
        *button.path = path;
        /* The path is shown as plain text, never as markup. */
        gchar *display = g_filename_display_name(path);
        for (const char *id : button.labels) {
            if (!id) continue;
            GtkLabel *label = GTK_LABEL(ui_get_widget(id));
            gtk_label_set_use_markup(label, FALSE);
            gtk_label_set_text(label, display);
        }
        g_free(display);
        update_start_buttons(button.feeds_gendata, button.feeds_reuse);
        gtk_widget_hide(chooser);
        return;
    }
}

}  // namespace

void ui_forget_choosers() {
    for (char **path : {&path_pcdata, &path_pspout, &path_pspin, &path_gameout}) {
        g_free(*path);
        *path = nullptr;
    }
    last_chosen.clear();
}

void uicb_button_pcdata() {
    choose_folder(kPcdata);
}
void uicb_button_pspout() {
    choose_folder(kPspout);
}
void uicb_button_pspin() {
    choose_folder(kPspin);
}
void uicb_button_gameout() {
    choose_folder(kGameout);
}

}  // namespace ostevin

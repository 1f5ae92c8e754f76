/*
 * The window as the build's front end: the build page's rows and progress
 * bar, the event pump, the Abort/Retry dialog and the error dialog.
 */
#include "window.h"
#include "quoting.h"

#include "frontend.h"
#include "temp-files.h"

#include <cstdio>
#include <string>

namespace ostevin {

namespace {

/* Text for a label: file names and messages may carry bytes that are not
 * UTF-8, which a label cannot show. */
std::string valid_utf8(const char *text) {
    if (!text) return {};
    if (g_utf8_validate(text, -1, nullptr)) return text;
    gchar *valid = g_utf8_make_valid(text, -1);
    std::string result = valid;
    g_free(valid);
    return result;
}

void set_label(const char *id, const char *text) {
    gtk_label_set_text(GTK_LABEL(ui_get_widget(id)), text);
}

std::function<void()> pump_hook;

class GtkFrontend final : public Frontend {
  public:
    void set_progress(double fraction, const char *text) override {
        GtkProgressBar *bar = GTK_PROGRESS_BAR(ui_get_widget("progress_build"));
        gtk_progress_bar_set_fraction(bar, fraction);
        gtk_progress_bar_set_text(bar, text);
    }

    void pump_events() override {
        if (pump_hook) pump_hook();
        while (gtk_events_pending()) {
            /* The main loop was told to quit (Abort, Quit, the window
             * closed): end the build where it stands, its temporary
             * files and locks removed first. */
            if (gtk_main_iteration_do(FALSE)) {
                remove_temp_files_and_hold();
                ui_end_process(0);
            }
        }
    }

    void set_status(const char *text) override {
        set_label("label_build_status", valid_utf8(text).c_str());
    }

    void show_current_file(const char *path) override {
        if (!in_build) return;
        const bool hide =
            gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ui_get_widget("check_hide_filenames")));
        if (hide) {
            set_label("label_build_file", "---");
        } else if (path) {
            set_label("label_build_file", quote_name(path).c_str());
        } else {
            set_label("label_build_file", "(none)");
        }
        ui_set_sensitive("label_build_file_title", !hide);
        ui_set_sensitive("label_build_file", !hide);
    }

    void set_file_count(const char *text, bool sensitive) override {
        if (text) set_label("label_build_count", text);
        ui_set_sensitive("label_build_count_title", sensitive);
        ui_set_sensitive("label_build_count", sensitive);
    }

    bool ask_retry(const char *line) override {
        GtkWidget *dialog = ui_get_widget("message_io_error");
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(ui_get_widget("main_window")));
        gchar *saved = nullptr;
        g_object_get(dialog, "secondary-text", &saved, nullptr);
        const std::string default_text = saved ? saved : "";
        g_free(saved);

        std::string text = valid_utf8(line) + "\n" + default_text;
        /* Below the specified texts, what the converter said about the
         * file: that is what tells a person what to mend. */
        if (const std::string detail = ui_details_recent(); !detail.empty()) {
            text += "\n\n" + valid_utf8(detail.c_str());
        }
        g_object_set(dialog, "secondary-text", text.c_str(), nullptr);
        ui_clock_hold();
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        ui_clock_release();
        gtk_widget_hide(dialog);
        g_object_set(dialog, "secondary-text", default_text.c_str(), nullptr);
        /* Abort: the build ends, and with it the process. */
        if (response == GTK_RESPONSE_CLOSE) return false;
        ui_details_failure_answered();
        return true;
    }

    void show_diagnostic(const char *text) override {
        /* Standard error keeps getting every line. */
        std::fputs(text, stderr);
        if (in_build) ui_details_add(text);
    }

    void show_error(const char *message) override {
        GtkWindow *parent = nullptr;
        if (ui) {
            if (GObject *main_window = gtk_builder_get_object(ui, "main_window")) {
                parent = GTK_WINDOW(main_window);
            }
        }
        /* The message is plain text: neither a format nor markup. */
        GtkWidget *dialog =
            gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                   GTK_BUTTONS_OK, "%s", valid_utf8(message).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Error");
        ui_clock_hold();
        gtk_dialog_run(GTK_DIALOG(dialog));
        ui_clock_release();
        gtk_widget_destroy(dialog);
    }
};

GtkFrontend gtk_frontend;

}  // namespace

void ui_install_gtk_frontend() {
    ui_set_frontend(&gtk_frontend);
}

void ui_set_pump_hook(std::function<void()> hook) {
    pump_hook = std::move(hook);
}

}  // namespace ostevin

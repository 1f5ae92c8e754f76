/*
 * What every part of the window shares, below the pages: the loaded
 * description, the build state, the widget lookup and the message dialogs.
 */
#include "window.h"

#include "frontend.h"

#include <string>

namespace ostevin {

GtkBuilder *ui = nullptr;
int in_build = 0;
int paused = 0;

// The builder keeps ownership of the result, so callers must not unref it.
GtkWidget *ui_get_widget(const char *name) {
    PRECONDITION(ui != NULL);
    PRECONDITION(name != NULL);
    GObject *object = gtk_builder_get_object(ui, name);
    return object ? GTK_WIDGET(object) : nullptr;
}

void ui_set_sensitive(const char *name, bool sensitive) {
    gtk_widget_set_sensitive(ui_get_widget(name), sensitive ? TRUE : FALSE);
}

// The clock is held while the dialog waits, so the time taken to answer does not count as build
// time. Closing the dialog instead of answering gives a response other than OK and so returns 0.
int ui_show_message(const char *name, GtkWidget *parent) {
    GtkWidget *dialog = ui_get_widget(name);
    PRECONDITION(dialog != NULL);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent ? GTK_WINDOW(parent) : nullptr);
    ui_clock_hold();
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    ui_clock_release();
    // Hidden, not destroyed: the builder's one dialog is run again for the next question.
    gtk_widget_hide(dialog);
    return response == GTK_RESPONSE_OK;
}

int ui_show_message_detail(const char *name, GtkWidget *parent, const char *detail) {
    if (!detail || !*detail) return ui_show_message(name, parent);
    GtkWidget *dialog = ui_get_widget(name);
    PRECONDITION(dialog != NULL);
    gchar *saved = nullptr;
    gboolean markup = FALSE;
    g_object_get(dialog, "secondary-text", &saved, "secondary-use-markup", &markup, nullptr);
    const std::string default_text = saved ? saved : "";
    g_free(saved);
    /* The detail names files: shown literally, also in a markup text. */
    gchar *display = g_utf8_make_valid(detail, -1);
    // In a markup text an ampersand or angle bracket in a file name would otherwise be parsed as
    // markup.
    gchar *shown = markup ? g_markup_escape_text(display, -1) : g_strdup(display);
    const std::string text = default_text + "\n\n" + shown;
    g_free(shown);
    g_free(display);
    g_object_set(dialog, "secondary-text", text.c_str(), nullptr);
    const int ok = ui_show_message(name, parent);
    // The dialog is reused, so without this the next question would still show this detail, and a
    // further detail would be appended after it.
    g_object_set(dialog, "secondary-text", default_text.c_str(), nullptr);
    return ok;
}

}  // namespace ostevin

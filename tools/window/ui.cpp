/*
 * Start-up of the window, the handler table, page switching, and the
 * Pause, Abort and close handlers.
 */
#include "window.h"

#include "engine-expander.h"
#include "frontend.h"
#include "version.h"

#include <cstring>
#include <string>
#include <vector>

namespace ostevin {

/* Every handler the description may name, searched first to last. */
const UiFunc kFuncs[kNumFuncs] = {
    {"gtk_main_quit", G_CALLBACK(gtk_main_quit)},
    {"uicb_main_window_delete", G_CALLBACK(uicb_main_window_delete)},
    {"uicb_radio_toggled", G_CALLBACK(uicb_radio_toggled)},
    {"uicb_button_pcdata", G_CALLBACK(uicb_button_pcdata)},
    {"uicb_button_pspin", G_CALLBACK(uicb_button_pspin)},
    {"uicb_button_pspout", G_CALLBACK(uicb_button_pspout)},
    {"uicb_button_gameout", G_CALLBACK(uicb_button_gameout)},
    {"uicb_button_build_gendata", G_CALLBACK(uicb_button_build_gendata)},
    {"uicb_button_build_reuse", G_CALLBACK(uicb_button_build_reuse)},
    {"uicb_button_pause", G_CALLBACK(uicb_button_pause)},
    {"uicb_button_abort", G_CALLBACK(uicb_button_abort)},
    {"uicb_toggle_hide_filenames", G_CALLBACK(uicb_toggle_hide_filenames)},
};

namespace {

/* Destroys every window the builder made (dialogs first, the main window
 * last) without letting the main window's "destroy" quit a main loop. */
void destroy_windows(GtkBuilder *builder) {
    std::vector<GtkWidget *> windows;
    GtkWidget *main_window = nullptr;
    /* A window already destroyed (the main window after a close) has left
     * the toolkit's list of top-level windows. */
    GList *toplevels = gtk_window_list_toplevels();
    GSList *objects = gtk_builder_get_objects(builder);
    for (GSList *l = objects; l; l = l->next) {
        if (!GTK_IS_WINDOW(l->data) || !g_list_find(toplevels, l->data)) continue;
        GtkWidget *w = GTK_WIDGET(g_object_ref(l->data));
        const char *name = gtk_buildable_get_name(GTK_BUILDABLE(w));
        if (name && std::strcmp(name, "main_window") == 0) {
            main_window = w;
        } else {
            windows.push_back(w);
        }
    }
    g_slist_free(objects);
    g_list_free(toplevels);
    if (main_window) windows.push_back(main_window);
    for (GtkWidget *w : windows) {
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
        gtk_widget_destroy(w);
    }
    for (GtkWidget *w : windows) g_object_unref(w);
}

}  // namespace

void ui_init_connect_callback(GtkBuilder *, GObject *object, const gchar *signal_name,
                              const gchar *handler_name, GObject *connect_object,
                              GConnectFlags flags, gpointer user_data) {
    for (const UiFunc &f : kFuncs) {
        if (std::strcmp(f.name, handler_name) != 0) continue;
        if (connect_object) {
            g_signal_connect_object(object, signal_name, f.func, connect_object, flags);
        } else {
            g_signal_connect_data(object, signal_name, f.func, user_data, nullptr, flags);
        }
        return;
    }
    DMSG("WARNING: Handler %s for signal %s not found!\n", handler_name, signal_name);
}

int ui_init() {
    ui_install_gtk_frontend();
    ui_set_default_icon();

    ui = gtk_builder_new();
    if (!ui) {
        ui_show_error("%s", "Unable to create user interface!");
        return 0;
    }
    GError *error = nullptr;
    if (!gtk_builder_add_from_string(ui, ui_glade, static_cast<gsize>(-1), &error)) {
        const std::string message = error && error->message ? error->message : "";
        g_clear_error(&error);
        /* Whatever was built before the failure goes too; the error dialog
         * has no parent window. */
        destroy_windows(ui);
        g_object_unref(ui);
        ui = nullptr;
        ui_show_error("Unable to set up user interface!\n(GTK error: %s)", message.c_str());
        return 0;
    }
    gtk_builder_connect_signals_full(ui, ui_init_connect_callback, nullptr);
    ui_engine_setup();

    /* Beside the handler table: the finished page's button. */
    g_signal_connect(ui_get_widget("button_build_open_folder"), "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { ui_open_game_folder(); }), nullptr);
    ui_stick_setup();

    g_signal_emit_by_name(ui_get_widget("radio_about"), "clicked");
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_version")), OSTEVIN_VERSION_TEXT);
    ui_set_sensitive("button_build_gendata", false);
    ui_set_sensitive("button_build_reuse", false);
    return 1;
}

void ui_shutdown() {
    ui_stick_shutdown();
    if (ui) {
        destroy_windows(ui);
        g_object_unref(ui);
        ui = nullptr;
    }
    in_build = 0;
    paused = 0;
    current_file = nullptr;
    ui_details_end();
    ui_forget_choosers();
    ui_set_show_uri_hook(nullptr);
    ui_set_pump_hook(nullptr);
    ui_set_frontend(nullptr);
}

void uicb_radio_toggled(GtkWidget *widget) {
    static const struct {
        const char *radio;
        const char *hide[2];
        const char *show;
    } pages[] = {
        {"radio_gendata", {"frame_reuse", "frame_about"}, "frame_gendata"},
        {"radio_reuse", {"frame_gendata", "frame_about"}, "frame_reuse"},
        {"radio_about", {"frame_gendata", "frame_reuse"}, "frame_about"},
    };
    for (const auto &page : pages) {
        if (widget != ui_get_widget(page.radio)) continue;
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget))) return;
        for (const char *id : page.hide) gtk_widget_hide(ui_get_widget(id));
        gtk_widget_show(ui_get_widget(page.show));
        return;
    }
    DMSG("BOGUS: got radio_toggled callback for invalid widget %p\n", static_cast<void *>(widget));
}

void uicb_toggle_hide_filenames() {
    show_current_filename();
}

void uicb_button_pause(GtkWidget *widget) {
    paused = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget));
    if (!paused) return;
    /* The status line says so while the button is down; its text comes back
     * on release. */
    GtkLabel *status = GTK_LABEL(ui_get_widget("label_build_status"));
    const std::string running = gtk_label_get_text(status);
    gtk_label_set_text(status, "Paused");
    ui_clock_hold();
    /* Hold the build (whose event pump got us here) while the window stays
     * live; releasing the button runs this handler again, nested, which
     * clears the flag. */
    while (paused) {
        if (gtk_main_iteration()) {
            /* Abort or Quit was confirmed: pass the quit on to the build's
             * pump, which ends the process. */
            ui_clock_release();
            gtk_main_quit();
            return;
        }
    }
    ui_clock_release();
    gtk_label_set_text(status, running.c_str());
}

void uicb_button_abort() {
    if (ui_show_message("message_abort_check", ui_get_widget("main_window"))) gtk_main_quit();
}

gboolean uicb_main_window_delete(GtkWidget *) {
    if (!in_build) return FALSE;
    if (!ui_show_message("message_quit_check", ui_get_widget("main_window"))) return TRUE;
    /* The window goes now and the process at the build's next pump.  A
     * request still on its way for the destroyed window must not turn into
     * a fatal X error (status 1) meanwhile. */
    gdk_error_trap_push();
    return FALSE;
}

}  // namespace ostevin

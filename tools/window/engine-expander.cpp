/*
 * The "Engine files" expanders: two buttons that choose a module file and a
 * scripts folder, one that goes back to the built-in files, and lines that
 * say what the build will pack.  The files are read and checked when chosen
 * (engine-files.h), so a bad one is refused at once with its reason.
 */
#include "engine-expander.h"

#include "window.h"

namespace ostevin {

namespace {

// The paths and the files belong together: ui_engine_choose replaces all three at once, and only
// after engine_choose has accepted the pair.
struct Choice {
    std::string module_path; /* empty: the built-in module */
    std::string scripts_dir; /* empty: the built-in scripts */
    EngineFiles files = builtin_engine_files();
};
Choice choice;
EngineExpander expanders[2];

// Brings both pages in line with the one shared choice, so it has to run after every change to it.
void show_choice() {
    const std::string module = engine_module_text(choice.files);
    const std::string scripts = engine_scripts_text(choice.files);
    const bool standin = choice.files.module_kind == EngineModuleKind::builtin_standin;
    for (const EngineExpander &e : expanders) {
        // Static storage leaves these pointers null until fill_engine_expander has set them.
        if (!e.expander) continue;
        gtk_label_set_text(GTK_LABEL(e.module_label), module.c_str());
        gtk_label_set_text(GTK_LABEL(e.scripts_label), scripts.c_str());
        gtk_widget_set_visible(e.note_label, standin);
        // One chosen path is enough to enable the button, as it takes both back to the built-in
        // files.
        gtk_widget_set_sensitive(e.builtin_button,
                                 !choice.module_path.empty() || !choice.scripts_dir.empty());
    }
}

/* The refusal of a chosen file, above the chooser. */
void show_refusal(GtkWidget *parent, const std::string &reason) {
    GtkWidget *dialog =
        gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", "These engine files can't be used!");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Engine files");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

/* Runs a chooser until a usable file (or folder) is chosen or it is
 * cancelled. */
void choose(bool folder) {
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        folder ? "Choose the folder of the engine's .lua scripts:"
               : "Choose the engine module (DATA.PSP):",
        GTK_WINDOW(ui_get_widget("main_window")),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_OK, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    const std::string &present = folder ? choice.scripts_dir : choice.module_path;
    if (!present.empty()) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), present.c_str());
    // A refused file leaves the chooser open for another try. Any response but OK, such as Cancel
    // or closing the window, ends the loop with the choice as it was.
    while (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_OK) {
        gchar *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (!path) continue;
        std::string error;
        // Null stands for the half this chooser is not about, so picking scripts keeps a module
        // picked earlier.
        const bool ok = folder ? ui_engine_choose(nullptr, path, error)
                               : ui_engine_choose(path, nullptr, error);
        g_free(path);
        if (ok) break;
        show_refusal(chooser, error);
    }
    gtk_widget_destroy(chooser);
}

GtkWidget *left_label() {
    GtkWidget *label = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    return label;
}

// Makes a new set of widgets and packs it into the box on each call. The labels that depend on the
// choice stay empty until show_choice fills them.
void fill_engine_expander(EngineExpander &e, const char *vbox_id, const char *expander_id) {
    e.expander = ui_get_widget(expander_id);
    GtkWidget *box = ui_get_widget(vbox_id);
    e.module_label = left_label();
    e.scripts_label = left_label();
    e.note_label = left_label();
    gtk_label_set_text(GTK_LABEL(e.note_label),
                       "A game folder built with the stand-in module will not run on a PSP.");
    e.module_button = gtk_button_new_with_label("Choose module...");
    e.scripts_button = gtk_button_new_with_label("Choose scripts folder...");
    e.builtin_button = gtk_button_new_with_label("Use the built-in ones");
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs.
    g_signal_connect(e.module_button, "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { choose(false); }), nullptr);
    g_signal_connect(e.scripts_button, "clicked",
                     G_CALLBACK(+[](GtkButton *, gpointer) { choose(true); }), nullptr);
    g_signal_connect(e.builtin_button, "clicked", G_CALLBACK(+[](GtkButton *, gpointer) {
                         std::string error;
                         // Empty strings, not null: null would keep the present files instead of
                         // going back to the built-in ones.
                         ui_engine_choose("", "", error);
                     }),
                     nullptr);
    GtkWidget *buttons = gtk_hbox_new(FALSE, 6);
    for (GtkWidget *b : {e.module_button, e.scripts_button, e.builtin_button})
        gtk_box_pack_start(GTK_BOX(buttons), b, FALSE, FALSE, 0);
    for (GtkWidget *w : {e.module_label, e.scripts_label, e.note_label, buttons})
        gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    gtk_widget_show_all(box);
}

}  // namespace

void ui_engine_setup() {
    choice = Choice{};
    fill_engine_expander(expanders[0], "vbox_engine_gendata", "expander_engine_gendata");
    fill_engine_expander(expanders[1], "vbox_engine_reuse", "expander_engine_reuse");
    show_choice();

    const EngineFiles &builtin = builtin_engine_files();
    std::string about = engine_module_text(builtin) + "\n" + engine_scripts_text(builtin);
    if (builtin.module_kind == EngineModuleKind::builtin_standin)
        about += "\nA game folder built with it will not run on a PSP.";
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_about_engine")), about.c_str());
}

// The reference is to the live choice, so a later successful ui_engine_choose changes what its
// holder sees.
const EngineFiles &ui_engine_files() {
    return choice.files;
}

// Works out the full pair first, then loads it into a local EngineFiles, so a failure leaves
// paths, files and labels untouched. For example, with a module already chosen, a call with null
// and a new scripts folder passes the stored module path to engine_choose again along with that
// folder.
bool ui_engine_choose(const char *module_path, const char *scripts_dir, std::string &error) {
    const std::string module = module_path ? module_path : choice.module_path;
    const std::string scripts = scripts_dir ? scripts_dir : choice.scripts_dir;
    EngineFiles files;
    if (!engine_choose(files, module.c_str(), scripts.c_str(), error)) return false;
    choice.module_path = module;
    choice.scripts_dir = scripts;
    choice.files = std::move(files);
    show_choice();
    return true;
}

// The page is used directly as the array index, so it must be 0 or 1. The widgets are there only
// after ui_engine_setup.
const EngineExpander &ui_engine_expander(int page) {
    return expanders[page];
}

}  // namespace ostevin

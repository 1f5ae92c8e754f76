/*
 * The window as it starts: the About page and the pages the radio buttons
 * show, every dialog of the description, the handler table, the widget
 * lookup, and the message and error dialogs.
 */
#include "window-harness.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// The widgets are read before any click, so every value here comes from the start-up code and the
// window description alone. The build page is hidden at this point, yet its widgets already exist
// and can be read.
TEST_F(Window, StartsOnTheAboutPageWithBothStartButtonsOff) {
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_about"});
    EXPECT_TRUE(active("radio_about"));
    EXPECT_EQ(label("label_version"), "1.6 (r678)");
    EXPECT_EQ(label("label_progname"), "Ostevin PSP Builder v");
    EXPECT_FALSE(sensitive("button_build_gendata"));
    EXPECT_FALSE(sensitive("button_build_reuse"));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w("main_window"))), "Ostevin PSP Builder");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(w("main_window"))));
    EXPECT_EQ(in_build, 0);
    /* The build page's initial texts. */
    EXPECT_EQ(label("label_build_status"), "Initializing...");
    EXPECT_EQ(label("label_build_file"), "(none)");
    EXPECT_EQ(label("label_build_count"), "---");
    EXPECT_EQ(bar_text(), "Initializing...");
    EXPECT_TRUE(active("check_hide_filenames"));
    // Quit and Abort take turns at the end of the build page: a build starts with Abort in place,
    // and Quit replaces it on the finished page.
    EXPECT_FALSE(shown("button_build_quit"));
    EXPECT_TRUE(shown("button_build_abort"));
}

/* Every window has the application icon: the built-in copy where the icon
 * theme has none (as here), the theme's by name where it is installed. */
TEST_F(Window, ApplicationIconIsEveryWindowsDefault) {
    // The list belongs to the caller but the pixbufs in it do not, so the list alone is freed and
    // no picture is unreferenced.
    GList *icons = gtk_window_get_default_icon_list();
    std::vector<int> sizes;
    for (GList *l = icons; l; l = l->next)
        sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
    g_list_free(icons);
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 128}));

    // From here on the theme is made to know the icon. The 48 pixel picture is copied without its
    // size suffix, because a loose file in a search folder is found by its plain name.
    TempDir tmp;
    fs::copy_file(
        fs::path(OSTEVIN_SOURCE_DIR) / "data/icons" / (std::string(kIconName) + "-48.png"),
        tmp / (std::string(kIconName) + ".png"));
    GtkIconTheme *theme = gtk_icon_theme_get_default();
    // The default icon theme is shared by the whole process, so its search path is kept here and
    // put back at the end. Otherwise later tests would find the icon in a folder that is gone by
    // then.
    gchar **saved = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(theme, &saved, &n);
    gtk_icon_theme_append_search_path(theme, tmp.str().c_str());
    // The choice between the theme's icon and the built-in copy is made while the window is set
    // up, so the window has to be opened again to see the longer search path.
    reopen_window();
    EXPECT_STREQ(gtk_window_get_default_icon_name(), kIconName);
    gtk_icon_theme_set_search_path(theme, const_cast<const gchar **>(saved), n);
    g_strfreev(saved);
}

TEST_F(Window, EveryDialogOfTheDescriptionIsThere) {
    const std::map<std::string, std::pair<GtkMessageType, std::string>> messages = {
        {"message_abort_check", {GTK_MESSAGE_QUESTION, "Abort the running build?"}},
        {"message_quit_check", {GTK_MESSAGE_QUESTION, "Quit (and abort the running build)?"}},
        {"message_io_error", {GTK_MESSAGE_ERROR, "An error occurred during the build!"}},
        {"message_bad_sourcedir",
         {GTK_MESSAGE_ERROR, "This doesn't look like an Ostevin data folder!"}},
        {"message_need_separate_dirs",
         {GTK_MESSAGE_ERROR, "You can't use the same folder for input and output!"}},
        {"message_overwrite_gameout",
         {GTK_MESSAGE_QUESTION, "Do you want to overwrite this folder?"}},
        {"message_overwrite_generic",
         {GTK_MESSAGE_QUESTION, "Do you want to overwrite this folder?"}},
        {"message_overwrite_pspout",
         {GTK_MESSAGE_QUESTION, "Do you want to overwrite this folder?"}},
        {"message_psp_out_of_date", {GTK_MESSAGE_ERROR, "This PSP data folder is out of date."}},
    };
    // Each dialog must exist before it is ever used, be modal and still be hidden. The identifiers
    // are the ones the scripts in the other tests wait for, so a renamed dialog shows up here
    // first.
    for (const auto &[id, expected] : messages) {
        GtkWidget *dialog = w(id.c_str());
        ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(dialog)) << id;
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, expected.first) << id;
        EXPECT_EQ(message_text(dialog, "text"), expected.second) << id;
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog))) << id;
        EXPECT_FALSE(gtk_widget_get_visible(dialog)) << id;
    }
    EXPECT_EQ(message_text(w("message_io_error"), "secondary-text"),
              "You can choose to abort the build or to retry the failed operation.");

    const std::map<std::string, std::pair<GtkFileChooserAction, std::string>> choosers = {
        {"dirchooser_pcdata",
         {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select the original Ostevin data folder:"}},
        {"dirchooser_pspout",
         {GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER, "Choose a name for the new PSP data folder:"}},
        {"dirchooser_pspin",
         {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select the existing PSP data folder:"}},
        {"dirchooser_gameout",
         {GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER, "Choose a name for the output folder:"}},
    };
    // The action decides how a folder can be given: the two input folders must be selected, while
    // the two output folders may be named before they exist.
    for (const auto &[id, expected] : choosers) {
        GtkWidget *chooser = w(id.c_str());
        ASSERT_TRUE(GTK_IS_FILE_CHOOSER_DIALOG(chooser)) << id;
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), expected.first) << id;
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), expected.second) << id;
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(w("main_window")));
    }
}

TEST_F(Window, HandlerTableAndUnknownHandlers) {
    const char *const names[] = {
        "gtk_main_quit",       "uicb_main_window_delete",   "uicb_radio_toggled",
        "uicb_button_pcdata",  "uicb_button_pspin",         "uicb_button_pspout",
        "uicb_button_gameout", "uicb_button_build_gendata", "uicb_button_build_reuse",
        "uicb_button_pause",   "uicb_button_abort",         "uicb_toggle_hide_filenames"};
    for (int i = 0; i < kNumFuncs; i++) EXPECT_STREQ(kFuncs[i].name, names[i]);

    GtkWidget *button = gtk_button_new();
    g_object_ref_sink(button);
    testing::internal::CaptureStderr();
    ui_init_connect_callback(ui, G_OBJECT(button), "clicked", "uicb_no_such_thing", nullptr,
                             GConnectFlags(0), nullptr);
    /* Names compare exactly: another letter case is not the handler. */
    ui_init_connect_callback(ui, G_OBJECT(button), "clicked", "UICB_BUTTON_ABORT", nullptr,
                             GConnectFlags(0), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(err,
                        "ui\\.cpp:[0-9]+\\(ui_init_connect_callback\\): WARNING: Handler "
                        "uicb_no_such_thing for signal clicked not found!\n"
                        "ui\\.cpp:[0-9]+\\(ui_init_connect_callback\\): WARNING: Handler "
                        "UICB_BUTTON_ABORT for signal clicked not found!\n"))
        << err;
    EXPECT_FALSE(g_signal_has_handler_pending(button, g_signal_lookup("clicked", GTK_TYPE_BUTTON),
                                              0, FALSE));

    /* A known name connects, with the user data or to the connect object. */
    ui_init_connect_callback(ui, G_OBJECT(button), "clicked", "uicb_toggle_hide_filenames", nullptr,
                             GConnectFlags(0), nullptr);
    EXPECT_TRUE(g_signal_has_handler_pending(button, g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0,
                                             FALSE));
    gtk_widget_destroy(button);
    g_object_unref(button);
}

// An unknown name is an ordinary answer, a null pointer, while a null name or a lookup after
// shutdown breaks a precondition and ends the process. Both of those run in a child process, so
// the shutdown does not touch this test's own window.
TEST_F(Window, WidgetLookupAndItsPreconditions) {
    EXPECT_EQ(ui_get_widget("no_such_widget"), nullptr);
    EXPECT_TRUE(GTK_IS_WINDOW(ui_get_widget("main_window")));
    EXPECT_DEATH(ui_get_widget(nullptr),
                 "\n\\*\\*\\* ALERT \\*\\*\\* PRECONDITION FAILED\n"
                 "widgets\\.cpp:[0-9]+\\(ui_get_widget\\): name != NULL\n");
    EXPECT_DEATH(
        {
            ui_shutdown();
            ui_get_widget("main_window");
        },
        "PRECONDITION FAILED\nwidgets\\.cpp:[0-9]+\\(ui_get_widget\\): ui != NULL\n");
}

TEST_F(Window, ShowMessageIsOneOnlyForOk) {
    const std::pair<int, int> cases[] = {
        {GTK_RESPONSE_OK, 1},
        {GTK_RESPONSE_CANCEL, 0},
        {GTK_RESPONSE_DELETE_EVENT, 0},
        {GTK_RESPONSE_CLOSE, 0},
    };
    for (const auto &[response, result] : cases) {
        Dialogs dialogs({answer("message_overwrite_generic", response)});
        // The start value is neither of the two results, so a call that never ran cannot pass for
        // a refusal.
        int got = -1;
        // The call returns when the question has been answered, and the answer comes from a timer,
        // so it has to run inside the main loop. The chooser is passed as the window to stand
        // above.
        in_main_loop(
            [&] { got = ui_show_message("message_overwrite_generic", w("dirchooser_pspout")); });
        EXPECT_EQ(got, result) << response;
        EXPECT_TRUE(dialogs.done());
        EXPECT_FALSE(shown("message_overwrite_generic"));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w("message_overwrite_generic"))),
                  GTK_WINDOW(w("dirchooser_pspout")));
    }
}

TEST_F(Window, ErrorDialogShowsTheMessageLiterally) {
    // The text holds markup, an ampersand and format signs. Shown literally, it must be neither
    // parsed as markup nor used as a format a second time.
    const std::string message = "50% <b>done</b> & %s %n";
    std::string title;
    GtkWidget *seen_dialog = nullptr;
    Step step = answer("error-dialog");
    step.check = [&](GtkWidget *dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        // The pointer is kept for its address and is not followed after the dialog has been
        // answered.
        seen_dialog = dialog;
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(w("main_window")));
    };
    Dialogs dialogs({step});
    in_main_loop([&] { ui_show_error("%s", message.c_str()); });
    EXPECT_EQ(dialogs.texts, Ids{message});
    EXPECT_EQ(title, "Error");
    /* Destroyed once answered. */
    GList *toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_find(toplevels, seen_dialog), nullptr);
    g_list_free(toplevels);
}

/* ------------------------------------------------------------ pages */

TEST_F(Window, RadioButtonsShowExactlyOnePage) {
    // The sequence reaches each page from a different one and comes back to two of them, so a page
    // that was left visible would be noticed.
    const std::pair<const char *, const char *> cases[] = {
        {"radio_gendata", "frame_gendata"}, {"radio_reuse", "frame_reuse"},
        {"radio_about", "frame_about"},     {"radio_reuse", "frame_reuse"},
        {"radio_gendata", "frame_gendata"},
    };
    for (const auto &[radio, page] : cases) {
        click(radio);
        EXPECT_TRUE(active(radio));
        EXPECT_EQ(pages_shown(), std::vector<const char *>{page}) << radio;
    }

    /* The handler ignores the button that became inactive, and complains
     * about a widget that is none of the three. */
    click("radio_about");
    testing::internal::CaptureStderr();
    // Calling the handler directly stands for the signal that the button being switched off also
    // sends; it must change no page and print nothing.
    uicb_radio_toggled(w("radio_gendata"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_about"});

    // This check box is a toggle button too, so it is a valid argument by type and wrong by
    // identity alone.
    GtkWidget *other = w("check_hide_filenames");
    testing::internal::CaptureStderr();
    uicb_radio_toggled(other);
    char expected[200];
    // The text is part of a regular expression, hence the escaped brackets. The widget's address
    // is printed into it, and the source file and line are put in front afterwards.
    std::snprintf(expected, sizeof(expected),
                  "\\(uicb_radio_toggled\\): BOGUS: got radio_toggled callback for invalid "
                  "widget %p\n",
                  static_cast<void *>(other));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(err, std::string("ui\\.cpp:[0-9]+") + expected)) << err;
    EXPECT_EQ(pages_shown(), std::vector<const char *>{"frame_about"});
}

}  // namespace

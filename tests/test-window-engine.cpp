/*
 * The window's "Engine files" expanders, through their real widgets on an X
 * display: the built-in files by default, said on the About page too; a
 * chosen module or scripts folder that breaks a rule refused above its
 * chooser with the reason; accepted ones shown on both pages and packed by
 * the build; and the way back to the built-in files.
 */
#include "engine-expander.h"
#include "frontend.h"
#include "test-support.h"
#include "window.h"

#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

std::string text(GtkWidget *label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

void flush() {
    for (int i = 0; i < 3; i++) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
}

/* Runs fn inside the toolkit's main loop, as a handler runs in the program. */
void in_main_loop(std::function<void()> fn) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            gtk_main_quit();
            return FALSE;
        },
        &fn);
    gtk_main();
}

/* One answer to a dialog: a chooser given path and OK (or cancelled when
 * path is empty), or a refusal whose secondary text is read and answered. */
struct Answer {
    fs::path path;
    bool refusal = false;
};

/* Answers the dialogs on screen from a script, on a timer; a dialog that
 * does not fit the script is cancelled, so no test hangs. */
class Dialogs {
  public:
    explicit Dialogs(std::vector<Answer> script) : script_(std::move(script)) {
        source_ = g_timeout_add(20, tick, this);
    }
    ~Dialogs() { g_source_remove(source_); }
    std::vector<std::string> refusals; /* the reasons shown */
    std::vector<std::string> unexpected;
    bool done() const { return next_ == script_.size(); }

  private:
    static gboolean tick(gpointer data) {
        static_cast<Dialogs *>(data)->step();
        return TRUE;
    }
    void step() {
        GtkWidget *chooser = nullptr, *message = nullptr;
        GList *toplevels = gtk_window_list_toplevels();
        for (GList *l = toplevels; l; l = l->next) {
            GtkWidget *widget = GTK_WIDGET(l->data);
            if (!GTK_IS_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
            (GTK_IS_FILE_CHOOSER(widget) ? chooser : message) = widget;
        }
        g_list_free(toplevels);
        GtkWidget *dialog = message ? message : chooser;
        if (!dialog) return;
        if (next_ == script_.size() || script_[next_].refusal != (message != nullptr)) {
            unexpected.push_back(message ? "message" : "chooser");
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return;
        }
        const Answer &a = script_[next_];
        if (message) {
            gchar *secondary = nullptr;
            g_object_get(message, "secondary-text", &secondary, nullptr);
            refusals.push_back(secondary ? secondary : "");
            g_free(secondary);
            gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_OK);
            next_++;
            return;
        }
        if (a.path.empty()) {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            next_++;
            return;
        }
        /* The chooser may drop a selection while its listing loads: set it
         * until it has shown for a few ticks in a row, then answer. */
        gchar *now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool shows = now && a.path == now;
        g_free(now);
        if (!shows) {
            shown_ticks_ = 0;
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), a.path.c_str());
            return;
        }
        if (++shown_ticks_ < 5) return;
        /* A chooser still loading may refuse the answer: then again. */
        bool accepted = false;
        const gulong handler = g_signal_connect_after(
            chooser, "response", G_CALLBACK(+[](GtkDialog *, gint, gpointer flag) {
                *static_cast<bool *>(flag) = true;
            }),
            &accepted);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_OK);
        g_signal_handler_disconnect(chooser, handler);
        if (!accepted) return;
        shown_ticks_ = 0;
        next_++;
    }
    std::vector<Answer> script_;
    size_t next_ = 0;
    int shown_ticks_ = 0;
    guint source_ = 0;
};

class EngineExpanderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ui_init(), 1);
        gtk_widget_show(ui_get_widget("main_window"));
        flush();
    }
    void TearDown() override {
        ui_shutdown();
        flush();
    }
    /* Clicks a button of an expander and answers its dialogs. */
    static std::vector<std::string> click(GtkWidget *button, std::vector<Answer> script) {
        Dialogs dialogs(std::move(script));
        in_main_loop([button] { gtk_button_clicked(GTK_BUTTON(button)); });
        EXPECT_TRUE(dialogs.done());
        EXPECT_TRUE(dialogs.unexpected.empty()) << testing::PrintToString(dialogs.unexpected);
        return dialogs.refusals;
    }
};

}  // namespace

TEST_F(EngineExpanderTest, BuiltInFilesByDefaultOnBothPagesAndTheAboutPage) {
    const EngineFiles &builtin = builtin_engine_files();
    for (int page : {0, 1}) {
        const EngineExpander &e = ui_engine_expander(page);
        ASSERT_NE(e.expander, nullptr);
        EXPECT_EQ(gtk_expander_get_label(GTK_EXPANDER(e.expander)), std::string("Engine files"));
        EXPECT_FALSE(gtk_expander_get_expanded(GTK_EXPANDER(e.expander)));
        EXPECT_EQ(text(e.module_label), engine_module_text(builtin));
        EXPECT_EQ(text(e.scripts_label), "Scripts: 779 built-in stand-ins");
        EXPECT_TRUE(gtk_widget_get_visible(e.note_label));
        EXPECT_FALSE(gtk_widget_get_sensitive(e.builtin_button));
    }
    EXPECT_EQ(text(ui_get_widget("label_about_engine")),
              "Engine module: built-in stand-in, 4,754,326 bytes (not a runnable engine)\n"
              "Scripts: 779 built-in stand-ins\n"
              "A game folder built with it will not run on a PSP.");
    EXPECT_EQ(ui_engine_files().module, builtin.module);
}

TEST_F(EngineExpanderTest, ChosenFilesAreCheckedShownAndPackedByTheBuild) {
    TempDir dir;
    write_file(dir / "empty.prx", "");
    const std::string module = std::string(
                                   "\x7f"
                                   "ELF",
                                   4) +
                               std::string(1, '\0') + "module";
    write_file(dir / "engine.prx", module);
    write_file(dir / "bad" / "a.lua", std::string("a\0", 2));
    write_file(dir / "lua" / "main.lua", "print('main')\n");

    /* A bad module is refused with its reason and the chooser comes back;
     * the good one is then taken, for both pages. */
    const EngineExpander &gendata = ui_engine_expander(0);
    const EngineExpander &reuse = ui_engine_expander(1);
    EXPECT_EQ(
        click(gendata.module_button, {{dir / "empty.prx"}, {"", true}, {dir / "engine.prx"}}),
        std::vector<std::string>{"Engine module " + (dir / "empty.prx").string() + ": is empty"});
    for (const EngineExpander *e : {&gendata, &reuse}) {
        EXPECT_EQ(text(e->module_label),
                  "Engine module: " + (dir / "engine.prx").string() + ", 11 bytes");
        EXPECT_FALSE(gtk_widget_get_visible(e->note_label));
        EXPECT_TRUE(gtk_widget_get_sensitive(e->builtin_button));
    }

    /* Scripts: a cancelled chooser changes nothing; a bad folder is refused;
     * then the good one. */
    EXPECT_TRUE(click(reuse.scripts_button, {{""}}).empty());
    EXPECT_EQ(text(reuse.scripts_label), "Scripts: 779 built-in stand-ins");
    EXPECT_EQ(click(reuse.scripts_button, {{dir / "bad"}, {"", true}, {dir / "lua"}}),
              std::vector<std::string>{"Engine script " + (dir / "bad" / "a.lua").string() +
                                       ": holds a zero byte"});
    EXPECT_EQ(text(gendata.scripts_label), "Scripts: 1 from " + (dir / "lua").string());

    /* The reuse build packs them. */
    for (const char *sub : {"data", "gfx", "mus", "scripts", "sfx", "vox"})
        fs::create_directories(dir / "psp" / sub);
    write_file(dir / "psp" / "ICON0.PNG", "icon");
    write_file(dir / "psp" / "data-version.txt", "5");
    path_pspin = g_strdup((dir / "psp").c_str());
    path_gameout = g_strdup((dir / "game").c_str());
    in_main_loop([] { uicb_button_build_reuse(); });
    const std::string pbp = read_file(dir / "game" / "EBOOT.PBP");
    ASSERT_GT(pbp.size(), module.size());
    EXPECT_EQ(pbp.substr(pbp.size() - 12, module.size()), module);
    std::string out;
    ASSERT_EQ(
        run_command(cli_path() + " pkg list " + shell_quote(dir / "game" / "ostevin.dat"), &out),
        0);
    const size_t main_lua = out.find("\"scripts/main.lua\"\n");
    EXPECT_NE(main_lua, std::string::npos) << out;
    EXPECT_EQ(out.find(".lua\"\n"), main_lua + 13) << "one script only";
    EXPECT_EQ(out.rfind(".lua\"\n"), main_lua + 13) << "one script only";

    /* And back to the built-in files. */
    std::string error;
    in_main_loop([&] { gtk_button_clicked(GTK_BUTTON(gendata.builtin_button)); });
    EXPECT_EQ(text(reuse.module_label), engine_module_text(builtin_engine_files()));
    EXPECT_EQ(text(reuse.scripts_label), "Scripts: 779 built-in stand-ins");
    EXPECT_FALSE(gtk_widget_get_sensitive(reuse.builtin_button));
    EXPECT_EQ(ui_engine_files().module, builtin_engine_files().module);
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    /* The choosers note chosen files in the user's data folder: keep that
     * out of the real one. */
    static std::optional<TempDir> data;
    data.emplace();
    g_setenv("XDG_DATA_HOME", data->str().c_str(), TRUE);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "test-window-engine: no X display (set DISPLAY)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

/*
 * The window's "Engine files" expanders, through their real widgets on an X
 * display: the built-in files by default, said on the About page too; a
 * chosen module or scripts folder that breaks a rule refused above its
 * chooser with the reason; accepted ones shown on both pages and packed by
 * the build; and the way back to the built-in files.
 */
#include "engine-expander.h"
#include "window-harness.h"

#include "data-folder.h"

#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

std::string text(GtkWidget *label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

const char kModuleChooser[] = "Choose the engine module (DATA.PSP):";
const char kScriptsChooser[] = "Choose the folder of the engine's .lua scripts:";
const char kRefusal[] = "Engine files";

/* One answer to a dialog: a chooser given path and OK (or cancelled when
 * path is empty), or a refusal whose secondary text is read and answered. */
struct Answer {
    fs::path path;
    bool refusal = false;
};

class EngineExpanderTest : public Window {
  protected:
    /* Clicks a button of an expander and answers its dialogs; returns the
     * reasons the refusals gave. */
    static std::vector<std::string> click(GtkWidget *button, std::vector<Answer> script) {
        const bool module = button == ui_engine_expander(0).module_button ||
                            button == ui_engine_expander(1).module_button;
        const char *chooser = module ? kModuleChooser : kScriptsChooser;
        std::vector<std::string> refusals;
        std::vector<Step> steps;
        Ids expected;
        for (const Answer &a : script) {
            if (a.refusal) {
                Step refusal = answer(kRefusal);
                refusal.check = [&refusals](GtkWidget *dialog) {
                    refusals.push_back(message_text(dialog, "secondary-text"));
                };
                steps.push_back(refusal);
            } else {
                steps.push_back(a.path.empty() ? cancel(chooser) : choose(chooser, a.path));
            }
            expected.push_back(a.refusal ? kRefusal : chooser);
        }
        Dialogs dialogs(std::move(steps));
        in_main_loop([button] { gtk_button_clicked(GTK_BUTTON(button)); });
        EXPECT_TRUE(dialogs.done());
        EXPECT_EQ(dialogs.seen, expected);
        return refusals;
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
    for (const char *sub : kDataSubfolders) fs::create_directories(dir / "psp" / sub);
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

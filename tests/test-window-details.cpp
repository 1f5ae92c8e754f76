/*
 * The Details expander: a converter's detail lines in the window, in the
 * build log and in the Retry dialog, and the files converted with
 * warnings counted on the finished page.
 */
#include "window-harness.h"

#include "frontend.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* The state folder of this test, for the build log. */
class StateHome {
  public:
    explicit StateHome(const fs::path &dir) : dir_(dir) {
        if (const char *old = g_getenv("XDG_STATE_HOME")) old_ = old;
        g_setenv("XDG_STATE_HOME", dir.c_str(), TRUE);
    }
    ~StateHome() {
        if (old_) {
            g_setenv("XDG_STATE_HOME", old_->c_str(), TRUE);
        } else {
            g_unsetenv("XDG_STATE_HOME");
        }
    }
    fs::path log() const { return dir_ / "ostevin-psp/last-build.log"; }

  private:
    fs::path dir_;
    std::optional<std::string> old_;
};

std::string details_text() {
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w("textview_build_details")));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = text;
    g_free(text);
    return result;
}

/* A damaged image: the converter's detail line reaches standard error, the
 * Details expander, the log file and the Retry dialog. */
TEST_F(Window, DetailsOfADamagedFileReachTheWindowAndTheLog) {
    TempDir tmp;
    StateHome state(tmp / "state");
    write_file(state.log(), "the last build's lines\n");
    make_small_pcdata(tmp / "pc");
    const std::string good = png_bytes(16, 16, 2);
    write_file(tmp / "pc/gfx/a.png", good.substr(0, good.size() / 2));

    EXPECT_FALSE(gtk_expander_get_expanded(GTK_EXPANDER(w("expander_build_details"))));
    std::string secondary, details_at_question, log_at_question;
    Step retry = answer("message_io_error", GTK_RESPONSE_OK);
    retry.check = [&](GtkWidget *dialog) {
        secondary = message_text(dialog, "secondary-text");
        details_at_question = details_text();
        log_at_question = read_file(state.log());
        write_file(tmp / "pc/gfx/a.png", good);
    };
    choose_generate_folders(tmp / "pc", tmp / "psp", tmp / "game");
    Dialogs dialogs({retry});
    testing::internal::CaptureStderr();
    click("button_build_gendata");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dialogs.seen, Ids{"message_io_error"});
    expect_finished_state();

    const std::string line = "Failed to parse PNG file\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    /* As the lines came: in the expander and the log while the question is
     * up, the last build's log gone. */
    EXPECT_NE(details_at_question.find(line), std::string::npos) << details_at_question;
    EXPECT_EQ(log_at_question, details_at_question);
    EXPECT_EQ(read_file(state.log()), details_text());
    EXPECT_TRUE(err.find(details_text()) != std::string::npos) << err;
    EXPECT_EQ(label("label_build_log"),
              "These lines are also written to " + state.log().string() + ".");
    /* The dialog: the specified texts, then what the converter said. */
    const std::string specified =
        "While reading gfx/a.png: Failed to convert PNG image to PSP texture\n"
        "You can choose to abort the build or to retry the failed operation.";
    EXPECT_TRUE(secondary.starts_with(specified + "\n\n")) << secondary;
    EXPECT_TRUE(ends_with(secondary, "\nFailed to parse PNG file")) << secondary;
    /* Nothing but temporary-free files in the state folder. */
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(state.log().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, Ids{"last-build.log"});
    /* The file was converted after the retry, so it had no warnings. */
    EXPECT_FALSE(shown("label_build_warnings"));
}

TEST_F(Window, FilesConvertedWithWarningsAreCounted) {
    TempDir tmp;
    StateHome state(tmp / "state");
    make_small_pcdata(tmp / "pc");
    /* A line about a file that then converts: a warning.  (No converter
     * warns about these pictures; the line is written as one would.) */
    choose_generate_folders(tmp / "pc", tmp / "psp", tmp / "game");
    std::set<std::string> warned;
    ui_set_pump_hook([&] {
        if (current_file && std::string(current_file).ends_with(".png") &&
            warned.insert(current_file).second) {
            diag_message("Odd but usable: %s\n", current_file);
        }
    });
    testing::internal::CaptureStderr();
    click("button_build_gendata");
    testing::internal::GetCapturedStderr();
    ui_set_pump_hook(nullptr);
    expect_finished_state();
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_TRUE(shown("label_build_warnings"));
    EXPECT_EQ(label("label_build_warnings"),
              "2 files were converted with warnings (see Details below).");
    EXPECT_NE(read_file(state.log()).find("Odd but usable: gfx/a.png\n"), std::string::npos);
}

}  // namespace

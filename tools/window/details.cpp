/*
 * The build's detail lines in the window: the Details expander of the build
 * page, the log file beside it, the lines the Abort/Retry dialog quotes, and
 * the files that were converted with warnings.
 */
#include "window.h"

#include "frontend.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>

namespace ostevin {

namespace {

/* The lines the Abort/Retry dialog quotes: the last ones of the file the
 * build works on, each cut to a readable length. */
constexpr size_t kRecentLines = 4;
constexpr size_t kRecentLineBytes = 300;

struct BuildDetails {
    int log_fd = -1;
    std::string log_path;  /* shown in the expander */
    std::string log_error; /* why there is no log, if there is none */
    std::string file;      /* the file the recent lines are about */
    std::deque<std::string> recent;
    std::set<std::string> warned; /* files with lines and no failure (yet) */
};

BuildDetails build_details;

/* $XDG_STATE_HOME/ostevin-psp, else ~/.local/state/ostevin-psp.  A relative
 * XDG_STATE_HOME is not valid and is ignored, as the base directory
 * specification asks. */
std::string state_folder() {
    const char *state = g_getenv("XDG_STATE_HOME");
    gchar *dir =
        state && g_path_is_absolute(state)
            ? g_build_filename(state, "ostevin-psp", nullptr)
            : g_build_filename(g_get_home_dir(), ".local", "state", "ostevin-psp", nullptr);
    std::string result = dir;
    g_free(dir);
    return result;
}

/* A new, empty log put in place of the last build's at once (a temporary
 * file renamed over it), then written line by line: a build that is aborted
 * or ends the process still leaves its lines. */
void open_log() {
    const std::string dir = state_folder();
    build_details.log_path = dir + "/last-build.log";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        build_details.log_error = std::string("cannot create ") + dir + ": " + g_strerror(errno);
        return;
    }
    std::string temp = dir + "/.last-build.log.XXXXXX";
    const int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        build_details.log_error = std::string("cannot write in ") + dir + ": " + g_strerror(errno);
        return;
    }
    if (g_rename(temp.c_str(), build_details.log_path.c_str()) != 0) {
        build_details.log_error =
            std::string("cannot replace ") + build_details.log_path + ": " + g_strerror(errno);
        g_unlink(temp.c_str());
        close(fd);
        return;
    }
    build_details.log_fd = fd;
}

void show_log_path() {
    std::string text;
    if (build_details.log_fd >= 0) {
        text = "These lines are also written to " + build_details.log_path + ".";
    } else {
        text = "No log file: " + build_details.log_error + ".";
    }
    gchar *display = g_utf8_make_valid(text.c_str(), -1);
    gtk_label_set_text(GTK_LABEL(ui_get_widget("label_build_log")), display);
    g_free(display);
}

void append_to_expander(const char *text) {
    GtkTextView *view = GTK_TEXT_VIEW(ui_get_widget("textview_build_details"));
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gchar *display = g_utf8_make_valid(text, -1);
    gtk_text_buffer_insert(buffer, &end, display, -1);
    g_free(display);
    /* Keep the newest line in sight. */
    gtk_text_buffer_get_end_iter(buffer, &end);
    GtkTextMark *mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
    gtk_text_view_scroll_mark_onscreen(view, mark);
    gtk_text_buffer_delete_mark(buffer, mark);
}

/* The recent lines follow the file the build works on. */
void follow_current_file() {
    const std::string file = current_file ? current_file : "";
    if (file == build_details.file) return;
    build_details.file = file;
    build_details.recent.clear();
}

}  // namespace

void ui_details_begin() {
    ui_details_end();
    build_details = BuildDetails{};
    open_log();
    show_log_path();
    GtkTextView *view = GTK_TEXT_VIEW(ui_get_widget("textview_build_details"));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), "", 0);
}

void ui_details_add(const char *text) {
    if (!text || !*text) return;
    append_to_expander(text);
    /* A full disk costs the log, not the build. */
    if (build_details.log_fd >= 0) (void)write_all(build_details.log_fd, text, strlen(text));

    follow_current_file();
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > kRecentLineBytes) line = line.substr(0, kRecentLineBytes) + "...";
    build_details.recent.push_back(line);
    if (build_details.recent.size() > kRecentLines) build_details.recent.pop_front();
    if (!build_details.file.empty()) build_details.warned.insert(build_details.file);
}

std::string ui_details_recent() {
    follow_current_file();
    std::string result;
    for (const std::string &line : build_details.recent) {
        if (!result.empty()) result += '\n';
        result += line;
    }
    return result;
}

void ui_details_failure_answered() {
    /* The lines told why the file failed; a retry starts afresh. */
    follow_current_file();
    if (!build_details.file.empty()) build_details.warned.erase(build_details.file);
    build_details.recent.clear();
}

unsigned ui_details_warned_files() {
    return static_cast<unsigned>(build_details.warned.size());
}

void ui_details_end() {
    if (build_details.log_fd < 0) return;
    fsync(build_details.log_fd);
    close(build_details.log_fd);
    build_details.log_fd = -1;
}

std::string ui_details_log_path() {
    return build_details.log_path;
}

}  // namespace ostevin

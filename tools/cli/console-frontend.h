/*
 * The terminal front end of the command line: a progress bar that fits the
 * terminal on a terminal, plain progress lines otherwise (and for
 * TERM=dumb), questions and the Abort/Retry prompt on the terminal,
 * messages on standard error with the bar cleared before and drawn again
 * after them.
 */
#ifndef OSTEVIN_CONSOLE_FRONTEND_H
#define OSTEVIN_CONSOLE_FRONTEND_H

#include "folder-checks.h"
#include "frontend.h"

#include <chrono>
#include <string>
#include <vector>

namespace ostevin {

class ConsoleFrontend final : public Frontend {
  public:
    struct Options {
        bool assume_yes = false;     /* --yes: every question answered with OK */
        bool show_filenames = false; /* --show-filenames (names can spoil the game) */
        bool quiet = false;          /* --quiet: errors and the final line only */
        bool verbose = false;        /* --verbose: a line per file */
    };
    explicit ConsoleFrontend(Options options);
    ~ConsoleFrontend() override;
    ConsoleFrontend(const ConsoleFrontend &) = delete;
    ConsoleFrontend &operator=(const ConsoleFrontend &) = delete;

    void set_progress(double fraction, const char *text) override;
    void pump_events() override {}
    void set_status(const char *text) override;
    void show_current_file(const char *path) override;
    void set_file_count(const char *text, bool sensitive) override;
    bool ask_retry(const char *line) override;
    void show_error(const char *message) override;
    void show_diagnostic(const char *text) override;
    void file_done(const FileReport &report) override;

    /* While into is set, detail lines are kept there instead of shown. */
    void capture_diagnostics(std::vector<std::string> *into) { captured_ = into; }

    /* A question about a chosen folder: true to go on.  Without a terminal
     * and without --yes it is a refusal, with a message saying so. */
    bool confirm(const char *folder, const FolderMessageText &text);
    /* A refusal of a chosen folder; reason (may be empty) says what is wrong
     * with it in particular. */
    void refuse(const char *folder, const FolderMessageText &text, const std::string &reason = {});
    /* A line for the user (not shown with --quiet), printed with the bar
     * cleared before and drawn again after it. */
    void note(const std::string &line);
    /* A line shown even with --quiet (errors, the final line). */
    void say(const std::string &line);
    /* Ends the progress bar; prints what (unless null) and the time the
     * build took. */
    void finish(const char *what);
    /* Starts the clock again (after the questions before a build). */
    void restart_clock();
    /* Seconds since the clock started, less the time spent at questions. */
    double elapsed_seconds() const;
    /* Seconds spent waiting at questions since the clock started. */
    double question_seconds() const override { return question_seconds_; }
    bool interactive() const { return interactive_; }
    const Options &options() const { return options_; }

  private:
    void redraw(bool force);
    void clear_line();
    bool ask_yes_no(const char *prompt, char yes, char no);
    /* The bar line for a terminal of width columns. */
    std::string bar_line(int width) const;
    int terminal_width() const;

    Options options_;
    bool interactive_; /* questions can be asked on the terminal */
    bool bar_;         /* progress is drawn as a bar on the terminal */
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    double question_seconds_ = 0;
    double fraction_ = 0;
    int last_percent_ = -1;
    std::string status_;
    std::string file_;
    std::string count_ = "---";
    bool line_drawn_ = false;
    std::vector<std::string> *captured_ = nullptr;
};

/* Whether standard error is a terminal that takes the bar's control
 * sequences (not TERM=dumb). */
bool stderr_takes_bar();

/* The --verbose line of a file: "[12/60] PNG image  12.3 KB -> 4.1 KB
 * 0.12 s", with the path only when show_filename is set. */
std::string file_report_line(const FileReport &report, bool show_filename);

/* "12:34" or "1:02:03". */
std::string format_duration(double seconds);

/* The progress bar line in at most width columns: "[####....]  42%  12/345
 * 00:12  00:20 left  FILE", dropping the file, the time left and the bar
 * itself in that order when they do not fit.  file may be empty. */
std::string format_bar_line(int width, double fraction, const std::string &count, double elapsed,
                            const std::string &file);

}  // namespace ostevin

#endif

/*
 * The terminal front end of the command line: a progress line on a terminal
 * (plain progress lines otherwise), questions and the Abort/Retry prompt on
 * the terminal, messages on standard error.
 */
#ifndef OSTEVIN_CONSOLE_FRONTEND_H
#define OSTEVIN_CONSOLE_FRONTEND_H

#include "folder-checks.h"
#include "frontend.h"

#include <chrono>
#include <string>

class ConsoleFrontend final : public Frontend {
  public:
    struct Options {
        bool assume_yes = false;     /* --yes: every question answered with OK */
        bool show_filenames = false; /* --show-filenames (names can spoil the game) */
    };
    explicit ConsoleFrontend(Options options);

    void set_progress(double fraction, const char *text) override;
    void pump_events() override {}
    void set_status(const char *text) override;
    void show_current_file(const char *path) override;
    void set_file_count(const char *text, bool sensitive) override;
    bool ask_retry(const char *line) override;
    void show_error(const char *message) override;

    /* A question about a chosen folder: true to go on.  Without a terminal
     * and without --yes it is a refusal, with a message saying so. */
    bool confirm(const char *folder, const FolderMessageText &text);
    /* A refusal of a chosen folder. */
    void refuse(const char *folder, const FolderMessageText &text);
    /* Ends the progress line; prints the elapsed time. */
    void finish(const char *what);
    double elapsed_seconds() const;
    bool interactive() const { return interactive_; }

  private:
    void redraw(bool force);
    void clear_line();
    bool ask_yes_no(const char *prompt, char yes, char no);

    Options options_;
    bool interactive_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    double fraction_ = 0;
    int last_percent_ = -1;
    std::string status_;
    std::string file_;
    std::string count_ = "---";
    bool line_drawn_ = false;
};

/* "12:34" or "1:02:03". */
std::string format_duration(double seconds);

#endif

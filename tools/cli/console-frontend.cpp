#include "console-frontend.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

std::string format_duration(double seconds) {
    if (!(seconds >= 0)) seconds = 0;
    long s = std::lround(seconds);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof(buf), "%02ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

ConsoleFrontend::ConsoleFrontend(Options options)
    : options_(options),
      interactive_(isatty(STDIN_FILENO) && isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()) {}

double ConsoleFrontend::elapsed_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ConsoleFrontend::clear_line() {
    if (line_drawn_) {
        std::fputs("\r\033[K", stderr);
        line_drawn_ = false;
    }
}

void ConsoleFrontend::redraw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    const int percent = static_cast<int>(std::floor(fraction_ * 100));
    if (!interactive_) {
        /* Plain lines: one per percent step. */
        if (percent != last_percent_) {
            std::fprintf(stderr, "%3d%%  %s  %s\n", percent, count_.c_str(),
                         format_duration(elapsed_seconds()).c_str());
            last_percent_ = percent;
        }
        return;
    }
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;

    const int width = 30;
    const int filled = std::clamp(static_cast<int>(fraction_ * width), 0, width);
    std::string bar(filled, '#');
    bar.append(width - filled, '.');
    const double elapsed = elapsed_seconds();
    std::string eta;
    if (fraction_ > 0.01 && fraction_ < 1) {
        eta = "  " + format_duration(elapsed * (1 - fraction_) / fraction_) + " left";
    }
    std::string file;
    if (options_.show_filenames && !file_.empty()) file = "  " + file_;
    std::fprintf(stderr, "\r\033[K[%s] %3d%%  %s  %s%s%s", bar.c_str(), percent, count_.c_str(),
                 format_duration(elapsed).c_str(), eta.c_str(), file.c_str());
    std::fflush(stderr);
    line_drawn_ = true;
}

void ConsoleFrontend::set_progress(double fraction, const char *) {
    fraction_ = fraction;
    redraw(false);
}

void ConsoleFrontend::set_status(const char *text) {
    status_ = text;
    clear_line();
    std::fprintf(stderr, "%s\n", text);
    redraw(true);
}

void ConsoleFrontend::show_current_file(const char *path) {
    file_ = path ? path : "";
    if (interactive_ && options_.show_filenames) redraw(false);
}

void ConsoleFrontend::set_file_count(const char *text, bool) {
    if (text) count_ = text;
}

bool ConsoleFrontend::ask_yes_no(const char *prompt, char yes, char no) {
    for (;;) {
        std::fprintf(stderr, "%s ", prompt);
        std::fflush(stderr);
        char answer[64];
        if (!std::fgets(answer, sizeof(answer), stdin)) return false;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
        if (c == yes) return true;
        if (c == no) return false;
    }
}

bool ConsoleFrontend::ask_retry(const char *line) {
    clear_line();
    std::fprintf(stderr, "An error occurred during the build!\n%s\n", line);
    if (!interactive_) {
        std::fprintf(stderr, "Aborting the build (no terminal to ask whether to retry).\n");
        return false;
    }
    const bool retry = ask_yes_no("[R]etry or [A]bort?", 'r', 'a');
    redraw(true);
    return retry;
}

void ConsoleFrontend::show_error(const char *message) {
    clear_line();
    std::fprintf(stderr, "Error: %s\n", message);
}

bool ConsoleFrontend::confirm(const char *folder, const FolderMessageText &text) {
    clear_line();
    std::fprintf(stderr, "%s\n  %s\n%s\n", folder, text.primary, text.secondary);
    if (options_.assume_yes) {
        std::fprintf(stderr, "Continuing (--yes).\n");
        return true;
    }
    if (!interactive_) {
        std::fprintf(stderr,
                     "Not continuing: there is no terminal to ask; pass --yes to answer OK.\n");
        return false;
    }
    return ask_yes_no("Continue? [y/n]", 'y', 'n');
}

void ConsoleFrontend::refuse(const char *folder, const FolderMessageText &text) {
    clear_line();
    std::fprintf(stderr, "%s\n  %s\n%s\n", folder, text.primary, text.secondary);
}

void ConsoleFrontend::finish(const char *what) {
    fraction_ = 1.0;
    if (interactive_) {
        redraw(true);
        std::fputc('\n', stderr);
        line_drawn_ = false;
    }
    std::fprintf(stderr, "%s in %s\n", what, format_duration(elapsed_seconds()).c_str());
}

#include "console-frontend.h"
#include "quoting.h"

#include "file-classes.h"
#include "number-text.h"

#include <glib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

/* Set by SIGWINCH: the terminal changed its size, the bar is drawn anew. */
std::atomic<bool> resized{false};
// A signal handler may only touch a lock-free atomic: with a lock inside, it could wait forever
// for the very thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

// Only sets the flag, since stdio and ioctl work does not belong in a handler. The next redraw
// picks the flag up, so the bar changes at the next progress call and not at once.
void on_resize(int) {
    resized.store(true);
}

/* Characters counted as columns: a name's bytes as UTF-8 characters, or as
 * bytes when it is not UTF-8.  Control characters become '?', so that a
 * name cannot move the cursor. */
struct Text {
    std::string s;
    bool utf8;
    // Validity is tested on the raw bytes, but it holds after the replacement too: control bytes
    // are single ASCII characters, never part of a longer UTF-8 sequence, and '?' is also one
    // byte.
    explicit Text(const std::string &raw) : s(raw), utf8(g_utf8_validate(raw.data(), -1, nullptr)) {
        for (char &c : s) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // every accented letter would turn into '?'.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
    }
    size_t columns() const { return utf8 ? g_utf8_strlen(s.c_str(), -1) : s.size(); }
    /* The last n columns, after "...". */
    std::string tail(size_t n) const {
        // A text of 12 columns cut to n = 8 keeps 5: "..." and its last five characters. With n of
        // 3 or less nothing of the text would fit after the dots, so only dots are given.
        if (columns() <= n) return s;
        if (n <= 3) return std::string(n, '.');
        const size_t keep = n - 3;
        std::string cut = "...";
        if (!utf8) return cut.append(s, s.size() - keep, keep);
        // The offset is counted in characters, so the cut cannot fall inside a multi-byte one.
        return cut.append(g_utf8_offset_to_pointer(s.c_str(), long(columns() - keep)));
    }
};

}  // namespace

bool stderr_takes_bar() {
    const char *term = std::getenv("TERM");
    return isatty(STDERR_FILENO) && !(term && !std::strcmp(term, "dumb"));
}

std::string format_duration(double seconds) {
    // Written as a negation so that NaN, for which each comparison is false, becomes 0 along with
    // negative values.
    if (!(seconds >= 0)) seconds = 0;
    // Rounded once, before the split into fields, so that 59.6 gives "01:00" and never a seconds
    // field of 60. 3723 gives "1:02:03".
    long s = std::lround(seconds);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof(buf), "%02ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

std::string file_report_line(const FileReport &r, bool show_filename) {
    const bool known = static_cast<size_t>(r.file_class) < kFileClassCount;
    const char *kind = known ? class_info(r.file_class).label : "file";
    char head[64];
    std::snprintf(head, sizeof(head), "[%u/%u] %-9s", r.number, r.total, kind);
    std::string line = head;
    if (r.failure) {
        line += "  left out: " + std::string(r.failure);
    } else if (known && class_info(r.file_class).handling == ClassHandling::leave_out) {
        line += "  " + format_byte_size(r.bytes_in) + ", left out";
    } else {
        char time[32];
        std::snprintf(time, sizeof(time), "  %.2f s", r.seconds);
        line += "  " + format_byte_size(r.bytes_in) + " -> " + format_byte_size(r.bytes_out) + time;
    }
    if (show_filename) line += "  " + Text(quote_name(r.path)).s;
    return line;
}

std::string format_bar_line(int width, double fraction, const std::string &count, double elapsed,
                            const std::string &file) {
    /* The last column is never written: some terminals wrap there. */
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    char pct[8];
    // Rounded down, so 0.999 shows 99% and 100% appears only when the fraction has reached 1.
    std::snprintf(pct, sizeof(pct), "%3d%%", static_cast<int>(std::floor(fraction * 100)));
    const std::string core = std::string(pct) + "  " + count + "  " + format_duration(elapsed);
    std::string eta;
    // Assumes the rest goes at the average speed so far: 30 s at 25% leaves 30 * 0.75 / 0.25 = 90
    // s. In the first percent the divisor is so small that the estimate would jump about, so none
    // is shown.
    if (fraction > 0.01 && fraction < 1) {
        eta = "  " + format_duration(elapsed * (1 - fraction) / fraction) + " left";
    }
    constexpr size_t kMinBar = 10, kMaxBar = 50, kBarFrame = 3; /* "[" "] " */
    std::string rest = core + eta;
    // The time left goes first, then the bar. Passing both tests means at least 13 columns remain
    // beside rest, which also keeps the unsigned subtraction for bar from wrapping. For width 80
    // and a rest of 31 columns, bar is 79 - 31 - 3 = 45; with a file name it shrinks to 30 and
    // leaves 15 columns, two of them spaces before the name.
    if (rest.size() + kMinBar + kBarFrame > room) rest = core;
    if (rest.size() + kMinBar + kBarFrame > room) return Text(rest).tail(room);

    size_t bar = std::min(kMaxBar, room - rest.size() - kBarFrame);
    const Text name(file);
    std::string shown_file;
    if (!file.empty()) {
        /* The file gets what the bar leaves beyond its 30 columns. */
        bar = std::min<size_t>(bar, 30);
        const size_t left = room - rest.size() - kBarFrame - bar;
        // At least four columns must be left for the name, or a shortened one would be nothing but
        // dots.
        if (left > 2 + 3) shown_file = "  " + name.tail(left - 2);
    }
    const size_t filled = std::min(bar, static_cast<size_t>(fraction * static_cast<double>(bar)));
    std::string line = "[";
    line.append(filled, '#').append(bar - filled, '.').append("] ").append(rest).append(shown_file);
    return line;
}

ConsoleFrontend::ConsoleFrontend(Options options)
    : options_(options),
      interactive_(isatty(STDIN_FILENO) && isatty(STDERR_FILENO)),
      bar_(stderr_takes_bar() && !options.quiet),
      start_(std::chrono::steady_clock::now()) {
    if (bar_) {
        struct sigaction sa = {};
        sa.sa_handler = on_resize;
        // Lets a read that is waiting for an answer go on after a resize instead of failing with
        // EINTR, which ask_yes_no would take for the end of input.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, nullptr);
    }
}

ConsoleFrontend::~ConsoleFrontend() {
    if (bar_) std::signal(SIGWINCH, SIG_DFL);
}

void ConsoleFrontend::restart_clock() {
    start_ = std::chrono::steady_clock::now();
    // Must be reset together with start_: seconds from questions before the new start would
    // otherwise be taken off the new time.
    question_seconds_ = 0;
}

double ConsoleFrontend::elapsed_seconds() const {
    const double all =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return std::max(0.0, all - question_seconds_);
}

// Asked anew for each draw, so a resize needs no stored width. A terminal may report 0 columns;
// then COLUMNS is tried, and 80 is the last resort.
int ConsoleFrontend::terminal_width() const {
    struct winsize ws = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char *columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

void ConsoleFrontend::clear_line() {
    if (line_drawn_) {
        std::fputs("\r\033[K", stderr);
        line_drawn_ = false;
    }
}

std::string ConsoleFrontend::bar_line(int width) const {
    return format_bar_line(width, fraction_, count_, elapsed_seconds(),
                           options_.show_filenames ? file_ : std::string());
}

void ConsoleFrontend::redraw(bool force) {
    if (options_.quiet) return;
    const int percent = static_cast<int>(std::floor(std::clamp(fraction_, 0.0, 1.0) * 100));
    if (!bar_) {
        /* Plain lines: one per percent step. */
        if (percent != last_percent_) {
            // last_percent_ begins at -1, so the first call prints even at 0%. A change of the
            // count alone prints nothing, and force has no effect here.
            std::fprintf(stderr, "%3d%%  %s  %s\n", percent, count_.c_str(),
                         format_duration(elapsed_seconds()).c_str());
            last_percent_ = percent;
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Reading and clearing in one step keeps a resize that arrives in between from being lost.
    if (resized.exchange(false)) force = true;
    // At most about ten draws a second. A skipped draw loses nothing, because the stored values
    // appear in the next one.
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    std::fprintf(stderr, "\r\033[K%s", bar_line(terminal_width()).c_str());
    std::fflush(stderr);
    line_drawn_ = true;
}

void ConsoleFrontend::set_progress(double fraction, const char *) {
    fraction_ = fraction;
    redraw(false);
}

void ConsoleFrontend::set_status(const char *text) {
    status_ = text;
    note(text);
}

void ConsoleFrontend::show_current_file(const char *path) {
    file_ = path ? quote_name(path) : "";
    if (bar_ && options_.show_filenames) redraw(false);
}

void ConsoleFrontend::set_file_count(const char *text, bool) {
    if (text) count_ = text;
}

void ConsoleFrontend::note(const std::string &line) {
    if (options_.quiet) return;
    say(line);
}

void ConsoleFrontend::say(const std::string &line) {
    // Read before clear_line, which resets the flag. The redraw below is forced because the 100 ms
    // limit could otherwise leave the terminal without a bar.
    const bool was_drawn = line_drawn_;
    clear_line();
    std::fprintf(stderr, "%s\n", line.c_str());
    if (was_drawn) redraw(true);
    std::fflush(stderr);
}

void ConsoleFrontend::show_diagnostic(const char *text) {
    std::string line = text;
    // Captured lines are kept even with --quiet and lose all their trailing line breaks, while a
    // shown one loses just one.
    if (captured_) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        captured_->push_back(line);
        return;
    }
    /* Shown as it is, ended by one line break. */
    if (!line.empty() && line.back() == '\n') line.pop_back();
    say(line);
}

void ConsoleFrontend::file_done(const FileReport &report) {
    if (options_.verbose) note(file_report_line(report, options_.show_filenames));
}

bool ConsoleFrontend::ask_yes_no(const char *prompt, char yes, char no) {
    const auto asked = std::chrono::steady_clock::now();
    bool answer_yes = false;
    for (;;) {
        std::fprintf(stderr, "%s ", prompt);
        std::fflush(stderr);
        char answer[64];
        // End of input counts as no. Only the first character matters, in either case, so yes and
        // no must be passed in lower case; another answer repeats the question.
        if (!std::fgets(answer, sizeof(answer), stdin)) break;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
        if (c == yes || c == no) {
            answer_yes = c == yes;
            break;
        }
    }
    question_seconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    return answer_yes;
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
    std::fprintf(stderr, "%s\n  %s\n%s\n", quote_name(folder).c_str(), text.primary,
                 text.secondary);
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

void ConsoleFrontend::refuse(const char *folder, const FolderMessageText &text,
                             const std::string &reason) {
    clear_line();
    std::fprintf(stderr, "%s\n  %s\n", quote_name(folder).c_str(), text.primary);
    if (!reason.empty()) std::fprintf(stderr, "  %s\n", reason.c_str());
    std::fprintf(stderr, "%s\n", text.secondary);
}

void ConsoleFrontend::finish(const char *what) {
    fraction_ = 1.0;
    if (bar_) {
        redraw(true);
        std::fputc('\n', stderr);
        // The finished bar stays on its own line; with the flag still set, the next message would
        // send an erase sequence and draw the bar again.
        line_drawn_ = false;
    }
    if (what) std::fprintf(stderr, "%s in %s\n", what, format_duration(elapsed_seconds()).c_str());
}

}  // namespace ostevin

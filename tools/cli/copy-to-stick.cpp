/*
 * ostevin-psp copy-to-stick: a finished game folder onto a mounted Memory
 * Stick (stick-copy.h), with the choice of the stick, the question when it
 * cannot hold two copies, a bar with bytes, speed and time left, and the
 * line that says when the PSP may be unplugged.
 */
#include "command-line.h"
#include "commands.h"
#include "console-frontend.h"
#include "interrupt.h"
#include "json-writer.h"
#include "number-text.h"
#include "stick-copy.h"
#include "stick-mounts.h"

#include <glib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "copy-to-stick",
    "GAMEFOLDER [STICK]",
    "Copies the game folder GAMEFOLDER (EBOOT.PBP and ostevin.dat) into PSP/GAME on a\n"
    "Memory Stick, as PSP/GAME/NAME (NAME: GAMEFOLDER's own name, or --name).\n"
    "STICK is the stick's mount point or any folder on it; without it the mounted\n"
    "sticks are found (a PSP in USB mode, a card reader), and several are a choice.\n"
    "\n"
    "Everything is checked before a byte is written: the game folder, the room on\n"
    "the stick, FAT's 4 GiB file limit, that the stick can be written.  Files whose\n"
    "size and SHA-256 equal the stick's copy are not written again; the others go\n"
    "into a hidden folder beside the game's, are read back from the stick and\n"
    "checked, and only then does the new copy replace the earlier one.  A stop at\n"
    "any moment (Ctrl-C) leaves the earlier copy as it was.",
    "When the stick cannot hold both copies, it asks whether to remove the earlier\n"
    "one first (--replace-in-place answers yes; without a terminal it is a refusal).\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error, 130 stopped by\n"
    "Ctrl-C (143 by SIGTERM).",
};

struct Args {
    gchar *name = nullptr;
    gboolean replace_in_place = FALSE;
    gboolean eject = FALSE;
    gboolean json = FALSE;
    gboolean quiet = FALSE;
    ~Args() { g_free(name); }
};

struct CopyLine {
    Args args;
    CommandLine line{kHelp};
    CopyLine() {
        line.add_main({
            {"name", 'n', 0, G_OPTION_ARG_STRING, &args.name,
             "the folder's name in PSP/GAME (default: GAMEFOLDER's own)", "NAME"},
            {"replace-in-place", 0, 0, G_OPTION_ARG_NONE, &args.replace_in_place,
             "when the stick cannot hold two copies, remove the earlier one first", nullptr},
            {"eject", 0, 0, G_OPTION_ARG_NONE, &args.eject,
             "unmount the stick when the copy is done", nullptr},
            {"json", 0, 0, G_OPTION_ARG_NONE, &args.json,
             "print a report in JSON on standard output", nullptr},
            {"quiet", 'q', 0, G_OPTION_ARG_NONE, &args.quiet,
             "show errors and the final lines only", nullptr},
        });
    }
};

/* "12.3 MB/s". */
std::string speed_text(double bytes_per_second) {
    return format_byte_size(static_cast<uint64_t>(std::max(0.0, bytes_per_second))) + "/s";
}

/* The progress line of a copy in at most width columns: "[####....]  42%
 * Writing  120 MB of 280 MB  12.3 MB/s  00:12 left", the bar and then the
 * speed and time left dropped when they do not fit. */
std::string stick_bar_line(int width, const StickProgress &p) {
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
    const double fraction =
        p.total ? std::clamp(static_cast<double>(p.done) / static_cast<double>(p.total), 0.0, 1.0)
                : 1.0;
    char pct[8];
    std::snprintf(pct, sizeof(pct), "%3d%%", static_cast<int>(std::floor(fraction * 100)));
    std::string core = std::string(pct) + "  " + stick_phase_text(p.phase) + "  " +
                       format_byte_size(p.done) + " of " + format_byte_size(p.total);
    std::string rate;
    if (p.seconds > 0.2 && p.done > 0) {
        const double speed = static_cast<double>(p.done) / p.seconds;
        rate = "  " + speed_text(speed);
        if (p.done < p.total) {
            rate += "  " + format_duration(static_cast<double>(p.total - p.done) / speed) + " left";
        }
    }
    std::string rest = core + rate;
    if (rest.size() > room) rest = core;
    if (rest.size() > room) return rest.substr(0, room);
    constexpr size_t kMinBar = 10, kMaxBar = 40, kFrame = 3;
    if (rest.size() + kMinBar + kFrame > room) return rest;
    const size_t bar = std::min(kMaxBar, room - rest.size() - kFrame);
    const size_t filled = static_cast<size_t>(fraction * static_cast<double>(bar));
    std::string line = "[";
    line.append(filled, '#').append(bar - filled, '.').append("] ").append(rest);
    return line;
}

/* The terminal side of a copy: the bar on a terminal, a line a percent
 * without one, the question on the terminal. */
class ConsoleStickUser final : public StickUser {
  public:
    ConsoleStickUser(bool quiet)
        : quiet_(quiet),
          bar_(stderr_takes_bar() && !quiet),
          interactive_(isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {}

    void progress(const StickProgress &p) override {
        if (quiet_) return;
        const int percent = p.total
                                ? static_cast<int>(std::floor(100.0 * static_cast<double>(p.done) /
                                                              static_cast<double>(p.total)))
                                : 100;
        const bool new_phase = p.phase != phase_ || !started_;
        phase_ = p.phase;
        started_ = true;
        if (!bar_) {
            if (new_phase || percent != percent_) {
                std::fprintf(stderr, "%s\n", stick_bar_line(200, p).c_str() + 0);
                percent_ = percent;
            }
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (new_phase && drawn_) std::fputc('\n', stderr);
        if (!new_phase && p.done < p.total && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::fprintf(stderr, "\r\033[K%s", stick_bar_line(width(), p).c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    void note(const std::string &line) override {
        if (!quiet_) say(line);
    }

    void say(const std::string &line) {
        end_bar();
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    bool replace_in_place(const std::string &question) override {
        say(question);
        if (!interactive_) {
            say("Not removing it: there is no terminal to ask; pass --replace-in-place to "
                "answer yes.");
            return false;
        }
        return ask_yes_no("Remove the earlier copy first? [y/n]");
    }

    bool ask_yes_no(const char *prompt) {
        for (;;) {
            std::fprintf(stderr, "%s ", prompt);
            std::fflush(stderr);
            char answer[64];
            if (!std::fgets(answer, sizeof(answer), stdin)) return false;
            const char c = static_cast<char>(g_ascii_tolower(answer[0]));
            if (c == 'y' || c == 'n') return c == 'y';
        }
    }

    /* A number from 1 to count, or 0 when none is chosen. */
    size_t ask_number(size_t count) {
        for (;;) {
            std::fprintf(stderr, "Which one? [1-%zu, q to quit] ", count);
            std::fflush(stderr);
            char answer[64];
            if (!std::fgets(answer, sizeof(answer), stdin) || answer[0] == 'q') return 0;
            const long n = std::strtol(answer, nullptr, 10);
            if (n >= 1 && static_cast<size_t>(n) <= count) return static_cast<size_t>(n);
        }
    }

    void end_bar() {
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            drawn_ = false;
        }
    }

    /* Ends the bar where it stands. */
    void finish_bar() {
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

    bool interactive() const { return interactive_; }

  private:
    int width() const {
        struct winsize ws = {};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
        return 80;
    }

    bool quiet_;
    bool bar_;
    bool interactive_;
    bool started_ = false;
    bool drawn_ = false;
    StickProgress::Phase phase_ = StickProgress::Phase::comparing;
    int percent_ = -1;
    std::chrono::steady_clock::time_point last_{};
};

constexpr const char kNoStick[] =
    "No Memory Stick found. Connect the PSP with its USB cable and choose USB Connection in "
    "its Settings menu (or put the stick into a card reader), then try again; or name the "
    "stick's folder: ostevin-psp copy-to-stick GAMEFOLDER STICK.";

/* The stick to copy onto: the one named, the one mounted, or the one
 * chosen.  False after saying why there is none. */
bool choose_stick(const std::vector<std::string> &ops, ConsoleStickUser &user, StickMount &stick,
                  StickResult &refusal) {
    if (ops.size() == 2) {
        refusal = stick_for_path(ops[1], stick);
        return refusal.ok();
    }
    const std::vector<StickMount> sticks = find_sticks();
    std::vector<StickMount> sure, fresh;
    for (const StickMount &s : sticks) (s.has_psp_folder ? sure : fresh).push_back(s);
    if (sure.size() == 1) {
        stick = sure[0];
        user.note("Memory Stick: " + stick_description(stick));
        return true;
    }
    const std::vector<StickMount> &offered = sure.empty() ? fresh : sure;
    if (offered.empty()) {
        refusal = StickResult{StickResult::What::no_stick, "", ENOENT, kNoStick};
        return false;
    }
    std::string list;
    for (size_t k = 0; k < offered.size(); k++) {
        list += "  " + std::to_string(k + 1) + ". " + stick_description(offered[k]) + "\n";
    }
    list.pop_back();
    const bool sure_ones = !sure.empty();
    const std::string head =
        sure_ones ? "Several Memory Sticks are mounted:"
                  : "No mount holds a PSP folder, but these removable FAT volumes may be fresh "
                    "Memory Sticks (PSP/GAME would be made on it):";
    if (!user.interactive()) {
        refusal = StickResult{StickResult::What::no_stick, "", 0,
                              head + "\n" + list +
                                  "\nName the one to use: ostevin-psp copy-to-stick GAMEFOLDER "
                                  "STICK."};
        return false;
    }
    user.say(head + "\n" + list);
    const size_t n = user.ask_number(offered.size());
    if (n == 0) {
        refusal = StickResult{StickResult::What::declined, "", 0,
                              "No stick chosen; nothing was written."};
        return false;
    }
    stick = offered[n - 1];
    return true;
}

void print_json(const std::string &game, const StickMount &stick, const StickResult &result,
                const StickCopyReport &report, double seconds, int ejected) {
    JsonWriter j;
    j.begin_object().member("command", "copy-to-stick").member("ok", result.ok());
    j.member("gamefolder", game).member("stick", stick.root);
    if (!report.destination.empty()) j.member("destination", report.destination);
    j.member("replaced", report.replaced).member("in_place", report.in_place);
    j.member("unchanged", report.unchanged);
    j.key("files").begin_array();
    for (const StickCopyReport::File &f : report.files) {
        j.begin_object().member("name", f.name).member("size", f.size);
        j.member("written", f.written).end_object();
    }
    j.end_array();
    j.member("files_written", report.files_written).member("bytes_written", report.bytes_written);
    j.member("write_seconds", report.write_seconds).member("verify_seconds", report.verify_seconds);
    j.member("seconds", seconds);
    if (ejected >= 0) j.member("ejected", ejected == 1);
    if (!result.ok()) {
        j.key("failure").begin_object().member("what", stick_result_name(result.what));
        j.member("path", result.path).member("errno", result.errnum);
        j.member("message", result.message).end_object();
    }
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
}

}  // namespace

std::string describe_copy_to_stick(HelpKind kind) {
    CopyLine c;
    return describe_command(c.line, kind);
}

int cmd_copy_to_stick(int argc, char **argv) {
    CopyLine c;
    if (const std::optional<int> status =
            c.line.parse(argc, argv, 1, 2, "GAMEFOLDER and optionally STICK"))
        return *status;
    const std::vector<std::string> &ops = c.line.operands();
    StickCopyRequest request;
    request.game_folder = ops[0];
    if (c.args.name) request.name = c.args.name;
    request.replace_in_place = c.args.replace_in_place;
    if (const std::string problem = stick_name_problem(stick_game_name(request));
        !problem.empty() && c.args.name) {
        return usage_error("copy-to-stick", "--name '%s' cannot be a folder on the stick: %s",
                           c.args.name, problem.c_str());
    }

    ConsoleStickUser user(c.args.quiet);
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    StickMount stick;
    StickCopyReport report;
    StickResult result;
    if (!choose_stick(ops, user, stick, result)) {
        user.say("ostevin-psp copy-to-stick: " + result.message);
        if (c.args.json) print_json(request.game_folder, stick, result, report, seconds(), -1);
        return 1;
    }
    request.stick_root = stick.root;
    const std::string name = stick_game_name(request);

    /* At Ctrl-C what the copy has written goes, and the earlier copy is
     * put back as it was. */
    StopOnSignal stop({}, [&](const std::function<bool()> &) {
        (void)undo_unfinished_copy(request.stick_root, name, true);
        std::fprintf(stderr, "%sThe copy was stopped; the Memory Stick keeps the copy it had.\n",
                     stderr_takes_bar() ? "\r\033[K" : "");
    });
    stop.started();
    result = copy_to_stick(request, user, report);
    user.finish_bar();
    if (!result.ok()) {
        user.say("ostevin-psp copy-to-stick: " + result.message);
        if (c.args.json) print_json(request.game_folder, stick, result, report, seconds(), -1);
        return 1;
    }
    if (report.unchanged) {
        user.note("The copy in " + report.destination + " is the same as " + request.game_folder +
                  ": nothing was written.");
    } else {
        const unsigned kept = static_cast<unsigned>(report.files.size()) - report.files_written;
        user.note("Copied " + request.game_folder + " to " + report.destination + ": " +
                  format_count(report.files_written) + " files written (" +
                  format_byte_size(report.bytes_written) + "), " + format_count(kept) +
                  " unchanged; read back and checked.");
    }
    int ejected = -1;
    int status = 0;
    if (c.args.eject) {
        std::string message;
        const StickResult e = eject_stick(stick.root, message);
        ejected = e.ok();
        user.say(message);
        if (e.ok()) {
            user.say("You can unplug the PSP now.");
        } else {
            status = 1;
        }
    } else {
        user.say("You can unplug the PSP now.");
    }
    if (c.args.json) print_json(request.game_folder, stick, result, report, seconds(), ejected);
    return status;
}

}  // namespace ostevin

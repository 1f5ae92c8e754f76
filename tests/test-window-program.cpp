/*
 * The built program: its usage line, and a run driven from outside with
 * xdotool on a display of its own, as a person would: folders typed into
 * the choosers, the build, Quit.
 */
#include "window-harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using namespace ostevin;

#ifndef OSTEVIN_WINDOW_BIN
#error "OSTEVIN_WINDOW_BIN must name the built window program"
#endif
#ifndef OSTEVIN_WINDOW_HELPER
#error "OSTEVIN_WINDOW_HELPER must name the window test helper program"
#endif

namespace fs = std::filesystem;

namespace {

TEST(WindowProgram, AnArgumentGivesTheUsageLineAndStatusOne) {
    for (const char *args : {"extra", "--help", "a b"}) {
        std::string out;
        const int status =
            run_command(std::string("env -u DISPLAY ") + OSTEVIN_WINDOW_BIN + " " + args, &out);
        EXPECT_EQ(status, 1) << args;
        EXPECT_EQ(out, std::string("Usage: ") + OSTEVIN_WINDOW_BIN + "\n") << args;
    }
}

/* A program started on the private display. */
class Program {
  public:
    Program(const std::string &display, const std::string &path, const fs::path &log,
            const fs::path &home) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    /* Its exit status once it has ended within ms milliseconds. */
    std::optional<int> wait(int ms) {
        for (int waited = 0; !status_ && waited <= ms; waited += 50) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            g_usleep(50000);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Point {
    int x = 0, y = 0;
};

/* The layout the helper mode prints: "name x y" lines. */
std::map<std::string, Point> parse_layout(const std::string &text) {
    std::map<std::string, Point> layout;
    std::istringstream in(text);
    std::string name;
    Point p;
    while (in >> name >> p.x >> p.y) layout[name] = p;
    return layout;
}

TEST(WindowProgram, DrivenFromOutsideLikeAPerson) {
    if (run_command("command -v xdotool") != 0) GTEST_SKIP() << "xdotool is not installed";
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "could not start Xvfb";
    const std::string env = "DISPLAY=" + display.name() + " ";

    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path pspin = tmp / "in";
    /* Typed as "~/game": the program's home is a folder of the test's. */
    const fs::path gameout = home / "game";
    fs::create_directories(home);
    make_pspdata(pspin);

    /* Where the widgets are, the finished page showing this game folder. */
    std::string out;
    ASSERT_EQ(run_command(env + shell_quote(OSTEVIN_WINDOW_HELPER) + " --print-layout " +
                              shell_quote(gameout.string()) + " 2>/dev/null",
                          &out),
              0)
        << out;
    const std::map<std::string, Point> layout = parse_layout(out);
    for (const char *name : {"radio_reuse", "button_reuse_pspin", "button_reuse_gameout",
                             "button_build_reuse", "button_build_quit"}) {
        ASSERT_EQ(layout.count(name), 1u) << name << " missing from layout:\n" << out;
    }

    Program program(display.name(), OSTEVIN_WINDOW_BIN, tmp / "program.log", home);

    auto xdo = [&](const std::string &args, std::string *result = nullptr) {
        return run_command(env + "timeout 20 xdotool " + args, result);
    };
    std::string wid;
    ASSERT_EQ(xdo("search --sync --onlyvisible --name '^Ostevin PSP Builder$'", &wid), 0) << wid;
    wid = wid.substr(0, wid.find('\n'));
    auto origin = [&] {
        std::string geometry;
        xdo("getwindowgeometry --shell " + wid, &geometry);
        Point p;
        std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &p.x);
        std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &p.y);
        return p;
    };
    auto click_on = [&](const char *name) {
        const Point o = origin(), p = layout.at(name);
        g_usleep(300000);
        /* Away first: a move --sync to where the pointer is already waits
         * for a motion that never comes (until a time-out). */
        xdo("mousemove 0 0");
        return xdo("mousemove --sync " + std::to_string(o.x + p.x) + " " +
                   std::to_string(o.y + p.y) + " click 1");
    };
    auto visible = [&](const std::string &title) {
        std::string found;
        return run_command(env + "xdotool search --onlyvisible --name '^" + title + "$'", &found) ==
                   0 &&
               !found.empty();
    };
    /* Opens a chooser with its button, opens the location field (Ctrl+L),
     * types the folder over whatever is there, drops an inline completion
     * (Delete) and answers once with the given keys (Return, or Alt+O for
     * the OK button).  Returns what went wrong, or nothing. */
    auto choose_by_typing = [&](const char *button, const std::string &title,
                                const std::string &typed, const char *answer) -> std::string {
        if (click_on(button) != 0) return "could not click " + std::string(button);
        std::string cid;
        if (xdo("search --sync --onlyvisible --name '^" + title + "$'", &cid) != 0) {
            return "no chooser " + title;
        }
        cid = cid.substr(0, cid.find('\n'));
        g_usleep(500000);
        xdo("windowfocus --sync " + cid);
        for (const char *keys : {"ctrl+l", "ctrl+a"}) {
            xdo(std::string("key --clearmodifiers ") + keys);
            g_usleep(400000);
        }
        xdo("type --delay 15 " + shell_quote(typed));
        g_usleep(300000);
        xdo("key Delete");
        g_usleep(300000);
        xdo(std::string("key --clearmodifiers ") + answer);
        for (int i = 0; i < 50 && visible(title); i++) g_usleep(100000);
        if (visible(title)) return title + " still open";
        return "";
    };

    /* The window manager gets the application icon. */
    std::string icon;
    run_command(env + "xprop -id " + wid + " _NET_WM_ICON", &icon);
    EXPECT_TRUE(icon.starts_with("_NET_WM_ICON(CARDINAL) = ")) << icon;

    ASSERT_EQ(click_on("radio_reuse"), 0);
    ASSERT_EQ(choose_by_typing("button_reuse_pspin",
                               "Select the existing PSP data folder:", pspin.string(), "Return"),
              "");
    /* Folders not there yet, typed as a whole path and from the home
     * folder's sign: each is made and taken at once. */
    const fs::path typed = tmp / "typed/game";
    ASSERT_EQ(choose_by_typing("button_reuse_gameout",
                               "Choose a name for the output folder:", typed.string(), "Return"),
              "");
    EXPECT_TRUE(fs::is_directory(typed));
    ASSERT_EQ(choose_by_typing("button_reuse_gameout",
                               "Choose a name for the output folder:", "~/game", "alt+o"),
              "");
    EXPECT_TRUE(fs::is_directory(gameout));
    ASSERT_EQ(click_on("button_build_reuse"), 0);

    /* The package is written last; when it has stopped growing the build
     * is over. */
    const fs::path package = gameout / "ostevin.dat";
    uintmax_t last = 0;
    int steady = 0;
    for (int i = 0; i < 600 && steady < 10; i++) {
        g_usleep(100000);
        std::error_code ec;
        const uintmax_t size = fs::file_size(package, ec);
        steady = !ec && size == last && fs::exists(gameout / "EBOOT.PBP") ? steady + 1 : 0;
        if (!ec) last = size;
    }
    ASSERT_EQ(steady, 10) << "the build did not finish; log:\n" << read_file(tmp / "program.log");
    EXPECT_FALSE(program.wait(0).has_value()) << "the window closed by itself";
    ASSERT_EQ(click_on("button_build_quit"), 0);
    const std::optional<int> status = program.wait(10000);
    ASSERT_TRUE(status.has_value()) << "still running after Quit";
    EXPECT_EQ(*status, 0) << read_file(tmp / "program.log");
    EXPECT_EQ(read_file(package).substr(0, 4), "PKG\n");
    EXPECT_EQ(read_file(gameout / "EBOOT.PBP").substr(0, 4), std::string("\0PBP", 4));
}

}  // namespace

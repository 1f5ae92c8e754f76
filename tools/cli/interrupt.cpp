#include "interrupt.h"

#include "console-frontend.h"

#include "temp-files.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ostevin {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

/* What ends the watch: sent to the watching thread alone, and taken only
 * once the watch is over (from anyone else it is passed over). */
int wake_signal() {
    return SIGRTMIN + 3;
}

/* The stop signals and the wake signal. */
sigset_t watched_signals() {
    sigset_t set = stop_signals();
    sigaddset(&set, wake_signal());
    return set;
}

bool file_exists(const std::string &folder, const char *name, long *mtime) {
    GStatBuf st;
    const std::string path = folder + "/" + name;
    if (g_stat(path.c_str(), &st) != 0) return false;
    *mtime = static_cast<long>(st.st_mtime);
    return true;
}

}  // namespace

std::string stop_line(const std::vector<StopFolder> &folders, bool started, long since) {
    if (!started) return "Stopped before the build began; nothing was changed.";
    std::string incomplete, unchanged, complete;
    auto add = [](std::string &list, const std::string &path) {
        list += (list.empty() ? "" : ", ") + path;
    };
    for (const StopFolder &f : folders) {
        long t1 = 0, t2 = 0;
        if (f.kind == StopFolder::psp_data) {
            if (file_exists(f.path, "data-version.txt", &t1)) {
                add(complete, f.path);
            } else {
                add(incomplete, f.path + " (no data-version.txt: reuse refuses it)");
            }
        } else if (file_exists(f.path, "ostevin.dat", &t1) &&
                   file_exists(f.path, "EBOOT.PBP", &t2)) {
            add(t1 >= since || t2 >= since ? complete : unchanged, f.path);
        } else {
            add(incomplete, f.path);
        }
    }
    std::string line = "Stopped.";
    if (!incomplete.empty()) line += " Left incomplete: " + incomplete + ".";
    if (!complete.empty()) line += " Complete: " + complete + ".";
    if (!unchanged.empty()) line += " Not changed: " + unchanged + ".";
    return line;
}

StopOnSignal::StopOnSignal(std::vector<StopFolder> folders, StopOnSignal::BeforeStop before_stop)
    : folders_(std::move(folders)),
      before_stop_(std::move(before_stop)),
      started_at_(static_cast<long>(std::time(nullptr))) {
    const sigset_t set = watched_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this] { watch(); });
}

StopOnSignal::~StopOnSignal() {
    done_.store(true);
    /* Woken at once rather than at its next look. */
    pthread_kill(watcher_.native_handle(), wake_signal());
    watcher_.join();
    const sigset_t set = watched_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopOnSignal::started() {
    started_at_ = static_cast<long>(std::time(nullptr));
    started_.store(true);
}

void StopOnSignal::watch() {
    const sigset_t set = watched_signals();
    int sig = -1;
    while (!done_.load()) {
        sig = sigwaitinfo(&set, nullptr);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
    if (sig != SIGINT && sig != SIGTERM) return;
    /* The build is held first: the temporary files are removed under the
     * lock that renaming them takes, so none is renamed or made after
     * this, and nothing more is said, as the two streams are kept locked
     * until the process ends.  The other threads go on only up to their
     * next rename or line. */
    flockfile(stdout);
    flockfile(stderr);
    remove_temp_files_and_hold();
    /* Then what fits in a short time is kept: nothing at SIGTERM, and
     * nothing more once another stop signal comes. */
    if (before_stop_ && started_.load() && sig == SIGINT) {
        const auto until = std::chrono::steady_clock::now() + kStopStoreBudget;
        before_stop_([&] {
            sigset_t pending;
            if (sigpending(&pending) == 0 &&
                (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
                return false;
            }
            return std::chrono::steady_clock::now() < until;
        });
    }
    if (!folders_.empty()) {
        const std::string line = stop_line(folders_, started_.load(), started_at_);
        std::fprintf(stderr, "%s%s\n", stderr_takes_bar() ? "\r\033[K" : "", line.c_str());
        std::fflush(stderr);
    }
    /* End by the signal itself, as a shell expects of a program stopped
     * by it. */
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
}

}  // namespace ostevin

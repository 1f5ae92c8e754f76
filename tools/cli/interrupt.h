/*
 * Ctrl-C and SIGTERM during a build: the build stops at once, its
 * temporary files are removed, one line says which folders are left
 * incomplete, and the process ends by the signal (exit status 130 for
 * Ctrl-C, 143 for SIGTERM), so that a script running builds stops too.
 */
#ifndef OSTEVIN_CLI_INTERRUPT_H
#define OSTEVIN_CLI_INTERRUPT_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ostevin {

/* A folder a build writes, as the line at a stop describes it. */
struct StopFolder {
    enum Kind {
        psp_data, /* complete once "data-version.txt" is in it */
        game,     /* complete with "ostevin.dat" and "EBOOT.PBP" */
    } kind;
    std::string path;
};

/* How long a Ctrl-C may spend keeping what the build made. */
constexpr std::chrono::milliseconds kStopStoreBudget{1000};

/* Watches for the two signals while it lives, on a thread that sleeps
 * until one comes (its end wakes it with a signal of its own, so that it
 * goes at once).  Made on the main thread before any other thread starts,
 * so that every thread leaves the signals to it.  At a Ctrl-C once the build has started,
 * before_stop (when given) runs on the watching thread once the build is held, and is to go on only
 * while go_on() is true (for at most kStopStoreBudget, and not past another
 * stop signal); at SIGTERM it does not run.  With no folders, nothing is
 * said: the temporary files are removed and the process ends (for a
 * command that writes files of its own, such as pkg extract). */
class StopOnSignal {
  public:
    using BeforeStop = std::function<void(const std::function<bool()> &go_on)>;
    explicit StopOnSignal(std::vector<StopFolder> folders, BeforeStop before_stop = nullptr);
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal &) = delete;
    StopOnSignal &operator=(const StopOnSignal &) = delete;

    /* From now on the build writes into its folders (before, a stop has
     * changed nothing). */
    void started();

  private:
    void watch();

    std::vector<StopFolder> folders_;
    BeforeStop before_stop_;
    std::atomic<bool> started_{false};
    std::atomic<bool> done_{false};
    long started_at_ = 0; /* seconds since the epoch */
    std::thread watcher_;
};

/* The line said at a stop, from what is in the folders now: a folder
 * written since since (seconds since the epoch) is new. */
std::string stop_line(const std::vector<StopFolder> &folders, bool started, long since);

}  // namespace ostevin

#endif

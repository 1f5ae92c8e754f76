/*
 * Helpers shared by the tests: a scripted front end, temporary folders and
 * small file utilities.
 */
#ifndef OSTEVIN_TEST_SUPPORT_H
#define OSTEVIN_TEST_SUPPORT_H

#include "frontend.h"
#include "result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostevin {

/* A front end that records what the build steps show and answers the
 * Abort/Retry question from a script. */
class ScriptedFrontend final : public Frontend {
  public:
    ScriptedFrontend();
    ~ScriptedFrontend() override;

    void set_progress(double fraction, const char *text) override;
    void pump_events() override;
    void set_status(const char *text) override;
    void show_current_file(const char *path) override;
    void set_file_count(const char *text, bool sensitive) override;
    bool ask_retry(const char *line) override;
    void show_error(const char *message) override;
    /* Records the line and writes it to standard error, as the default. */
    void show_diagnostic(const char *text) override;

    /* Called for each Abort/Retry question with the failure line; returns
     * true for Retry.  Unset: every question is answered with Abort (and
     * the question printed to standard error). */
    std::function<bool(const std::string &line)> on_retry;
    /* Questions a test allows: a Retry that can never succeed would
     * otherwise ask for ever.  One more fails the test with the question
     * it was asked and answers Abort, which ends the build (status 1). */
    size_t max_questions = 20;
    /* Called at every event pump. */
    std::function<void()> on_pump;
    /* What core_lender() gives (none by default). */
    CoreLender *lender = nullptr;
    CoreLender *core_lender() override { return lender; }

    std::vector<double> progress; /* every fraction set */
    std::vector<std::string> progress_text;
    std::vector<std::string> statuses;
    std::vector<size_t> status_at;        /* progress.size() when each status was set */
    std::vector<std::string> files;       /* every current file shown */
    std::vector<std::string> counts;      /* every count text set */
    std::vector<size_t> count_at;         /* progress.size() when each count was set */
    std::vector<std::string> retry_lines; /* every Abort/Retry question */
    std::vector<std::string> errors;      /* every error message */
    std::vector<std::string> diagnostics; /* every detail line */
    /* All of the above but the progress, in the order shown: "status: ",
     * "file: ", "count: ", "ask: ", "error: " or "detail: " and the text. */
    std::vector<std::string> transcript;
    int pumps = 0;
};

/* Success, or the failure named: EXPECT_TRUE(succeeded(step(...))). */
testing::AssertionResult succeeded(const Result &result);
/* What a front end does with a build's result: nothing on success;
 * otherwise a refusal's message is shown as an error (ui_show_error) and
 * the process ends with status 1, as the front ends end a build.  For
 * tests that run a build step to its end in a death test. */
void end_like_a_front_end(const Result &result);

/* A fresh empty folder, removed with everything in it at the end. */
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string &rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

/* Writes bytes to a file, creating its parent folders. */
void write_file(const std::filesystem::path &path, const std::string &bytes);
/* Writes each file of a tree: path relative to root to bytes. */
void write_files(const std::filesystem::path &root,
                 const std::map<std::string, std::string> &files);
/* Reads a whole file (empty when missing). */
std::string read_file(const std::filesystem::path &path);
/* Every regular file below root: relative path ('/'-separated) to bytes. */
std::map<std::string, std::string> read_tree(const std::filesystem::path &root);

/* Compares two files, or two folders: first the lists of paths, then each
 * file in turn, a block at a time, so neither is held whole.  Empty when
 * they are the same; otherwise the first few differences ("only in ...",
 * the sizes, the first byte that differs), one per line. */
std::string file_differences(const std::filesystem::path &a, const std::filesystem::path &b);
std::string tree_differences(const std::filesystem::path &a, const std::filesystem::path &b,
                             size_t max_shown = 5);

/* The files a build keeps beside its outputs while it runs, below folder
 * (links not followed): its temporary files and its lock files. */
std::vector<std::string> build_leftovers(const std::filesystem::path &folder);

/* The conformance data folder (OSTEVIN_TESTDATA), or empty when it is
 * absent; tests that need it call GTEST_SKIP() with a message then. */
std::filesystem::path testdata_dir();
#define REQUIRE_TESTDATA(sub)                                                          \
    do {                                                                               \
        if (testdata_dir().empty() || !std::filesystem::exists(testdata_dir() / sub))  \
            GTEST_SKIP() << "conformance data not found (set OSTEVIN_TESTDATA): " sub; \
    } while (0)

/* Built with AddressSanitizer or ThreadSanitizer, which reserve address
 * space and memory of their own (GCC and clang name them differently). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

/* The ostevin-psp program built with the tests (OSTEVIN_CLI). */
std::string cli_path();
/* Runs a shell command; returns its exit status, with its standard output
 * and standard error (merged) in *output when given. */
int run_command(const std::string &command, std::string *output = nullptr);
/* As run_command, but a command that has not ended within seconds is ended
 * (its process group killed): *finished tells which, the status is then -1
 * and *output holds what it printed until then.  For a build that could
 * wait for ever, so that the test fails in seconds, saying so. */
int run_command_within(const std::string &command, double seconds, std::string *output,
                       bool *finished);
/* The in-process form of run_command_within: runs fn on a thread of its
 * own and returns once it has.  One that has not returned within seconds
 * fails the test with what it was doing and ends the test program at once
 * (status 1): it cannot be stopped from outside, and it still uses the
 * test's objects and folders.  For a build that could wait for ever. */
void call_within(double seconds, const std::string &what, const std::function<void()> &fn);
/* What a program run on a pseudo-terminal did: its status as waitpid()
 * gives it (-1 when it could not start) and all it printed. */
struct PtyResult {
    int status = -1;
    std::string output;
};
/* Runs argv (argv[0] the program's path) on a new pseudo-terminal columns
 * wide (0: the system's default size), with the settings env changed (a
 * null value unsets one).  on_output sees everything printed so far after
 * each read and may write to the terminal (answers, Ctrl-C) or resize it
 * through the master descriptor.  A program that has not ended within
 * 120 s fails the test, with what it printed, and is killed. */
PtyResult run_on_terminal(const std::vector<std::string> &argv, int columns,
                          const std::vector<std::pair<std::string, const char *>> &env,
                          const std::function<void(const std::string &, int)> &on_output);
/* Runs ostevin-psp with args (words of a shell command) and no terminal on
 * standard input; as run_command. */
int cli(const std::string &args, std::string *output = nullptr);
/* Writes the small sample PC data folder into dir (ostevin-psp sample-data
 * with the options given); a failure fails the test with the command's
 * output.  Call within ASSERT_NO_FATAL_FAILURE(). */
void write_sample_pcdata(const std::filesystem::path &dir, const std::string &options = "");
/* The path as one word of a shell command. */
std::string shell_quote(const std::filesystem::path &path);

}  // namespace ostevin

#endif

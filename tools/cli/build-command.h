/*
 * What the build commands (generate, reuse) share: their options, the
 * folder checks with their questions, and the console front end.
 */
#ifndef OSTEVIN_CLI_BUILD_COMMAND_H
#define OSTEVIN_CLI_BUILD_COMMAND_H

#include "command-line.h"
#include "console-frontend.h"
#include "engine-files.h"
#include "build-runs.h"
#include "folder-checks.h"

#include <glib.h>

#include <cstdint>
#include <optional>

#include <string>

namespace ostevin {

/* The option storage of a build command, as GOptionContext fills it. */
struct BuildArgs {
    gboolean yes = FALSE;
    gboolean show_filenames = FALSE;
    gboolean quiet = FALSE;
    gboolean verbose = FALSE;
    gboolean json = FALSE;
    gboolean keep_going = FALSE;
    gchar *jobs_text = nullptr;         /* --jobs N as given */
    unsigned jobs = 0;                  /* from 1 to 1024 (0: not given) */
    gchar *memory_limit_text = nullptr; /* --memory-limit SIZE as given */
    uint64_t memory_limit = 0;          /* in bytes (0: not given) */
    gchar *cache_dir = nullptr;         /* --cache-dir DIR (null: the default) */
    gboolean no_cache = FALSE;          /* --no-cache */
    gchar *cache_limit_text = nullptr;  /* --cache-limit SIZE as given */
    uint64_t cache_limit = 0;           /* in bytes (0: not given) */
    gchar *module = nullptr;            /* --module FILE (null: the built-in one) */
    gchar *scripts = nullptr;           /* --scripts DIR (null: the built-in ones) */
    gchar *trace = nullptr;             /* --trace FILE (null: no trace) */

    BuildArgs() = default;
    ~BuildArgs() {
        g_free(jobs_text);
        g_free(memory_limit_text);
        g_free(cache_dir);
        g_free(cache_limit_text);
        g_free(module);
        g_free(scripts);
        g_free(trace);
    }
    BuildArgs(const BuildArgs &) = delete;
    BuildArgs &operator=(const BuildArgs &) = delete;
    ConsoleFrontend::Options frontend_options() const;
};

/* Which of the optional build options a command takes: bits of one
 * unsigned. */
constexpr unsigned kBuildOptionJobs = 1;      /* -j, --jobs and --memory-limit */
constexpr unsigned kBuildOptionQuestions = 2; /* -y, --yes */
constexpr unsigned kBuildOptionKeepGoing = 4; /* -k, --keep-going */
constexpr unsigned kBuildOptionVerbose = 8;   /* -v, --verbose */
constexpr unsigned kBuildOptionCache = 16;    /* --cache-dir, --no-cache, --cache-limit */
constexpr unsigned kBuildOptionEngine = 32;   /* --module, --scripts */

/* Adds the build options to a command line: the questions and the jobs
 * among the main options, what is shown (and --json) in the group
 * "output". */
void add_build_options(CommandLine &line, BuildArgs &args, unsigned which);

/* Checks the values GOptionContext cannot check (and reads the jobs and
 * the memory limit): nothing when they are fine, else the exit status (2)
 * after a usage message. */
[[nodiscard]] std::optional<int> check_build_args(const char *command, BuildArgs &args);

/* Reads and checks the engine files the options name (the built-in ones
 * where none is named) and says which are used: a line for each one given,
 * and the note when the module is the stand-in (not with --quiet).  False, after saying why,
 * when a file breaks a rule; nothing has been written then. */
bool choose_engine_files(const char *command, const BuildArgs &args, EngineFiles &engine);

/* How a build that did not succeed ends: a refusal is shown as an error
 * (the user's Abort was answered at its question and needs no more
 * words); returns the exit status, 1. */
int build_failed(ConsoleFrontend &ui, const Result &result);

/* The failures of a --keep-going build, as a list for the end of it. */
void print_failures(ConsoleFrontend &ui, const std::vector<BuildReport::Failure> &failures);

/* The build's trace (--trace FILE, build-trace.h): recorded from its
 * construction, when the option was given, and written by write(); what
 * was not written is dropped when it goes. */
class BuildTraceFile {
  public:
    explicit BuildTraceFile(const BuildArgs &args);
    ~BuildTraceFile();
    BuildTraceFile(const BuildTraceFile &) = delete;
    BuildTraceFile &operator=(const BuildTraceFile &) = delete;
    /* Writes the trace to its file (replacing it atomically); false after
     * saying why it could not.  True at once without the option. */
    bool write(const char *command);

  private:
    const char *path_;
};

/* The number of conversions to run at once: --jobs, or the default. */
unsigned build_jobs(const BuildArgs &args);

/* What in particular is wrong with a refused data folder ("missing:
 * gfx/title/logo.png", "The folder \"/x\" does not exist."), or empty. */
std::string folder_refusal_reason(const FolderProblem &problem);

/* Why a PC data folder is refused ("This doesn't look like an Ostevin data
 * folder!" and what in particular), or empty when it is accepted. */
std::string pcdata_refusal(const std::string &path);

/* A byte count such as "512M", "2G", "1.5G" or "1048576": a decimal number
 * (digits, and a fraction after a point only with a unit) and an optional
 * K, M, G or T, either case, for KiB, MiB, GiB, TiB (a fraction of a byte
 * is dropped).  False for anything else (signs, spaces, hex, exponents,
 * other units), and for 0 or more than 2^64 - 1. */
bool parse_memory_size(const char *text, uint64_t *bytes);

/* A number of jobs: decimal digits only, from 1 to 1024.  False for
 * anything else (a sign, spaces, hex, an empty text). */
bool parse_jobs(const char *text, unsigned *jobs);

/* Shows what judge_folder decides: true when the folder may be used
 * (accepted, or the question answered with OK); a refusal or a declined
 * question prints why, with the specific reason for a refused data folder. */
bool accept_folder(ConsoleFrontend &ui, const std::string &path, FolderRole role);

/* Shows why the folders cannot be built with (the build's start refusal);
 * a message is said of the PSP data folder. */
void show_start_refusal(ConsoleFrontend &ui, const std::string &pspdata,
                        const StartRefusal &refusal);

}  // namespace ostevin

#endif

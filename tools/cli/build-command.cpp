#include "build-command.h"
#include "quoting.h"

#include "atomic-file.h"
#include "build-runs.h"
#include "build-trace.h"
#include "commands.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ostevin {

ConsoleFrontend::Options BuildArgs::frontend_options() const {
    ConsoleFrontend::Options o;
    o.assume_yes = yes;
    o.show_filenames = show_filenames;
    o.quiet = quiet;
    o.verbose = verbose;
    return o;
}

void add_build_options(CommandLine &line, BuildArgs &args, unsigned which) {
    std::vector<GOptionEntry> main;
    if (which & kBuildOptionQuestions) {
        main.push_back({"yes", 'y', 0, G_OPTION_ARG_NONE, &args.yes,
                        "Answer OK to every question about a folder", nullptr});
    }
    if (which & kBuildOptionKeepGoing) {
        main.push_back({"keep-going", 'k', 0, G_OPTION_ARG_NONE, &args.keep_going,
                        "Try every file; list the failures at the end (exit status 1)", nullptr});
    }
    if (which & kBuildOptionJobs) {
        main.push_back({"jobs", 'j', 0, G_OPTION_ARG_STRING, &args.jobs_text,
                        "Convert N files at once (default: one per CPU)", "N"});
        main.push_back({"memory-limit", 0, 0, G_OPTION_ARG_STRING, &args.memory_limit_text,
                        "Convert at once only what fits in SIZE of memory (bytes, or with K, M, "
                        "G or T for KiB, MiB, GiB, TiB: 512M, 1.5G; default: half the physical "
                        "memory)",
                        "SIZE"});
    }
    if (which & kBuildOptionEngine) {
        main.push_back({"module", 0, 0, G_OPTION_ARG_FILENAME, &args.module,
                        "Pack FILE as the engine module (default: the built-in one)", "FILE"});
        main.push_back({"scripts", 0, 0, G_OPTION_ARG_FILENAME, &args.scripts,
                        "Pack the .lua scripts below DIR as the engine's scripts (default: the "
                        "built-in ones)",
                        "DIR"});
    }
    line.add_main(std::move(main));
    std::vector<GOptionEntry> output = {
        {"quiet", 'q', 0, G_OPTION_ARG_NONE, &args.quiet, "Show only errors and the final line",
         nullptr},
    };
    if (which & kBuildOptionVerbose) {
        output.push_back({"verbose", 'v', 0, G_OPTION_ARG_NONE, &args.verbose,
                          "Show a line for each file as it is done", nullptr});
    }
    output.push_back({"show-filenames", 0, 0, G_OPTION_ARG_NONE, &args.show_filenames,
                      "Show file names (they can spoil the game)", nullptr});
    output.push_back({"json", 0, 0, G_OPTION_ARG_NONE, &args.json,
                      "Print the summary as JSON on standard output", nullptr});
    output.push_back({"trace", 0, 0, G_OPTION_ARG_FILENAME, &args.trace,
                      "Write where the build's time went to FILE, thread by thread (trace-event "
                      "JSON, for Perfetto or chrome://tracing; it names the files)",
                      "FILE"});
    line.add_group("output", "What is shown while the build runs:", "Show the output options",
                   std::move(output));
    if (which & kBuildOptionCache) {
        line.add_group(
            "cache", "The conversion cache:", "Show the cache options",
            {
                {"cache-dir", 0, 0, G_OPTION_ARG_FILENAME, &args.cache_dir,
                 "Keep conversions in DIR (default: $XDG_CACHE_HOME/ostevin-psp)", "DIR"},
                {"no-cache", 0, 0, G_OPTION_ARG_NONE, &args.no_cache,
                 "Convert every file afresh and keep nothing", nullptr},
                {"cache-limit", 0, 0, G_OPTION_ARG_STRING, &args.cache_limit_text,
                 "Trim the cache to SIZE at the end (as for --memory-limit: 500M, 1.5G; "
                 "default 2G)",
                 "SIZE"},
            });
    }
}

std::optional<int> check_build_args(const char *command, BuildArgs &args) {
    if (args.quiet && args.verbose) {
        return usage_error(command, "--quiet and --verbose cannot both be given");
    }
    if (args.jobs_text && !parse_jobs(args.jobs_text, &args.jobs)) {
        /* A whole number as it was given, anything else quoted. */
        const char *digits = args.jobs_text + (args.jobs_text[0] == '-');
        const bool number = *digits && std::strspn(digits, "0123456789") == std::strlen(digits);
        return usage_error(command,
                           number ? "--jobs wants a number from 1 to 1024, not %s"
                                  : "--jobs wants a number from 1 to 1024, not '%s'",
                           args.jobs_text);
    }
    /* An empty value (an unset variable in a script) is a mistake, never
     * the default that leaving the option out gives. */
    if (args.cache_dir && !*args.cache_dir)
        return usage_error(command, "--cache-dir wants a folder");
    if (args.trace && !*args.trace) return usage_error(command, "--trace wants a file");
    if (args.module && !*args.module) return usage_error(command, "--module wants a file");
    if (args.scripts && !*args.scripts) return usage_error(command, "--scripts wants a folder");
    if (args.cache_limit_text && !parse_memory_size(args.cache_limit_text, &args.cache_limit)) {
        return usage_error(command, "--cache-limit wants a size such as 500M or 2G, not '%s'",
                           args.cache_limit_text);
    }
    if (args.memory_limit_text && !parse_memory_size(args.memory_limit_text, &args.memory_limit)) {
        return usage_error(command, "--memory-limit wants a size such as 512M or 2G, not '%s'",
                           args.memory_limit_text);
    }
    return std::nullopt;
}

BuildTraceFile::BuildTraceFile(const BuildArgs &args) : path_(args.trace) {
    if (path_) trace_start();
}

BuildTraceFile::~BuildTraceFile() {
    if (path_) trace_discard();
}

bool BuildTraceFile::write(const char *command) {
    if (!path_) return true;
    const std::string text = trace_json();
    const char *path = std::exchange(path_, nullptr);
    if (const Result written = write_file_atomic(path, text.data(), text.size()); !written.ok()) {
        std::fprintf(stderr, "ostevin-psp %s: cannot write the trace %s: %s\n", command, path,
                     written.message().c_str());
        return false;
    }
    return true;
}

// Call this after check_build_args, which fills in jobs. 0 can stand for "not given" because
// parse_jobs never stores it.
unsigned build_jobs(const BuildArgs &args) {
    return args.jobs ? args.jobs : default_jobs();
}

std::string folder_refusal_reason(const FolderProblem &problem) {
    switch (problem.kind) {
        case FolderProblem::none:
            return {};
        case FolderProblem::missing_entry:
            return std::string("missing: ") + problem.entry;
        // The remaining kinds carry their explanation ready-made in the problem's text.
        default:
            return problem.text;
    }
}

std::string pcdata_refusal(const std::string &path) {
    const FolderChoice decision = judge_folder(FolderRole::pc_data, path.c_str());
    /* The refusal's first line: what follows it asks for another folder. */
    if (decision.error) return std::string(decision.error, std::strcspn(decision.error, "\n"));
    // Only a refusal produces text. A folder that would need a question gives an empty result
    // here, just like an accepted one.
    if (decision.kind != FolderVerdict::refuse) return {};
    std::string text = folder_message_text(decision.message).primary;
    const std::string reason = folder_refusal_reason(decision.problem);
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

// Writes *jobs only on success. Leading zeros are allowed, so "007" gives 7.
bool parse_jobs(const char *text, unsigned *jobs) {
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    unsigned value = 0;
    for (const char *p = text; *p; p++) {
        value = value * 10 + unsigned(*p - '0');
        // Checking after each digit also prevents overflow: value is at most 1024 before the next
        // step, so it never exceeds 10249, however long the text is.
        if (value > 1024) return false;
    }
    if (value < 1) return false;
    *jobs = value;
    return true;
}

// Reads the whole part, the fraction and the unit in turn, then requires the text to end. *bytes
// is written only on success.
bool parse_memory_size(const char *text, uint64_t *bytes) {
    /* Whole part, then the fraction's digits: exact integers, no strtod
     * (which would take hex, exponents, "inf" and a locale's comma). */
    const char *p = text;
    // 128 bits leave room for one more digit after a value of up to 2^64 - 1, and later for the
    // shift by as much as 40 bits.
    unsigned __int128 whole = 0;
    if (!g_ascii_isdigit(*p)) return false;
    for (; g_ascii_isdigit(*p); p++) {
        whole = whole * 10 + unsigned(*p - '0');
        if (whole > UINT64_MAX) return false;
    }
    /* At most 19 digits of the fraction count (a unit is at most 2^40
     * bytes); more may follow. */
    unsigned __int128 fraction = 0, denominator = 1;
    if (*p == '.') {
        p++;
        // A point needs a digit after it, so "1.G" is refused; the test before the whole part
        // refuses ".5G" in the same way.
        if (!g_ascii_isdigit(*p)) return false;
        for (int n = 0; g_ascii_isdigit(*p); p++, n++) {
            // Further digits are stepped over but not counted. Nineteen keep the fraction below
            // 10^19, which still fits in 128 bits after the largest shift.
            if (n < 19) fraction = fraction * 10 + unsigned(*p - '0'), denominator *= 10;
        }
    }
    int shift = 0;
    switch (*p) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        case 'T':
        case 't':
            shift = 40;
            break;
        // No unit letter is consumed here: shift stays 0, and the "B" is left for the suffix step
        // below.
        case 'B':
        case 'b':
        case '\0':
            break;
        default:
            return false;
    }
    if (shift) p++;
    /* "KiB" and "KB" say the same as "K" (the units are always binary), and a
     * plain byte count may end in "B", as the option took them before. */
    if (shift && g_ascii_tolower(p[0]) == 'i' && g_ascii_tolower(p[1]) == 'b') {
        p += 2;
    } else if (g_ascii_tolower(*p) == 'b') {
        p++;
    }
    /* A fraction of a byte is no size. */
    if (*p || (!shift && denominator > 1)) return false;
    // Shifting before dividing keeps the precision. For "1.5G" the whole part gives 1073741824 and
    // the fraction (5 << 30) / 10 = 536870912, together 1610612736.
    const unsigned __int128 value = (whole << shift) + (fraction << shift) / denominator;
    // Catches a size that rounds down to nothing, such as "0.0001K" (1024 / 10000 = 0), and one
    // that is too large, such as "16777216T", which is exactly 2^64.
    if (value < 1 || value > UINT64_MAX) return false;
    *bytes = static_cast<uint64_t>(value);
    return true;
}

bool choose_engine_files(const char *command, const BuildArgs &args, EngineFiles &engine) {
    std::string error;
    const char *module = args.module ? args.module : "";
    const char *scripts = args.scripts ? args.scripts : "";
    if (!engine_choose(engine, module, scripts, error)) {
        std::fprintf(stderr, "ostevin-psp %s: %s\n", command, error.c_str());
        return false;
    }
    if (*module) std::fprintf(stderr, "%s\n", engine_module_text(engine).c_str());
    if (*scripts) std::fprintf(stderr, "%s\n", engine_scripts_text(engine).c_str());
    if (engine.module_kind == EngineModuleKind::builtin_standin && !args.quiet)
        std::fprintf(stderr, "%s\n", kEngineStandinNote);
    return true;
}

int build_failed(ConsoleFrontend &ui, const Result &result) {
    switch (result.kind()) {
        case Result::Kind::ok:
        case Result::Kind::aborted:
            break;
        case Result::Kind::refused:
            ui.show_error(result.message().c_str());
            break;
        case Result::Kind::failed:
            ui.show_error(result.line().c_str());
            break;
    }
    return 1;
}

void print_failures(ConsoleFrontend &ui, const std::vector<BuildReport::Failure> &failures) {
    std::string list = "Files left out (" + std::to_string(failures.size()) + "):";
    for (const BuildReport::Failure &f : failures)
        list += "\n  " + quote_name(f.path) + ": " + f.reason;
    ui.say(list);
}

bool accept_folder(ConsoleFrontend &ui, const std::string &path, FolderRole role) {
    const FolderChoice decision = judge_folder(role, path.c_str());
    switch (decision.kind) {
        case FolderVerdict::accept:
            return true;
        case FolderVerdict::refuse:
            // The most specific explanation comes first: a ready error text, then the advice for a
            // PC folder given to a reuse build, and last the general message with its reason.
            if (decision.error) {
                ui.show_error(decision.error);
            } else if (decision.pc_data_for_reuse) {
                ui.say(path +
                       "\n  This is a PC data folder, not a PSP data folder.\n"
                       "A reuse build packs the PSP data folder that a generate build "
                       "wrote; make one with:\n  ostevin-psp generate PCDATA PSPOUT "
                       "GAMEOUT");
            } else {
                ui.refuse(path.c_str(), folder_message_text(decision.message),
                          folder_refusal_reason(decision.problem));
            }
            return false;
        case FolderVerdict::ask:
            // The answer to the question is the result, so declining counts the same as a refusal
            // for the caller.
            return ui.confirm(path.c_str(), folder_message_text(decision.message));
    }
    // Reached only for a verdict outside the cases above, which is treated as not accepted.
    return false;
}

void show_start_refusal(ConsoleFrontend &ui, const std::string &pspdata,
                        const StartRefusal &refusal) {
    // A ready text is shown as it stands. Otherwise the message is put as a refusal of the PSP
    // data folder, with no separate reason.
    if (refusal.text) {
        ui.show_error(refusal.text);
    } else {
        ui.refuse(pspdata.c_str(), folder_message_text(refusal.message));
    }
}

}  // namespace ostevin

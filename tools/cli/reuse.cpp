#include "bounded-read.h"
#include "build-command.h"
#include "build-files.h"
#include "build-runs.h"
#include "commands.h"
#include "interrupt.h"
#include "json-writer.h"
#include "name-conflicts.h"
#include "output-manifest.h"
#include "package.h"
#include "path-names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "reuse",
    "PSPDATA GAMEOUT",
    "Packs the PSP data folder PSPDATA, left by an earlier generate build, into the\n"
    "game folder GAMEOUT: writes GAMEOUT/EBOOT.PBP and GAMEOUT/ostevin.dat.",
    "A game folder that already holds files is a question: on a terminal it is\n"
    "asked, without one it is a refusal unless --yes is given.  A failed file\n"
    "operation asks whether to retry on a terminal and stops the build without\n"
    "one (exit status 1).\n"
    "\n"
    "--trace FILE writes where the build's time went, step by step, as a\n"
    "trace-event JSON file (open it in Perfetto or chrome://tracing).\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error, 130 stopped by\n"
    "Ctrl-C (143 by SIGTERM).",
};

struct ReuseLine {
    BuildArgs args;
    CommandLine line{kHelp};
    ReuseLine() {
        add_build_options(line, args,
                          kBuildOptionQuestions | kBuildOptionKeepGoing | kBuildOptionEngine);
    }
};

/* --keep-going: every file of the folder is opened first, as the package
 * step will open it, and its first byte read; the ones that cannot be read
 * are the failures.  Their bytes are read once, by the package step. */
Result unreadable_files(const std::string &pspin, std::vector<BuildReport::Failure> &failures) {
    FileList files;
    RETURN_IF_FAILED(build_scan_directory(&files.entries, &files.count, pspin.c_str(), nullptr,
                                          add_to_file_list, nullptr));
    const FileListEntry *list = files.entries;
    const uint32_t n = files.count;
    if (n > 0) std::qsort(files.entries, n, sizeof(FileListEntry), stricmp_ptr);
    /* And the later of two names the game cannot tell apart. */
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < n; i++) {
        if (!is_script_path(list[i].path) && std::strcmp(list[i].path, kLockFileName) != 0 &&
            std::strcmp(list[i].path, kOutputManifestName) != 0) {
            paths.emplace_back(list[i].path);
        }
    }
    std::sort(paths.begin(), paths.end(), packed_path_before);
    std::vector<std::string> clashes(n);
    for (const NameConflict &c : packed_name_conflicts(paths)) {
        for (uint32_t i = 0; i < n; i++) {
            if (paths[c.later] == list[i].path) clashes[i] = c.reason;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        const std::string full = join_path(pspin.c_str(), list[i].path);
        if (!clashes[i].empty()) {
            failures.push_back({list[i].path, clashes[i]});
        } else if (const Result read = check_bounded_file(full.c_str(), kPackageFileMax);
                   !read.ok()) {
            failures.push_back({list[i].path, "cannot read it: " + read.message()});
        }
    }
    return Result();
}

/* --json: the build's report on standard output; ok when nothing failed. */
void print_json(const std::string &pspin, const std::string &gameout, double seconds,
                const std::vector<BuildReport::Failure> &failures) {
    JsonWriter j;
    j.begin_object().member("command", "reuse").member("ok", failures.empty());
    j.member("pspdata", pspin).member("gameout", gameout).member("seconds", seconds);
    write_failures(j, failures).end_object();
    std::fputs(j.text().c_str(), stdout);
}

}  // namespace

std::string describe_reuse(HelpKind kind) {
    ReuseLine r;
    return describe_command(r.line, kind);
}

int cmd_reuse(int argc, char **argv) {
    ReuseLine r;
    if (const std::optional<int> status = r.line.parse(argc, argv, 2, 2, "PSPDATA and GAMEOUT"))
        return *status;
    if (const std::optional<int> status = check_build_args("reuse", r.args)) return *status;
    const std::string &pspin = r.line.operands()[0];
    const std::string &gameout = r.line.operands()[1];

    EngineFiles engine;
    if (!choose_engine_files("reuse", r.args, engine)) return 1;

    ConsoleFrontend ui(r.args.frontend_options());
    FrontendInstalled installed(ui);
    StopOnSignal stop({{StopFolder::game, gameout}});
    if (const StartRefusal refusal = reuse_start_refusal(pspin.c_str(), gameout.c_str())) {
        show_start_refusal(ui, pspin, refusal);
        return 1;
    }
    if (!accept_folder(ui, pspin, FolderRole::psp_in)) return 1;
    if (!accept_folder(ui, gameout, FolderRole::game_out)) return 1;
    ui.restart_clock();
    stop.started();
    BuildTraceFile trace(r.args);
    if (r.args.keep_going) {
        std::vector<BuildReport::Failure> failures;
        if (const Result scanned = unreadable_files(pspin, failures); !scanned.ok()) {
            return build_failed(ui, scanned);
        }
        if (!failures.empty()) {
            print_failures(ui, failures);
            ui.say(gameout + " was not written.");
            trace.write("reuse");
            if (r.args.json) print_json(pspin, gameout, ui.elapsed_seconds(), failures);
            return 1;
        }
    }
    if (const BuildReport built =
            reuse_build({.pspin = pspin, .gameout = gameout, .engine = &engine});
        !built.result.ok()) {
        return build_failed(ui, built.result);
    }
    ui.finish("Finished!");
    const bool traced = trace.write("reuse");
    if (r.args.json) {
        print_json(pspin, gameout, ui.elapsed_seconds(), {});
    } else if (!r.args.quiet) {
        std::fprintf(stderr, "Game folder: %s\n", gameout.c_str());
    }
    return traced ? 0 : 1;
}

}  // namespace ostevin

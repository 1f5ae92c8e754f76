#include "build-command.h"
#include "build-runs.h"
#include "build-summary.h"
#include "commands.h"
#include "conversion-cache.h"
#include "interrupt.h"
#include "json-writer.h"
#include "number-text.h"
#include "texture.h"

#include <cstdio>
#include <memory>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "generate",
    "PCDATA PSPOUT GAMEOUT",
    "Converts the PC data folder PCDATA into a new PSP data folder PSPOUT (images\n"
    "become textures, Ogg Vorbis becomes MP3, other files are copied, scripts are\n"
    "left out), then packs it into the game folder GAMEOUT (EBOOT.PBP, ostevin.dat).",
    "A folder that already holds files is a question: on a terminal it is asked,\n"
    "without one it is a refusal unless --yes is given.  A failed conversion or\n"
    "file operation asks whether to retry on a terminal and stops the build\n"
    "without one (exit status 1).  Ctrl-C stops the build and says which folders\n"
    "are left incomplete.\n"
    "\n"
    "A rebuild takes the files converted before from the conversion cache and\n"
    "converts only what changed; 'ostevin-psp cache info' and 'ostevin-psp cache\n"
    "clear' show and empty it.\n"
    "\n"
    "--trace FILE writes where the build's time went, thread by thread and file by\n"
    "file, as a trace-event JSON file (open it in Perfetto or chrome://tracing).\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error, 130 stopped by\n"
    "Ctrl-C (143 by SIGTERM).",
};

struct GenerateLine {
    BuildArgs args;
    CommandLine line{kHelp};
    GenerateLine() {
        add_build_options(line, args,
                          kBuildOptionJobs | kBuildOptionQuestions | kBuildOptionKeepGoing |
                              kBuildOptionVerbose | kBuildOptionCache | kBuildOptionEngine);
    }
};

void print_json(const std::string &pcdata, const std::string &pspout, const std::string &gameout,
                unsigned jobs, double seconds, const BuildReport &stats) {
    JsonWriter j;
    j.begin_object().member("command", "generate").member("ok", stats.failures.empty());
    j.member("pcdata", pcdata).member("pspout", pspout).member("gameout", gameout);
    j.member("jobs", jobs).member("seconds", seconds);
    j.key("classes").begin_object();
    for (const FileClassInfo &info : kFileClasses) {
        const ClassStats &c = stats.classes[info.cls];
        j.key(info.json_name).begin_object();
        j.member("files", c.files).member("from_cache", c.from_cache);
        j.member("bytes_in", c.bytes_in);
        j.member("bytes_out", c.bytes_out).member("seconds", c.seconds);
        j.end_object();
    }
    j.end_object();
    j.member("package_seconds", stats.package_seconds);
    j.member("longest_seconds", stats.longest_seconds);
    j.member("large_textures", stats.large_textures);
    write_failures(j, stats.failures).end_object();
    std::fputs(j.text().c_str(), stdout);
}

}  // namespace

std::string describe_generate(HelpKind kind) {
    GenerateLine g;
    return describe_command(g.line, kind);
}

int cmd_generate(int argc, char **argv) {
    GenerateLine g;
    if (const std::optional<int> status =
            g.line.parse(argc, argv, 3, 3, "PCDATA, PSPOUT and GAMEOUT"))
        return *status;
    if (const std::optional<int> status = check_build_args("generate", g.args)) return *status;
    const BuildArgs &args = g.args;
    const std::string &pcdata = g.line.operands()[0];
    const std::string &pspout = g.line.operands()[1];
    const std::string &gameout = g.line.operands()[2];

    EngineFiles engine;
    if (!choose_engine_files("generate", args, engine)) return 1;

    ConsoleFrontend ui(args.frontend_options());
    FrontendInstalled installed(ui);
    std::unique_ptr<ConversionCache> cache;
    if (!args.no_cache) {
        cache = std::make_unique<ConversionCache>(
            args.cache_dir ? std::string(args.cache_dir) : default_cache_dir(),
            args.cache_limit ? args.cache_limit : kDefaultCacheLimit);
    }
    /* What the build converted is in the cache already when it is stopped:
     * each result is stored as its conversion ends. */
    StopOnSignal stop({{StopFolder::psp_data, pspout}, {StopFolder::game, gameout}});
    /* Refusals come before any question: a folder given twice, or inside
     * another, is refused before the user is asked to overwrite it. */
    if (const StartRefusal refusal =
            generate_start_refusal(pcdata.c_str(), pspout.c_str(), gameout.c_str())) {
        show_start_refusal(ui, pspout, refusal);
        return 1;
    }
    if (!accept_folder(ui, pcdata, FolderRole::pc_data) ||
        !accept_folder(ui, pspout, FolderRole::psp_out)) {
        return 1;
    }
    if (!accept_folder(ui, gameout, FolderRole::game_out)) return 1;

    const unsigned jobs = build_jobs(args);
    ui.restart_clock();
    stop.started();
    BuildTraceFile trace(args);
    const BuildReport stats = generate_build({.pcdata = pcdata,
                                              .pspout = pspout,
                                              .gameout = gameout,
                                              .jobs = jobs,
                                              .memory_limit = args.memory_limit,
                                              .cache = cache.get(),
                                              .engine = &engine,
                                              .keep_going = args.keep_going != 0});
    if (!stats.result.ok()) return build_failed(ui, stats.result);
    const uint32_t left_out = stats.left_out();
    if (left_out > 0) {
        ui.finish(nullptr);
        print_failures(ui, stats.failures);
        ui.say("Stopped after the conversion pass: " + pspout +
               " is incomplete (no data-version.txt) and " + gameout + " was not written.");
    } else {
        ui.finish("Finished!");
    }
    const bool traced = trace.write("generate");
    const int status = left_out || !traced ? 1 : 0;
    if (args.json) {
        print_json(pcdata, pspout, gameout, jobs, ui.elapsed_seconds(), stats);
        return status;
    }
    if (args.quiet || left_out) return status;

    for (const FileClassInfo &info : kFileClasses) {
        const ClassStats &c = stats.classes[info.cls];
        const std::string what = class_summary(stats, info.cls, cache != nullptr);
        if (info.handling == ClassHandling::leave_out) {
            std::fprintf(stderr, "  %s  %s\n", what.c_str(), format_byte_size(c.bytes_in).c_str());
        } else {
            std::fprintf(stderr, "  %s  %s -> %s  (%.2f s)\n", what.c_str(),
                         format_byte_size(c.bytes_in).c_str(),
                         format_byte_size(c.bytes_out).c_str(), c.seconds);
        }
    }
    std::fprintf(stderr, "  %u textures wider or taller than %d texels\n", stats.large_textures,
                 static_cast<int>(TEXTURE_PSP_MAX_SIZE));
    std::fprintf(stderr,
                 "  package and EBOOT.PBP %.2f s; longest single file %.2f s\n"
                 "  %u jobs, %.2f s in all\nGame folder: %s\n",
                 stats.package_seconds, stats.longest_seconds, jobs, ui.elapsed_seconds(),
                 gameout.c_str());
    return status;
}

}  // namespace ostevin

#include "build-command.h"
#include "build-runs.h"
#include "build-summary.h"
#include "commands.h"
#include "conversion-cache.h"

#include <cstdio>
#include <memory>

namespace {

const char kHelp[] =
    "Usage: ostevin-psp generate PCDATA PSPOUT GAMEOUT [--jobs N] [--memory-limit SIZE]\n"
    "                            [--cache-dir DIR] [--no-cache] [--cache-limit SIZE]\n"
    "                            [--yes] [--show-filenames] [--module FILE] [--scripts DIR]\n"
    "\n"
    "Converts the PC data folder PCDATA into a new PSP data folder PSPOUT (images\n"
    "become textures, Ogg Vorbis becomes MP3, other files are copied, scripts are\n"
    "left out), then packs it into the game folder GAMEOUT (EBOOT.PBP, ostevin.dat).\n"
    "\n"
    "  --jobs N           convert N files at once (default: one per core)\n"
    "  --memory-limit SIZE\n"
    "                     convert at once only as many files as their estimated\n"
    "                     memory fits in SIZE (such as 512M or 2G; default: half\n"
    "                     the physical memory); a file that alone needs more is\n"
    "                     refused like a damaged one\n"
    "  --yes              answer every question about overwriting with OK\n"
    "  --show-filenames   show the file being converted (the names can spoil the game)\n"
    "  --module FILE      pack FILE as the engine module (default: the built-in one)\n"
    "  --scripts DIR      pack the .lua scripts below DIR as the engine's scripts\n"
    "                     (default: the built-in ones)\n"
    "  --cache-dir DIR    keep conversions in DIR (default: $XDG_CACHE_HOME/ostevin-psp,\n"
    "                     that is ~/.cache/ostevin-psp)\n"
    "  --no-cache         convert every file afresh and keep nothing\n"
    "  --cache-limit SIZE trim the cache to SIZE at the end (such as 500M; default 2G)\n"
    "\n"
    "A rebuild takes the files converted before from the cache and converts only\n"
    "what changed; 'ostevin-psp cache info' and 'ostevin-psp cache clear' show and\n"
    "empty it.\n"
    "\n"
    "Without a terminal, a question is a refusal unless --yes is given, and a\n"
    "failed conversion or file operation aborts the build (exit status 1).\n";

std::string human_bytes(uint64_t n) {
    char buf[32];
    if (n >= 10ull << 20) {
        std::snprintf(buf, sizeof(buf), "%.1f MB", n / 1048576.0);
    } else if (n >= 10ull << 10) {
        std::snprintf(buf, sizeof(buf), "%.1f KB", n / 1024.0);
    } else {
        std::snprintf(buf, sizeof(buf), "%llu bytes", static_cast<unsigned long long>(n));
    }
    return buf;
}

}  // namespace

int cmd_generate(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    BuildArgs args;
    if (!parse_build_args("generate", argc, argv, args, true)) return 2;
    if (args.folders.size() != 3)
        return usage_error("generate", "wants PCDATA, PSPOUT and GAMEOUT");

    EngineFiles engine;
    if (!choose_engine_files("generate", args, engine)) return 1;

    ConsoleFrontend ui(args.options);
    FrontendInstalled installed(ui);
    const std::string &pcdata = args.folders[0];
    const std::string &pspout = args.folders[1];
    const std::string &gameout = args.folders[2];
    if (!accept_folder(ui, pcdata, check_pcdata) || !accept_folder(ui, pspout, check_pspout)) {
        return 1;
    }
    if (const char *why =
            generate_folders_refusal(pcdata.c_str(), pspout.c_str(), gameout.c_str())) {
        ui.show_error(why);
        return 1;
    }
    if (!accept_folder(ui, gameout, check_gameout)) return 1;
    if (same_data_folders(pcdata.c_str(), pspout.c_str())) {
        ui.refuse(pspout.c_str(), folder_message_text(FolderMessage::need_separate_dirs));
        return 1;
    }

    GenerateStats stats;
    const unsigned jobs = args.jobs > 0 ? static_cast<unsigned>(args.jobs) : default_jobs();
    std::unique_ptr<ConversionCache> cache;
    if (!args.no_cache) {
        cache = std::make_unique<ConversionCache>(
            args.cache_dir.empty() ? default_cache_dir() : args.cache_dir,
            args.cache_limit ? args.cache_limit : kDefaultCacheLimit);
    }
    generate_build(pcdata.c_str(), pspout.c_str(), gameout.c_str(), jobs, &stats, args.memory_limit,
                   cache.get(), engine);
    ui.finish("Finished!");

    for (int c = 0; c < 4; c++) {
        const std::string what = class_summary(stats, c, cache != nullptr);
        if (c == 2) {
            std::fprintf(stderr, "  %s  %s\n", what.c_str(),
                         human_bytes(stats.bytes_in[c]).c_str());
        } else {
            std::fprintf(stderr, "  %s  %s -> %s  (%.2f s)\n", what.c_str(),
                         human_bytes(stats.bytes_in[c]).c_str(),
                         human_bytes(stats.bytes_out[c]).c_str(), stats.seconds[c]);
        }
    }
    std::fprintf(stderr,
                 "  package and EBOOT.PBP %.2f s; longest single file %.2f s\n"
                 "  %u jobs, %.2f s in all\nGame folder: %s\n",
                 stats.package_seconds, stats.longest_seconds, jobs, ui.elapsed_seconds(),
                 gameout.c_str());
    return 0;
}

#include "build-command.h"
#include "build-runs.h"
#include "commands.h"

#include <cstdio>

namespace {

const char kHelp[] =
    "Usage: ostevin-psp reuse PSPDATA GAMEOUT [--yes] [--show-filenames] [--module FILE]\n"
    "                         [--scripts DIR]\n"
    "\n"
    "Packs the PSP data folder PSPDATA, left by an earlier generate build, into the\n"
    "game folder GAMEOUT: writes GAMEOUT/EBOOT.PBP and GAMEOUT/ostevin.dat.\n"
    "\n"
    "  --yes              answer every question about overwriting with OK\n"
    "  --show-filenames   show the file being packed (the names can spoil the game)\n"
    "  --module FILE      pack FILE as the engine module (default: the built-in one)\n"
    "  --scripts DIR      pack the .lua scripts below DIR as the engine's scripts\n"
    "                     (default: the built-in ones)\n"
    "\n"
    "Without a terminal, a question is a refusal unless --yes is given, and a\n"
    "failed file operation aborts the build (exit status 1).\n";

}  // namespace

int cmd_reuse(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    BuildArgs args;
    if (!parse_build_args("reuse", argc, argv, args, false)) return 2;
    if (args.folders.size() != 2) return usage_error("reuse", "wants PSPDATA and GAMEOUT");

    EngineFiles engine;
    if (!choose_engine_files("reuse", args, engine)) return 1;

    ConsoleFrontend ui(args.options);
    FrontendInstalled installed(ui);
    const std::string &pspin = args.folders[0];
    const std::string &gameout = args.folders[1];
    if (!accept_folder(ui, pspin, check_pspin)) return 1;
    if (const char *why = reuse_folders_refusal(pspin.c_str(), gameout.c_str())) {
        ui.show_error(why);
        return 1;
    }
    if (!accept_folder(ui, gameout, check_gameout)) return 1;
    reuse_build(pspin.c_str(), gameout.c_str(), engine);
    ui.finish("Finished!");
    std::fprintf(stderr, "Game folder: %s\n", gameout.c_str());
    return 0;
}

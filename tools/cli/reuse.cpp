#include "build-command.h"
#include "build-runs.h"
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

/* True when the game folder is the PSP data folder or lies below it (links
 * followed): the scan would then pack the bundle just written and an
 * earlier package, which shrinks while it is being read. */
bool game_folder_inside(const std::string &gameout, const std::string &pspin) {
    std::error_code ec;
    const fs::path psp = fs::canonical(pspin, ec);
    if (ec) return false;
    fs::path game = fs::weakly_canonical(gameout, ec).lexically_normal();
    if (ec) return false;
    if (!game.has_filename()) game = game.parent_path();
    return std::mismatch(psp.begin(), psp.end(), game.begin(), game.end()).first == psp.end();
}

const char kHelp[] =
    "Usage: ostevin-psp reuse PSPDATA GAMEOUT [--yes] [--show-filenames]\n"
    "\n"
    "Packs the PSP data folder PSPDATA, left by an earlier generate build, into the\n"
    "game folder GAMEOUT: writes GAMEOUT/EBOOT.PBP and GAMEOUT/ostevin.dat.\n"
    "\n"
    "  --yes              answer every question about overwriting with OK\n"
    "  --show-filenames   show the file being packed (the names can spoil the game)\n"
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

    ConsoleFrontend ui(args.options);
    ui_set_frontend(&ui);
    struct Uninstall {
        ~Uninstall() { ui_set_frontend(nullptr); } /* on every way out */
    } uninstall;
    const std::string &pspin = args.folders[0];
    const std::string &gameout = args.folders[1];
    if (!accept_folder(ui, pspin, check_pspin)) return 1;
    if (game_folder_inside(gameout, pspin)) {
        ui.show_error(
            "The game folder can't be the PSP data folder or lie inside it: the build would pack "
            "its own output.\nChoose another game folder.");
        return 1;
    }
    if (!accept_folder(ui, gameout, check_gameout)) return 1;
    reuse_build(pspin.c_str(), gameout.c_str());
    ui.finish("Finished!");
    std::fprintf(stderr, "Game folder: %s\n", gameout.c_str());
    return 0;
}

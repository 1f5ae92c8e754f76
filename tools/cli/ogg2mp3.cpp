/*
 * ostevin-psp ogg2mp3: one Ogg Vorbis file to MP3, as the generate build
 * converts the game's music.
 */
#include "commands.h"
#include "console-frontend.h"
#include "mp3.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kHelp[] =
    "Usage: ostevin-psp ogg2mp3 IN.ogg OUT.mp3\n"
    "\n"
    "Converts the Ogg Vorbis file IN.ogg (mono or stereo) into the VBR MP3 file\n"
    "OUT.mp3, with the settings of the generate build.  Shows a progress bar on\n"
    "a terminal.  Exit status 0 when done, 1 when the file cannot be read,\n"
    "converted or written, 2 for a usage error.\n";

}  // namespace

int cmd_ogg2mp3(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::vector<const char *> files;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage_error("ogg2mp3", "unknown option '%s'", argv[i]);
        }
        files.push_back(argv[i]);
    }
    if (files.size() != 2) return usage_error("ogg2mp3", "wants IN.ogg and OUT.mp3");
    const char *in_path = files[0];
    const char *out_path = files[1];

    std::string ogg;
    if (!cli_read_file("ogg2mp3", in_path, ogg)) return 1;

    ConsoleFrontend ui({});
    if (ui.interactive()) {
        ui_set_frontend(&ui);
        ui_set_file_count(1, 1);
    }
    void *mp3 = nullptr;
    uint32_t mp3size = 0;
    const int ok =
        generate_mp3(ogg.data(), static_cast<uint32_t>(ogg.size()), &mp3, &mp3size, 0.0, 1.0);
    ui_set_frontend(nullptr);
    if (!ok) {
        std::fprintf(stderr, "ostevin-psp ogg2mp3: Failed to convert Ogg audio to MP3: %s\n",
                     in_path);
        return 1;
    }
    std::unique_ptr<void, decltype(&std::free)> owned(mp3, &std::free);
    if (!cli_write_file("ogg2mp3", out_path, mp3, mp3size)) return 1;
    if (ui.interactive()) ui.finish("Converted");
    return 0;
}

/*
 * ostevin-psp ogg2mp3: one Ogg Vorbis file to MP3, as the generate build
 * converts the game's music.
 */
#include "command-line.h"
#include "commands.h"
#include "console-frontend.h"
#include "deleters.h"
#include "failure-lines.h"
#include "mp3.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "ogg2mp3",
    "IN.ogg OUT.mp3",
    "Converts the Ogg Vorbis file IN.ogg (mono or stereo) into the VBR MP3 file\n"
    "OUT.mp3, with the settings of the generate build.  Either may be \"-\" for\n"
    "standard input or standard output.  Shows a progress bar on a terminal.",
    "Exit status 0 when done, 1 when the file cannot be read, converted or\n"
    "written (or OUT.mp3 exists and --force is not given), 2 for a usage error.",
};

// Ties the option to the variable it sets, so that the help and the run share one definition. The
// parser writes through the address of force, so the object must stay where it was made until
// parsing is over.
struct Ogg2mp3Line {
    gboolean force = FALSE;
    CommandLine line{kHelp};
    Ogg2mp3Line() {
        line.add_main({{"force", 'f', 0, G_OPTION_ARG_NONE, &force,
                        "Replace OUT.mp3 when it exists", nullptr}});
    }
};

}  // namespace

std::string describe_ogg2mp3(HelpKind kind) {
    Ogg2mp3Line o;
    return describe_command(o.line, kind);
}

int cmd_ogg2mp3(int argc, char **argv) {
    Ogg2mp3Line o;
    if (const std::optional<int> status = o.line.parse(argc, argv, 2, 2, "IN.ogg and OUT.mp3"))
        return *status;
    const char *in_path = o.line.operands()[0].c_str();
    const char *out_path = o.line.operands()[1].c_str();
    if (!output_allowed("ogg2mp3", out_path, o.force)) return 1;

    std::string ogg;
    if (!cli_read_file("ogg2mp3", in_path, ogg)) return 1;

    ConsoleFrontend ui({});
    /* Progress only on a terminal; detail lines go to standard error. */
    std::optional<FrontendInstalled> installed;
    if (ui.interactive()) {
        installed.emplace(ui);
        ui_set_file_count(1, 1);
    }
    void *mp3 = nullptr;
    uint32_t mp3size = 0;
    const Result converted =
        generate_mp3(ogg.data(), static_cast<uint32_t>(ogg.size()), &mp3, &mp3size, 0.0, 1.0);
    if (!converted.ok()) {
        write_failure_lines(converted);
        ui.say(std::string("ostevin-psp ogg2mp3: Failed to convert Ogg audio to MP3: ") + in_path);
        return 1;
    }
    MallocPtr<void> owned(mp3);
    if (!cli_write_file("ogg2mp3", out_path, mp3, mp3size)) return 1;
    if (ui.interactive()) ui.finish("Converted");
    return 0;
}

}  // namespace ostevin

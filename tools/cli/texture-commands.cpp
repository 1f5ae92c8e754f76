/*
 * ostevin-psp png2tex and tex2png: one image to a texture file as the
 * generate build converts it, and a texture file back to PNG as the PSP
 * will show it.
 */
#include "command-line.h"
#include "commands.h"
#include "console-frontend.h"
#include "deleters.h"
#include "failure-lines.h"
#include "texture-ptr.h"
#include "png-bridge.h"
#include "texture-gen.h"
#include "texture-reader.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace ostevin {

namespace {

const CommandHelp kPng2texHelp = {
    "png2tex",
    "IN.png OUT.tex",
    "Converts the PNG image IN.png into the texture file OUT.tex exactly as the\n"
    "generate build does: halved in size, reduced to a 256-colour palette and\n"
    "swizzled into the PSP's block order.  Either may be \"-\" for standard input\n"
    "or standard output.",
    "RELPATH is \"/\"-separated, e.g. gfx/gui/worldmap-ui.png: some images are cut\n"
    "and scaled by a rule of their own, chosen by their path.\n"
    "\n"
    "Exit status 0 when done, 1 when the file cannot be read, converted or\n"
    "written (or OUT.tex exists and --force is not given), 2 for a usage error.",
};

const CommandHelp kTex2pngHelp = {
    "tex2png",
    "IN.tex OUT.png",
    "Reads the texture file IN.tex as the PSP engine does (header, palette,\n"
    "block order) and writes its picture as the RGBA PNG image OUT.png, so you\n"
    "can see what the PSP will show.  Either may be \"-\" for standard input or\n"
    "standard output.",
    "Exit status 0 when done, 1 when the file cannot be read, is not a valid\n"
    "texture file or the image cannot be written (or OUT.png exists and --force\n"
    "is not given), 2 for a usage error.",
};

// The command line of both texture commands. The option entries point at force and relpath inside
// this object, which is why it cannot be copied.
struct TextureLine {
    gboolean force = FALSE;
    gchar *relpath = nullptr;
    CommandLine line;
    TextureLine(const CommandHelp &help, bool with_path) : line(help) {
        std::vector<GOptionEntry> entries = {{"force", 'f', 0, G_OPTION_ARG_NONE, &force,
                                              "Replace the output file when it exists", nullptr}};
        // Only png2tex passes true here. For tex2png the option does not exist and relpath stays
        // null, which g_free accepts.
        if (with_path) {
            entries.push_back({"path", 0, 0, G_OPTION_ARG_STRING, &relpath,
                               "The image's path in the PC data folder (default: IN's name)",
                               "RELPATH"});
        }
        line.add_main(std::move(entries));
    }
    ~TextureLine() { g_free(relpath); }
    TextureLine(const TextureLine &) = delete;
    TextureLine &operator=(const TextureLine &) = delete;
};

}  // namespace

std::string describe_png2tex(HelpKind kind) {
    // The help and the flag must match those in cmd_png2tex, or the description would list other
    // options than the parser takes.
    TextureLine t(kPng2texHelp, true);
    return describe_command(t.line, kind);
}

std::string describe_tex2png(HelpKind kind) {
    TextureLine t(kTex2pngHelp, false);
    return describe_command(t.line, kind);
}

int cmd_png2tex(int argc, char **argv) {
    TextureLine t(kPng2texHelp, true);
    if (const std::optional<int> status = t.line.parse(argc, argv, 2, 2, "IN.png and OUT.tex"))
        return *status;
    const char *in_path = t.line.operands()[0].c_str();
    const char *out_path = t.line.operands()[1].c_str();
    if (!output_allowed("png2tex", out_path, t.force)) return 1;
    const GCharPtr basename(std::strcmp(in_path, "-") ? g_path_get_basename(in_path)
                                                      : g_strdup("stdin.png"));
    const char *relpath = t.relpath ? t.relpath : basename.get();

    std::string png;
    if (!cli_read_file("png2tex", in_path, png)) return 1;

    ConsoleFrontend ui({});
    std::optional<FrontendInstalled> installed;
    if (ui.interactive()) installed.emplace(ui);
    void *tex = nullptr;
    uint32_t tex_size = 0;
    const Result converted =
        generate_tex(relpath, png.data(), uint32_t(png.size()), &tex, &tex_size, 0.0, 1.0);
    if (!converted.ok()) {
        write_failure_lines(converted);
        ui.say(std::string("ostevin-psp png2tex: Failed to convert PNG image to PSP texture: ") +
               in_path);
        return 1;
    }
    MallocPtr<void> owned(tex);
    if (!cli_write_file("png2tex", out_path, tex, tex_size)) return 1;
    if (ui.interactive()) ui.finish("Converted");
    return 0;
}

int cmd_tex2png(int argc, char **argv) {
    TextureLine t(kTex2pngHelp, false);
    if (const std::optional<int> status = t.line.parse(argc, argv, 2, 2, "IN.tex and OUT.png"))
        return *status;
    const char *in_path = t.line.operands()[0].c_str();
    const char *out_path = t.line.operands()[1].c_str();
    if (!output_allowed("tex2png", out_path, t.force)) return 1;

    std::string data;
    if (!cli_read_file("tex2png", in_path, data)) return 1;
    std::string error;
    MallocPtr<Texture> tex(
        read_texfile(reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0, &error));
    if (!tex) {
        std::fprintf(stderr, "ostevin-psp tex2png: %s: %s\n", in_path, error.c_str());
        return 1;
    }
    uint8_t *png = nullptr;
    uint32_t png_size = 0;
    if (const Result encoded = create_png(tex.get(), &png, &png_size); !encoded.ok()) {
        write_failure_lines(encoded);
        std::fprintf(stderr, "ostevin-psp tex2png: cannot encode %s as PNG\n", in_path);
        return 1;
    }
    MallocPtr<uint8_t> owned(png);
    return cli_write_file("tex2png", out_path, png, png_size) ? 0 : 1;
}

}  // namespace ostevin

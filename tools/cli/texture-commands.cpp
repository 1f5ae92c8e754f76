/*
 * ostevin-psp png2tex and tex2png: one image to a texture file as the
 * generate build converts it, and a texture file back to PNG as the PSP
 * will show it.
 */
#include "commands.h"
#include "console-frontend.h"
#include "png-bridge.h"
#include "texture-gen.h"
#include "texture-reader.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kPng2texHelp[] =
    "Usage: ostevin-psp png2tex IN.png OUT.tex [--path RELPATH]\n"
    "\n"
    "Converts the PNG image IN.png into the texture file OUT.tex exactly as the\n"
    "generate build does: halved in size, reduced to a 256-colour palette and\n"
    "swizzled into the PSP's block order.\n"
    "\n"
    "  --path RELPATH  the image's path in the PC data folder (\"/\"-separated,\n"
    "                  e.g. gfx/gui/worldmap-ui.png); some images are cut and\n"
    "                  scaled by a rule of their own.  Default: IN's file name.\n"
    "\n"
    "Exit status 0 when done, 1 when the file cannot be read, converted or\n"
    "written, 2 for a usage error.\n";

const char kTex2pngHelp[] =
    "Usage: ostevin-psp tex2png IN.tex OUT.png\n"
    "\n"
    "Reads the texture file IN.tex as the PSP engine does (header, palette,\n"
    "block order) and writes its picture as the RGBA PNG image OUT.png, so you\n"
    "can see what the PSP will show.\n"
    "\n"
    "Exit status 0 when done, 1 when the file cannot be read, is not a valid\n"
    "texture file or the image cannot be written, 2 for a usage error.\n";

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

/* Splits argv into file operands and the value of --path (png2tex only). */
int parse_arguments(const char *command, int argc, char **argv, bool allow_path,
                    std::vector<const char *> *files, const char **relpath) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (allow_path && !std::strcmp(arg, "--path")) {
            if (i + 1 >= argc) return usage_error(command, "--path wants a value");
            *relpath = argv[++i];
        } else if (allow_path && !std::strncmp(arg, "--path=", 7)) {
            *relpath = arg + 7;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usage_error(command, "unknown option '%s'", arg);
        } else {
            files->push_back(arg);
        }
    }
    if (files->size() != 2) {
        return usage_error(command,
                           allow_path ? "wants IN.png and OUT.tex" : "wants IN.tex and OUT.png");
    }
    return 0;
}

}  // namespace

int cmd_png2tex(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kPng2texHelp, stdout);
        return 0;
    }
    std::vector<const char *> files;
    const char *relpath = nullptr;
    if (int status = parse_arguments("png2tex", argc, argv, true, &files, &relpath)) return status;
    const char *in_path = files[0];
    const char *out_path = files[1];
    std::unique_ptr<char, GFreeDeleter> basename(g_path_get_basename(in_path));
    if (!relpath) relpath = basename.get();

    std::string png;
    if (!cli_read_file("png2tex", in_path, png)) return 1;

    ConsoleFrontend ui({});
    if (ui.interactive()) ui_set_frontend(&ui);
    void *tex = nullptr;
    uint32_t tex_size = 0;
    const int ok =
        generate_tex(relpath, png.data(), uint32_t(png.size()), &tex, &tex_size, 0.0, 1.0);
    ui_set_frontend(nullptr);
    if (!ok) {
        std::fprintf(stderr,
                     "ostevin-psp png2tex: Failed to convert PNG image to PSP texture: %s\n",
                     in_path);
        return 1;
    }
    std::unique_ptr<void, FreeDeleter> owned(tex);
    if (!cli_write_file("png2tex", out_path, tex, tex_size)) return 1;
    if (ui.interactive()) ui.finish("Converted");
    return 0;
}

int cmd_tex2png(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kTex2pngHelp, stdout);
        return 0;
    }
    std::vector<const char *> files;
    const char *unused = nullptr;
    if (int status = parse_arguments("tex2png", argc, argv, false, &files, &unused)) return status;
    const char *in_path = files[0];
    const char *out_path = files[1];

    std::string data;
    if (!cli_read_file("tex2png", in_path, data)) return 1;
    std::string error;
    std::unique_ptr<Texture, FreeDeleter> tex(
        read_texfile(reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0, &error));
    if (!tex) {
        std::fprintf(stderr, "ostevin-psp tex2png: %s: %s\n", in_path, error.c_str());
        return 1;
    }
    uint8_t *png = nullptr;
    uint32_t png_size = 0;
    if (!create_png(tex.get(), &png, &png_size)) {
        std::fprintf(stderr, "ostevin-psp tex2png: cannot encode %s as PNG\n", in_path);
        return 1;
    }
    std::unique_ptr<uint8_t, FreeDeleter> owned(png);
    return cli_write_file("tex2png", out_path, png, png_size) ? 0 : 1;
}

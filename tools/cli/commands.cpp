#include "commands.h"

#include "atomic-file.h"

#include <glib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

const Command commands[] = {
    {"generate", "generate PCDATA PSPOUT GAMEOUT [--jobs N] [--yes]   convert and pack PC data",
     cmd_generate},
    {"cache",
     "cache info|clear [--cache-dir DIR]                  show or empty the conversion cache",
     cmd_cache},
    {"reuse", "reuse PSPDATA GAMEOUT [--yes] [--show-filenames]   pack a PSP data folder",
     cmd_reuse},
    {"pkg", "pkg list|verify|extract FILE [DIR]                  read a package file", cmd_pkg},
    {"eboot", "eboot info FILE                                     show an EBOOT.PBP", cmd_eboot},
    {"ogg2mp3", "ogg2mp3 IN.ogg OUT.mp3                              convert Ogg Vorbis to MP3",
     cmd_ogg2mp3},
    {"png2tex",
     "png2tex IN.png OUT.tex [--path RELPATH]             convert an image to a texture file",
     cmd_png2tex},
    {"tex2png", "tex2png IN.tex OUT.png                              show a texture file as PNG",
     cmd_tex2png},
    {"sample-data",
     "sample-data DIR [--size small|large] [--seed N]     write a sample PC data folder",
     cmd_sample_data},
    {nullptr, nullptr, nullptr},
};

int usage_error(const char *command, const char *format, ...) {
    std::fprintf(stderr, "ostevin-psp %s: ", command);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\nTry 'ostevin-psp %s --help'.\n", command);
    return 2;
}

bool wants_help(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
    }
    return false;
}

bool cli_read_file(const char *command, const char *path, std::string &bytes) {
    gchar *contents = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(path, &contents, &length, &error)) {
        std::fprintf(stderr, "ostevin-psp %s: cannot read %s: %s\n", command, path, error->message);
        g_error_free(error);
        return false;
    }
    const bool fits = length <= UINT32_MAX;
    if (fits) bytes.assign(contents, length);
    g_free(contents);
    if (!fits)
        std::fprintf(stderr, "ostevin-psp %s: cannot read %s: larger than 4 GiB\n", command, path);
    return fits;
}

bool cli_write_file(const char *command, const char *path, const void *data, size_t size) {
    if (const int err = write_file_atomic(path, data, size)) {
        std::fprintf(stderr, "ostevin-psp %s: cannot write %s: %s\n", command, path,
                     g_strerror(err));
        return false;
    }
    return true;
}

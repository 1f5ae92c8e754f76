#include "commands.h"

#include "atomic-file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {

/* "4 GiB", "1 MiB", or a count of bytes. */
std::string size_text(uint64_t bytes) {
    if (bytes + 1 >= (uint64_t{1} << 30) && (bytes + 1) % (uint64_t{1} << 30) == 0) {
        return std::to_string((bytes + 1) >> 30) + " GiB";
    }
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

CliInput::~CliInput() {
    if (fd >= 0) close(fd);
}

bool cli_open_input(const char *command, const char *path, CliInput &in, uint64_t limit) {
    /* Not blocking, so that opening a pipe without a writer does not hang
     * before it can be refused. */
    in.fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    const char *why = nullptr;
    if (in.fd < 0 || fstat(in.fd, &st) != 0) {
        why = g_strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file";
    }
    if (why) {
        std::fprintf(stderr, "ostevin-psp %s: cannot read %s: %s\n", command, path, why);
        return false;
    }
    in.size = static_cast<uint64_t>(st.st_size);
    if (in.size > limit) {
        std::fprintf(stderr, "ostevin-psp %s: cannot read %s: larger than %s\n", command, path,
                     size_text(limit).c_str());
        return false;
    }
    return true;
}

bool cli_read_at(const char *command, const char *path, const CliInput &in, uint64_t offset,
                 size_t length, std::string &bytes) {
    bytes.resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            pread(in.fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "ostevin-psp %s: cannot read %s: %s\n", command, path,
                         n < 0 ? g_strerror(errno) : "the file shrank while it was read");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool cli_read_file(const char *command, const char *path, std::string &bytes, uint64_t limit) {
    CliInput in;
    if (!cli_open_input(command, path, in, limit)) return false;
    if (!cli_read_at(command, path, in, 0, static_cast<size_t>(in.size), bytes)) return false;
    /* A file that grew since it was measured is read up to its size then;
     * the rest is seen by the next reader. */
    return true;
}

bool cli_write_file(const char *command, const char *path, const void *data, size_t size) {
    if (const int err = write_file_atomic(path, data, size)) {
        std::fprintf(stderr, "ostevin-psp %s: cannot write %s: %s\n", command, path,
                     g_strerror(err));
        return false;
    }
    return true;
}

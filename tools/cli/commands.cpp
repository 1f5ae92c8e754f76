#include "commands.h"

#include "atomic-file.h"
#include "bounded-read.h"
#include "command-line.h"
#include "file-ends.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace ostevin {

const Command kCommands[] = {
    {"generate", "convert a PC data folder and pack it into a game folder", cmd_generate,
     describe_generate},
    {"reuse", "pack a PSP data folder of an earlier build into a game folder", cmd_reuse,
     describe_reuse},
    {"check", "check a PC data folder as a build would, writing nothing", cmd_check,
     describe_check},
    {"cache", "show or empty the conversion cache", cmd_cache, describe_cache},
    {"pkg", "list, verify or unpack a package file", cmd_pkg, describe_pkg},
    {"eboot", "show what an EBOOT.PBP holds", cmd_eboot, describe_eboot},
    {"copy-to-stick", "copy a game folder onto a Memory Stick, checked, and say when to unplug",
     cmd_copy_to_stick, describe_copy_to_stick},
    {"ogg2mp3", "convert one Ogg Vorbis file to MP3", cmd_ogg2mp3, describe_ogg2mp3},
    {"png2tex", "convert one PNG image to a texture file", cmd_png2tex, describe_png2tex},
    {"tex2png", "show a texture file as a PNG image", cmd_tex2png, describe_tex2png},
    {"sample-data", "write a sample PC data folder", cmd_sample_data, describe_sample_data},
    {nullptr, nullptr, nullptr, nullptr},
};

std::string describe_command(const CommandLine &line, HelpKind kind) {
    switch (kind) {
        case HelpKind::full:
            return line.help(true);
        case HelpKind::options:
            return line.option_list();
        case HelpKind::usage:
            break;
    }
    // Gives a line such as "cache info|clear". Both fields must be set, as neither may be null
    // when joined to a string.
    return std::string(line.info().name) + " " + line.info().parameters;
}

// Formats the message first and passes it on as plain text, so a percent sign in a user's word is
// printed as it stands. The return value can serve directly as the exit status.
int usage_error(const char *command, const char *format, ...) {
    va_list args;
    va_start(args, format);
    gchar *message = g_strdup_vprintf(format, args);
    va_end(args);
    command_usage_error(command, message);
    g_free(message);
    return 2;
}

namespace {

/* "4 GiB", "1 MiB", or a count of bytes. */
std::string size_text(uint64_t bytes) {
    // Limits may be one byte short of a round size: 4294967295 + 1 is 4 * 2^30, shown as "4 GiB".
    // The first test also keeps the largest 64-bit value, whose sum wraps to zero, from being
    // shown as "0 GiB".
    if (bytes + 1 >= (uint64_t{1} << 30) && (bytes + 1) % (uint64_t{1} << 30) == 0) {
        return std::to_string((bytes + 1) >> 30) + " GiB";
    }
    // An exact 2^30 is not caught above and reads "1024 MiB"; 1500 reads "1500 bytes".
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

/* Standard input, read up to the 4 GiB a build file may hold. */
bool read_standard_input(const char *command, std::string &bytes, uint64_t limit) {
    bytes.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        // A signal that arrives before data is no failure; the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "ostevin-psp %s: cannot read standard input: %s\n", command,
                         g_strerror(errno));
            return false;
        }
        if (n == 0) return true;
        // The size of a stream is not known beforehand, so the limit is tested before each block
        // is added. Input of exactly the limit passes; after a refusal bytes still holds the
        // earlier blocks.
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            std::fprintf(stderr, "ostevin-psp %s: cannot read standard input: larger than %s\n",
                         command, size_text(limit).c_str());
            return false;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

bool cli_open_input(const char *command, const char *path, CliInput &in, uint64_t limit) {
    /* Not blocking, so that opening a pipe without a writer does not hang
     * before it can be refused. */
    in.fd.reset(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    const char *why = nullptr;
    // The descriptor is tested first, so fstat() is not called after a failed open.
    if (in.fd.get() < 0 || fstat(in.fd.get(), &st) != 0) {
        why = g_strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file";
    }
    if (why) {
        std::fprintf(stderr, "ostevin-psp %s: cannot read %s: %s\n", command, path, why);
        return false;
    }
    // This is the size at the time of opening; cli_read_at() notices if the file has become
    // shorter since.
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
    const bool read = read_at(in.fd.get(), offset, bytes.data(), length, &done);
    if (!read || done < length) {
        std::fprintf(stderr, "ostevin-psp %s: cannot read %s: %s\n", command, path,
                     !read ? g_strerror(errno) : "the file shrank while it was read");
        return false;
    }
    return true;
}

bool cli_read_file(const char *command, const char *path, std::string &bytes, uint64_t limit) {
    if (!std::strcmp(path, "-")) return read_standard_input(command, bytes, limit);
    const Result read = read_bounded_file(path, limit, bytes);
    if (read.ok()) return true;
    std::string why;
    switch (read.cause()) {
        case Result::Cause::system:
            why = g_strerror(read.errnum());
            break;
        case Result::Cause::not_regular:
            why = g_file_test(path, G_FILE_TEST_IS_DIR) ? "it is a folder" : "not a regular file";
            break;
        case Result::Cause::too_large:
            why = "larger than " + size_text(limit);
            break;
        case Result::Cause::changed:
            why = "it changed size while it was read";
            break;
    }
    std::fprintf(stderr, "ostevin-psp %s: cannot read %s: %s\n", command, path, why.c_str());
    return false;
}

bool cli_write_file(const char *command, const char *path, const void *data, size_t size) {
    if (!std::strcmp(path, "-")) {
        if (const int err = write_all(STDOUT_FILENO, data, size)) {
            std::fprintf(stderr, "ostevin-psp %s: cannot write standard output: %s\n", command,
                         g_strerror(err));
            return false;
        }
        return true;
    }
    if (const Result written = write_file_atomic(path, data, size); !written.ok()) {
        std::fprintf(stderr, "ostevin-psp %s: cannot write %s: %s\n", command, path,
                     written.message().c_str());
        return false;
    }
    return true;
}

// Asks whether output may go to path. cli_write_file() does not ask this itself, so a command has
// to call this before writing.
bool output_allowed(const char *command, const char *path, bool force) {
    if (!std::strcmp(path, "-")) {
        // The force flag does not lift this refusal; it applies to existing files alone.
        if (isatty(STDOUT_FILENO)) {
            std::fprintf(stderr,
                         "ostevin-psp %s: not writing binary data to a terminal; redirect "
                         "standard output to a file or a pipe\n",
                         command);
            return false;
        }
        return true;
    }
    if (!force && g_file_test(path, G_FILE_TEST_EXISTS)) {
        std::fprintf(stderr, "ostevin-psp %s: %s already exists; pass --force to replace it\n",
                     command, path);
        return false;
    }
    return true;
}

}  // namespace ostevin

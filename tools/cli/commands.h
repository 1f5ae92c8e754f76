/*
 * The commands of ostevin-psp.  Each takes the arguments after its name
 * (argv[0] is the command's name) and returns the exit status: 0 done,
 * 1 failed, 2 usage error.
 */
#ifndef OSTEVIN_CLI_COMMANDS_H
#define OSTEVIN_CLI_COMMANDS_H

#include "unique-fd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostevin {

/* What a command tells the overall help about itself. */
enum class HelpKind {
    full,    /* its whole help, every option group included */
    options, /* its options, one short line each */
    usage,   /* "NAME PARAMETERS" */
};

struct Command {
    const char *name;
    const char *summary; /* one line for the overall help */
    int (*run)(int argc, char **argv);
    /* The command's help, made from its own option table. */
    std::string (*describe)(HelpKind kind);
};

#define OSTEVIN_COMMAND(name)              \
    int cmd_##name(int argc, char **argv); \
    std::string describe_##name(HelpKind kind)

OSTEVIN_COMMAND(generate);    /* generate.cpp */
OSTEVIN_COMMAND(reuse);       /* reuse.cpp */
OSTEVIN_COMMAND(check);       /* check.cpp */
OSTEVIN_COMMAND(cache);       /* cache-command.cpp */
OSTEVIN_COMMAND(pkg);         /* pkg.cpp */
OSTEVIN_COMMAND(eboot);       /* eboot-info.cpp */
OSTEVIN_COMMAND(sample_data); /* sample-data-command.cpp */
OSTEVIN_COMMAND(ogg2mp3);     /* ogg2mp3.cpp */
OSTEVIN_COMMAND(png2tex);     /* texture-commands.cpp */
OSTEVIN_COMMAND(tex2png);     /* texture-commands.cpp */
/* The Memory Stick. */
OSTEVIN_COMMAND(copy_to_stick); /* copy-to-stick.cpp */

#undef OSTEVIN_COMMAND

class CommandLine;
/* What describe gives for a command's command line. */
std::string describe_command(const CommandLine &line, HelpKind kind);

/* The table of commands, ended by a row with a null name. */
extern const Command kCommands[];

/* command_usage_error() with a printf-style message. */
int usage_error(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The most any command reads of one input file: sizes are 32-bit in every
 * format the builder reads. */
constexpr uint64_t kCliReadLimit = UINT32_MAX;

/* An input file opened for reading: a regular file (a device, a pipe or a
 * folder is refused before anything is read) and its size.  Closes on scope
 * exit. */
struct CliInput {
    UniqueFd fd;
    uint64_t size = 0;
};

/* Opens path as a CliInput of at most limit bytes; prints
 * "ostevin-psp COMMAND: cannot read PATH: REASON" and returns false when it
 * cannot. */
bool cli_open_input(const char *command, const char *path, CliInput &in,
                    uint64_t limit = kCliReadLimit);

/* Reads length bytes at offset of an open input (the file may have shrunk:
 * that is an error too); prints why and returns false on failure. */
bool cli_read_at(const char *command, const char *path, const CliInput &in, uint64_t offset,
                 size_t length, std::string &bytes);

/* Reads a whole regular file of at most limit bytes into bytes ("-":
 * standard input); prints "ostevin-psp COMMAND: cannot read PATH: REASON"
 * and returns false when it cannot. */
bool cli_read_file(const char *command, const char *path, std::string &bytes,
                   uint64_t limit = kCliReadLimit);

/* Writes a whole file through a temporary one beside it, so a failed write
 * leaves the old file in place ("-": standard output); prints why and
 * returns false on failure. */
bool cli_write_file(const char *command, const char *path, const void *data, size_t size);

/* For the one-file converters: false (after saying why) when the output
 * may not be written: it exists and force is not set, or it is standard
 * output on a terminal. */
bool output_allowed(const char *command, const char *path, bool force);

}  // namespace ostevin

#endif

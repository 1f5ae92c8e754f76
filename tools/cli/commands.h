/*
 * The commands of ostevin-psp.  Each takes the arguments after its name
 * (argv[0] is the command's name) and returns the exit status: 0 done,
 * 1 failed, 2 usage error.
 */
#ifndef OSTEVIN_CLI_COMMANDS_H
#define OSTEVIN_CLI_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <string>

struct Command {
    const char *name;
    const char *synopsis; /* one line for the overall usage text */
    int (*run)(int argc, char **argv);
};

int cmd_reuse(int argc, char **argv);       /* reuse.cpp */
int cmd_generate(int argc, char **argv);    /* generate.cpp */
int cmd_pkg(int argc, char **argv);         /* pkg.cpp */
int cmd_eboot(int argc, char **argv);       /* eboot-info.cpp */
int cmd_sample_data(int argc, char **argv); /* sample-data-command.cpp */
int cmd_ogg2mp3(int argc, char **argv);     /* ogg2mp3.cpp */
int cmd_cache(int argc, char **argv);       /* cache-command.cpp */
int cmd_png2tex(int argc, char **argv);     /* texture-commands.cpp */
int cmd_tex2png(int argc, char **argv);     /* texture-commands.cpp */

/* The table of commands, ended by a row with a null name. */
extern const Command commands[];

/* Prints "ostevin-psp: " and the message to standard error; returns 2 after
 * pointing at --help.  For usage errors. */
int usage_error(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The most any command reads of one input file: sizes are 32-bit in every
 * format the builder reads. */
constexpr uint64_t kCliReadLimit = UINT32_MAX;

/* An input file opened for reading: a regular file (a device, a pipe or a
 * folder is refused before anything is read) and its size.  Closes on scope
 * exit. */
struct CliInput {
    int fd = -1;
    uint64_t size = 0;
    CliInput() = default;
    CliInput(const CliInput &) = delete;
    CliInput &operator=(const CliInput &) = delete;
    ~CliInput();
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

/* Reads a whole regular file of at most limit bytes into bytes; prints
 * "ostevin-psp COMMAND: cannot read PATH: REASON" and returns false when it
 * cannot. */
bool cli_read_file(const char *command, const char *path, std::string &bytes,
                   uint64_t limit = kCliReadLimit);

/* Writes a whole file through a temporary one beside it, so a failed write
 * leaves the old file in place; prints why and returns false on failure. */
bool cli_write_file(const char *command, const char *path, const void *data, size_t size);

/* True when argv holds --help or -h. */
bool wants_help(int argc, char **argv);

#endif

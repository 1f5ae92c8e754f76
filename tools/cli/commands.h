/*
 * The commands of ostevin-psp.  Each takes the arguments after its name
 * (argv[0] is the command's name) and returns the exit status: 0 done,
 * 1 failed, 2 usage error.
 */
#ifndef OSTEVIN_CLI_COMMANDS_H
#define OSTEVIN_CLI_COMMANDS_H

#include <cstddef>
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

/* Reads a whole file of at most 4 GiB into bytes; prints
 * "ostevin-psp COMMAND: cannot read PATH: REASON" and returns false when it
 * cannot. */
bool cli_read_file(const char *command, const char *path, std::string &bytes);

/* Writes a whole file through a temporary one beside it, so a failed write
 * leaves the old file in place; prints why and returns false on failure. */
bool cli_write_file(const char *command, const char *path, const void *data, size_t size);

/* True when argv holds --help or -h. */
bool wants_help(int argc, char **argv);

#endif

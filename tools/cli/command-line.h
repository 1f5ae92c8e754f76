/*
 * One command's command line: its table of options, parsed by GLib's
 * GOptionContext as every GNU tool parses (--opt=value, -j N, --, grouped
 * help with --help-all), its operands, and usage errors that point at the
 * nearest known name when a word is mistyped.
 */
#ifndef OSTEVIN_CLI_COMMAND_LINE_H
#define OSTEVIN_CLI_COMMAND_LINE_H

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

namespace ostevin {

/* What --help says about a command around its options. */
struct CommandHelp {
    const char *name;        /* "generate" */
    const char *parameters;  /* "PCDATA PSPOUT GAMEOUT", shown in the usage line */
    const char *summary;     /* shown before the options */
    const char *description; /* shown after them (may be null) */
};

class CommandLine {
  public:
    explicit CommandLine(const CommandHelp &help);
    ~CommandLine();
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    /* The command's main options (without the closing null row).  The
     * storage the rows point at must outlive parse(). */
    void add_main(std::vector<GOptionEntry> entries);
    /* A group of options shown under its own title, in full by --help-all
     * and --help-NAME. */
    void add_group(const char *name, const char *title, const char *help_title,
                   std::vector<GOptionEntry> entries);

    /* Parses argv (argv[0] is the command's name).  --help and its kin print
     * and end the process with status 0.  Nothing when the command is to
     * run, else the exit status (2) after a usage message.  Operands must
     * number from min_operands to max_operands; wanted names them in the
     * message otherwise. */
    [[nodiscard]] std::optional<int> parse(int argc, char **argv, size_t min_operands,
                                           size_t max_operands, const char *wanted);
    const std::vector<std::string> &operands() const { return operands_; }

    /* The help text (all: every group in full). */
    std::string help(bool all) const;
    /* The options in one short line per option, for the overall help. */
    std::string option_list() const;
    const CommandHelp &info() const { return help_; }

  private:
    /* The message for an option GLib did not know, with a suggestion. */
    std::string unknown_option(int argc, char **argv) const;

    CommandHelp help_;
    GOptionContext *context_;
    std::vector<std::vector<GOptionEntry>> tables_;
    gchar **remaining_ = nullptr;
    std::vector<std::string> operands_;
};

/* Prints "ostevin-psp COMMAND: MESSAGE" and the pointer at --help to standard
 * error; returns 2. */
int command_usage_error(const char *command, const std::string &message);

/* The number of single-character insertions, removals and replacements that
 * turn a into b. */
size_t edit_distance(const std::string &a, const std::string &b);
/* The candidate nearest to word, or empty when none is near enough to be a
 * likely typing mistake. */
std::string nearest_name(const std::string &word, const std::vector<std::string> &candidates);
/* "; did you mean 'PREFIX NAME'?" for the nearest candidate (prefix "--" for
 * an option), or empty when none is near. */
std::string did_you_mean(const std::string &word, const std::vector<std::string> &candidates,
                         const char *prefix = "");

}  // namespace ostevin

#endif

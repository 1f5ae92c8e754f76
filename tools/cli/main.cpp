/*
 * ostevin-psp: the builder on the command line, for batch use and tests.
 */
#include "command-line.h"
#include "commands.h"
#include "engine-files.h"
#include "frontend.h"
#include "version.h"

#include <glib.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ostevin;

namespace {

void print_usage(FILE *out, bool all) {
    std::fprintf(out,
                 "Usage: ostevin-psp COMMAND [OPTION...] [ARGS...]\n"
                 "       ostevin-psp --help | --help-all | --version\n"
                 "\n"
                 "Turns the data folder of the PC game Ostevin into a PSP game folder.\n"
                 "\n"
                 "Commands:\n");
    for (const Command *c = kCommands; c->name; c++) {
        std::fprintf(out, "  %-36s %s\n", c->describe(HelpKind::usage).c_str(), c->summary);
    }
    if (all) {
        for (const Command *c = kCommands; c->name; c++) {
            std::fprintf(out, "\n%s", c->describe(HelpKind::full).c_str());
        }
        return;
    }
    std::fprintf(out, "\nOptions of each command:\n");
    for (const Command *c = kCommands; c->name; c++) {
        const std::string options = c->describe(HelpKind::options);
        if (!options.empty()) std::fprintf(out, "  %s\n%s", c->name, options.c_str());
    }
    std::fprintf(out,
                 "\n"
                 "  -h, --help     show this text; COMMAND --help shows what a command's\n"
                 "                 options do, COMMAND --help-all all of its option groups\n"
                 "  --help-all     show this text and every command's whole help\n"
                 "  --version      show the version and the built-in resources\n"
                 "\n"
                 "Exit status: 0 done, 1 failed, 2 usage error, 130 stopped by Ctrl-C\n"
                 "(143 by SIGTERM).\n");
}

// Says on standard error which word was not understood, with a suggestion drawn from names, and
// returns the usage error status for main to pass on.
int unknown(const char *what, const std::string &word, const std::vector<std::string> &names) {
    std::fprintf(stderr, "ostevin-psp: unknown %s '%s'%s\nTry 'ostevin-psp --help'.\n", what,
                 word.c_str(), did_you_mean(word, names).c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    /* Help texts in the terminal's character set; messages stay untranslated. */
    setlocale(LC_CTYPE, "");
    ui_handle_out_of_memory();
    if (argc < 2) {
        print_usage(stderr, false);
        return 2;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "-?" || first == "--help-all") {
        print_usage(stdout, first == "--help-all");
        return 0;
    }
    if (first == "--version") {
        const EngineFiles &builtin = builtin_engine_files();
        std::printf("Ostevin PSP Builder " OSTEVIN_VERSION_TEXT "\n%s\n%s\n",
                    engine_module_text(builtin).c_str(), engine_scripts_text(builtin).c_str());
        if (builtin.module_kind == EngineModuleKind::builtin_standin)
            std::printf("%s\n", kEngineStandinNote);
        return 0;
    }
    std::vector<std::string> names;
    for (const Command *c = kCommands; c->name; c++) {
        if (first == c->name) {
            g_set_prgname(("ostevin-psp " + first).c_str());
            return c->run(argc - 1, argv + 1);
        }
        names.push_back(c->name);
    }
    if (first.size() > 1 && first[0] == '-') {
        return unknown("option", first, {"--help", "--help-all", "--version"});
    }
    return unknown("command", first, names);
}

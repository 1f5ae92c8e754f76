/*
 * ostevin-psp: the builder on the command line, for batch use and tests.
 */
#include "commands.h"
#include "engine-files.h"

#include <cstdio>
#include <cstring>

namespace {

void print_usage(FILE *out) {
    std::fprintf(out, "Usage: ostevin-psp COMMAND [ARGS...]\n\nCommands:\n");
    for (const Command *c = commands; c->name; c++) std::fprintf(out, "  %s\n", c->synopsis);
    std::fprintf(out,
                 "\n  --version   show the version and the built-in resources\n"
                 "  --help      show this text; COMMAND --help shows a command's help\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        print_usage(stdout);
        return 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        const EngineFiles &builtin = builtin_engine_files();
        std::printf("Ostevin PSP Builder 1.6 (r678)\n%s\n%s\n", engine_module_text(builtin).c_str(),
                    engine_scripts_text(builtin).c_str());
        if (builtin.module_kind == EngineModuleKind::builtin_standin)
            std::printf("%s\n", kEngineStandinNote);
        return 0;
    }
    for (const Command *c = commands; c->name; c++) {
        if (!std::strcmp(argv[1], c->name)) return c->run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "ostevin-psp: unknown command '%s'\n\n", argv[1]);
    print_usage(stderr);
    return 2;
}

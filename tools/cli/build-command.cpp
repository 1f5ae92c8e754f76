#include "build-command.h"

#include "commands.h"

#include <cstdlib>
#include <cstring>

bool parse_build_args(const char *command, int argc, char **argv, BuildArgs &args,
                      bool allow_jobs) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--yes") || !std::strcmp(a, "-y")) {
            args.options.assume_yes = true;
        } else if (!std::strcmp(a, "--show-filenames")) {
            args.options.show_filenames = true;
        } else if (allow_jobs && !std::strcmp(a, "--jobs") && i + 1 < argc) {
            char *end;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 1024) {
                usage_error(command, "--jobs wants a number from 1 to 1024, not '%s'", argv[i]);
                return false;
            }
            args.jobs = static_cast<int>(n);
        } else if (a[0] == '-' && a[1]) {
            usage_error(command, "unknown option '%s'", a);
            return false;
        } else {
            args.folders.push_back(a);
        }
    }
    return true;
}

bool accept_folder(ConsoleFrontend &ui, const std::string &path,
                   FolderVerdict (*check)(const char *)) {
    if (path_too_long(path.c_str())) {
        ui.show_error("Internal error: pathname too long!\nTry another folder.");
        return false;
    }
    const FolderVerdict verdict = check(path.c_str());
    switch (verdict.kind) {
        case FolderVerdict::accept:
            return true;
        case FolderVerdict::refuse:
            ui.refuse(path.c_str(), folder_message_text(verdict.message));
            return false;
        case FolderVerdict::ask:
            return ui.confirm(path.c_str(), folder_message_text(verdict.message));
    }
    return false;
}

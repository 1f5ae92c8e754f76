/*
 * What the build commands (reuse, generate) share: their options, the
 * folder checks with their questions, and the console front end.
 */
#ifndef OSTEVIN_CLI_BUILD_COMMAND_H
#define OSTEVIN_CLI_BUILD_COMMAND_H

#include "console-frontend.h"
#include "folder-checks.h"

#include <string>
#include <vector>

struct BuildArgs {
    ConsoleFrontend::Options options;
    std::vector<std::string> folders; /* the positional arguments */
    int jobs = 0;                     /* --jobs N (0: not given) */
};

/* Parses [--yes] [--show-filenames] [--jobs N] and the positional folders.
 * Returns false (after a usage message) on an unknown option. */
bool parse_build_args(const char *command, int argc, char **argv, BuildArgs &args, bool allow_jobs);

/* Runs a folder check: true when the folder may be used (accepted, or the
 * question answered with OK); a refusal or a declined question prints why. */
bool accept_folder(ConsoleFrontend &ui, const std::string &path,
                   FolderVerdict (*check)(const char *));

#endif

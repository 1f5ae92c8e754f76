/*
 * What the build commands (reuse, generate) share: their options, the
 * folder checks with their questions, and the console front end.
 */
#ifndef OSTEVIN_CLI_BUILD_COMMAND_H
#define OSTEVIN_CLI_BUILD_COMMAND_H

#include "console-frontend.h"
#include "engine-files.h"
#include "folder-checks.h"

#include <cstdint>
#include <string>
#include <vector>

struct BuildArgs {
    ConsoleFrontend::Options options;
    std::vector<std::string> folders; /* the positional arguments */
    int jobs = 0;                     /* --jobs N (0: not given) */
    uint64_t memory_limit = 0;        /* --memory-limit SIZE in bytes (0: not given) */
    std::string cache_dir;            /* --cache-dir DIR (empty: the default) */
    bool no_cache = false;            /* --no-cache */
    uint64_t cache_limit = 0;         /* --cache-limit SIZE in bytes (0: not given) */
    std::string module;               /* --module FILE (empty: the built-in one) */
    std::string scripts;              /* --scripts DIR (empty: the built-in ones) */
};

/* Parses [--yes] [--show-filenames] [--module FILE] [--scripts DIR] and the
 * positional folders, with allow_jobs also [--jobs N] [--memory-limit SIZE]
 * and the cache options [--cache-dir DIR] [--no-cache] [--cache-limit
 * SIZE].  Returns false (after a usage message) on an unknown option or a
 * bad value. */
bool parse_build_args(const char *command, int argc, char **argv, BuildArgs &args, bool allow_jobs);

/* Reads and checks the engine files the options name (the built-in ones
 * where none is named) and says which are used: a line for each one given,
 * and the note when the module is the stand-in.  False, after saying why,
 * when a file breaks a rule; nothing has been written then. */
bool choose_engine_files(const char *command, const BuildArgs &args, EngineFiles &engine);

/* A byte count such as "512M", "2G", "1.5G" or "1048576": a number with an
 * optional K, M, G or T (powers of 1024, any case, "B" or "iB" may follow).
 * False for anything else, and for 0 or more than 2^64 - 1. */
bool parse_memory_size(const char *text, uint64_t *bytes);

/* Runs a folder check: true when the folder may be used (accepted, or the
 * question answered with OK); a refusal or a declined question prints why. */
bool accept_folder(ConsoleFrontend &ui, const std::string &path,
                   FolderVerdict (*check)(const char *));

#endif

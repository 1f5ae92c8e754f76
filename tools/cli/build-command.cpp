#include "build-command.h"

#include "commands.h"
#include "conversion-cache.h"

#include <glib.h>

#include <cstdio>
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
        } else if (allow_jobs && !std::strcmp(a, "--memory-limit") && i + 1 < argc) {
            if (!parse_memory_size(argv[++i], &args.memory_limit)) {
                usage_error(command, "--memory-limit wants a size such as 512M or 2G, not '%s'",
                            argv[i]);
                return false;
            }
        } else if (allow_jobs && !std::strcmp(a, "--cache-dir") && i + 1 < argc) {
            args.cache_dir = argv[++i];
            if (args.cache_dir.empty()) {
                usage_error(command, "--cache-dir wants a folder");
                return false;
            }
        } else if (allow_jobs && !std::strcmp(a, "--no-cache")) {
            args.no_cache = true;
        } else if (allow_jobs && !std::strcmp(a, "--cache-limit") && i + 1 < argc) {
            if (!parse_memory_size(argv[++i], &args.cache_limit)) {
                usage_error(command, "--cache-limit wants a size such as 500M or 2G, not '%s'",
                            argv[i]);
                return false;
            }
        } else if ((!std::strcmp(a, "--module") || !std::strcmp(a, "--scripts")) && i + 1 < argc) {
            (a[2] == 'm' ? args.module : args.scripts) = argv[++i];
        } else if (a[0] == '-' && a[1]) {
            usage_error(command, "unknown option '%s'", a);
            return false;
        } else {
            args.folders.push_back(a);
        }
    }
    return true;
}

bool parse_memory_size(const char *text, uint64_t *bytes) {
    const char *p = text;
    if (!g_ascii_isdigit(*p)) return false;
    char *end;
    const double number = g_ascii_strtod(p, &end);
    if (end == p) return false;
    p = end;
    double scale = 1;
    switch (g_ascii_tolower(*p)) {
        case 't':
            scale *= 1024;
            [[fallthrough]];
        case 'g':
            scale *= 1024;
            [[fallthrough]];
        case 'm':
            scale *= 1024;
            [[fallthrough]];
        case 'k':
            scale *= 1024;
            p++;
            if (g_ascii_tolower(*p) == 'i' && g_ascii_tolower(p[1]) == 'b') {
                p += 2;
            } else if (g_ascii_tolower(*p) == 'b') {
                p++;
            }
            break;
        case 'b':
            p++;
            break;
    }
    if (*p) return false;
    const double value = number * scale;
    /* 2^64 as a double: anything from there on does not fit. */
    if (!(value >= 1) || value >= 18446744073709551616.0) return false;
    *bytes = static_cast<uint64_t>(value);
    return true;
}

bool choose_engine_files(const char *command, const BuildArgs &args, EngineFiles &engine) {
    std::string error;
    if (!engine_choose(engine, args.module.c_str(), args.scripts.c_str(), error)) {
        std::fprintf(stderr, "ostevin-psp %s: %s\n", command, error.c_str());
        return false;
    }
    if (!args.module.empty()) std::fprintf(stderr, "%s\n", engine_module_text(engine).c_str());
    if (!args.scripts.empty()) std::fprintf(stderr, "%s\n", engine_scripts_text(engine).c_str());
    if (engine.module_kind == EngineModuleKind::builtin_standin)
        std::fprintf(stderr, "%s\n", kEngineStandinNote);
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

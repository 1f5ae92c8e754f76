/*
 * ostevin-psp cache info|clear: what the conversion cache holds, and
 * emptying it.
 */
#include "build-summary.h"
#include "commands.h"
#include "conversion-cache.h"
#include "conversion.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kHelp[] =
    "Usage: ostevin-psp cache info|clear [--cache-dir DIR]\n"
    "\n"
    "The conversion cache keeps the textures and MP3 files that generate builds\n"
    "made, so that a rebuild converts only the files that changed.  It lives in\n"
    "$XDG_CACHE_HOME/ostevin-psp (that is ~/.cache/ostevin-psp) unless\n"
    "--cache-dir names another folder, and each build trims it to its limit\n"
    "(generate --cache-limit, 2G by default), least recently used first.\n"
    "\n"
    "  info               the folder, its entries and their size, and how many\n"
    "                     conversions the last build found in it\n"
    "  clear              remove every entry (nothing else in the folder)\n"
    "  --cache-dir DIR    the cache folder\n";

void print_info(const std::string &dir) {
    const CacheUsage usage = cache_usage(dir);
    std::printf("Cache folder: %s\n", dir.c_str());
    std::printf("Entries: %s (%s)\n", format_count(usage.entries).c_str(),
                format_memory_size(usage.bytes).c_str());
    CacheCounts last;
    if (!cache_read_last_build(dir, &last)) {
        std::printf("Last build: none recorded\n");
        return;
    }
    const uint64_t lookups = last.lookups[0] + last.lookups[1];
    const uint64_t hits = last.hits[0] + last.hits[1];
    std::printf("Last build: %s of %s PNG images and %s of %s Ogg files from the cache",
                format_count(last.hits[0]).c_str(), format_count(last.lookups[0]).c_str(),
                format_count(last.hits[1]).c_str(), format_count(last.lookups[1]).c_str());
    if (lookups > 0) {
        std::printf(" (hit rate %.1f%%)", 100.0 * static_cast<double>(hits) / lookups);
    }
    std::printf("\n");
}

}  // namespace

int cmd_cache(int argc, char **argv) {
    if (wants_help(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::string action;
    std::string dir;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--cache-dir") && i + 1 < argc && argv[i + 1][0]) {
            dir = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1]) {
            return usage_error("cache", "unknown option '%s'", argv[i]);
        } else if (action.empty()) {
            action = argv[i];
        } else {
            return usage_error("cache", "wants one of info and clear");
        }
    }
    if (dir.empty()) dir = default_cache_dir();
    if (action == "info") {
        print_info(dir);
        return 0;
    }
    if (action == "clear") {
        std::string error;
        const CacheUsage removed = cache_clear(dir, &error);
        std::printf("Removed %s entries (%s) from %s\n", format_count(removed.entries).c_str(),
                    format_memory_size(removed.bytes).c_str(), dir.c_str());
        if (!error.empty()) {
            std::fprintf(stderr, "ostevin-psp cache: cannot remove %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    return usage_error("cache", "wants one of info and clear");
}

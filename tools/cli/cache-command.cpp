/*
 * ostevin-psp cache info|clear: what the conversion cache holds, and
 * emptying it.
 */
#include "number-text.h"
#include "command-line.h"
#include "commands.h"
#include "conversion-cache.h"
#include "conversion.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "cache",
    "info|clear",
    "The conversion cache keeps the textures and MP3 files that generate builds\n"
    "made, so that a rebuild converts only the files that changed.  It lives in\n"
    "$XDG_CACHE_HOME/ostevin-psp (that is ~/.cache/ostevin-psp) unless\n"
    "--cache-dir names another folder, and each build trims it to its limit\n"
    "(generate --cache-limit, 2G by default), least recently used first.\n"
    "\n"
    "  info    the folder, its entries and their size, and how many conversions\n"
    "          the last build found in it\n"
    "  clear   remove every entry (nothing else in the folder)",
    nullptr,
};

// Ties the string that --cache-dir fills to the parser that fills it. The option table holds the
// address of dir, so the object cannot be copied: a copy's parser would write into the first
// object, and both would free the same string. Without the option dir stays null, which g_free()
// accepts.
struct CacheLine {
    gchar *dir = nullptr;
    CommandLine line{kHelp};
    CacheLine() {
        line.add_main(
            {{"cache-dir", 0, 0, G_OPTION_ARG_FILENAME, &dir, "The cache folder", "DIR"}});
    }
    ~CacheLine() { g_free(dir); }
    CacheLine(const CacheLine &) = delete;
    CacheLine &operator=(const CacheLine &) = delete;
};

int print_info(const std::string &dir) {
    Result problem;
    const CacheUsage usage = cache_usage(dir, &problem);
    std::printf("Cache folder: %s\n", dir.c_str());
    if (!problem.ok()) {
        std::fprintf(stderr, "ostevin-psp cache: %s\n", problem.message().c_str());
        return 1;
    }
    std::printf("Entries: %s (%s)\n", format_count(usage.entries).c_str(),
                format_byte_size(usage.bytes).c_str());
    CacheCounts last;
    if (!cache_read_last_build(dir, &last)) {
        std::printf("Last build: none recorded\n");
        return 0;
    }
    uint64_t lookups = 0, hits = 0;
    std::string classes;
    for (const FileClassInfo &info : kFileClasses) {
        if (!is_converted(info.cls)) continue;
        lookups += last.lookups[info.cls];
        hits += last.hits[info.cls];
        if (!classes.empty()) classes += " and ";
        classes += format_count(last.hits[info.cls]) + " of " +
                   format_count(last.lookups[info.cls]) + " " + info.files_label;
    }
    std::printf("Last build: %s from the cache", classes.c_str());
    if (lookups > 0) {
        std::printf(" (hit rate %.1f%%)", 100.0 * static_cast<double>(hits) / lookups);
    }
    std::printf("\n");
    return 0;
}

}  // namespace

std::string describe_cache(HelpKind kind) {
    CacheLine c;
    return describe_command(c.line, kind);
}

int cmd_cache(int argc, char **argv) {
    CacheLine c;
    if (const std::optional<int> status = c.line.parse(argc, argv, 1, 1, "one of info and clear"))
        return *status;
    const std::string &action = c.line.operands()[0];
    /* An empty folder name is a mistake, not the default cache. */
    if (c.dir && !*c.dir) return usage_error("cache", "--cache-dir wants a folder");
    const std::string dir = c.dir ? c.dir : default_cache_dir();
    if (action == "info") return print_info(dir);
    if (action == "clear") {
        std::vector<Result> errors;
        const CacheUsage removed = cache_clear(dir, &errors);
        std::printf("Removed %s entries (%s) from %s\n", format_count(removed.entries).c_str(),
                    format_byte_size(removed.bytes).c_str(), dir.c_str());
        for (const Result &e : errors)
            std::fprintf(stderr, "ostevin-psp cache: %s\n", e.message().c_str());
        return errors.empty() ? 0 : 1;
    }
    return usage_error("cache", "unknown action '%s' (info or clear)%s", action.c_str(),
                       did_you_mean(action, {"info", "clear"}).c_str());
}

}  // namespace ostevin

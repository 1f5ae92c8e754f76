/*
 * ostevin-psp sample-data: writes a PC data folder of our own making (the
 * sample data library does the work; this is its command line).
 */
#include "number-text.h"
#include "command-line.h"
#include "commands.h"
#include "sample-data.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <glib.h>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "sample-data",
    "DIR",
    "Writes a PC data folder of our own making into DIR: the subfolders data, gfx,\n"
    "mus, scripts, sfx and vox with the title logo gfx/title/logo.png, drawn and\n"
    "synthesized images (every PNG colour type, odd sizes), Ogg Vorbis effects,\n"
    "voices and tunes, data files, decoys and scripts.  The same size and seed\n"
    "always give the same bytes.",
    "Sizes: small is a few dozen files, a few MB (for tests and the demo); large\n"
    "is thousands of files, hundreds of MB (for benchmarks; minutes).\n"
    "\n"
    "DIR is created when missing.  A DIR that is not empty is refused (exit\n"
    "status 1) unless --force is given.  Exit status 2 for a usage error.",
};

// Keeps the option values together with the parser that fills them. The option entries hold the
// addresses of size, seed and force, so the object has to stay where it was constructed while line
// is in use.
struct SampleLine {
    // Null means the option was not given. GLib stores a newly allocated string here otherwise,
    // which this object owns.
    gchar *size = nullptr;
    gchar *seed = nullptr;
    gboolean force = FALSE;
    CommandLine line{kHelp};
    SampleLine() {
        line.add_main({
            {"size", 0, 0, G_OPTION_ARG_STRING, &size, "small (the default) or large", "SIZE"},
            {"seed", 0, 0, G_OPTION_ARG_STRING, &seed,
             "Another seed (a number; default 1) gives other content", "N"},
            {"force", 'f', 0, G_OPTION_ARG_NONE, &force,
             "Write into DIR even when it already holds entries", nullptr},
        });
    }
    ~SampleLine() {
        // g_free accepts null, so options that were not given need no test.
        g_free(size);
        g_free(seed);
    }
    // A copy would free the same strings a second time, and its entries would still point into the
    // first object.
    SampleLine(const SampleLine &) = delete;
    SampleLine &operator=(const SampleLine &) = delete;
};

}  // namespace

std::string describe_sample_data(HelpKind kind) {
    SampleLine l;
    return describe_command(l.line, kind);
}

int cmd_sample_data(int argc, char **argv) {
    const char *name = "sample-data";
    SampleLine l;
    if (const std::optional<int> status = l.line.parse(argc, argv, 1, 1, "the folder DIR to write"))
        return *status;
    SampleOptions options;
    options.force = l.force;
    if (l.size) {
        const std::string_view value = l.size;
        if (value == "small") {
            options.size = SampleSize::small;
        } else if (value == "large") {
            options.size = SampleSize::large;
        } else {
            return usage_error(name, "unknown size '%s' (small or large)", l.size);
        }
    }
    if (l.seed) {
        const std::string digits = l.seed;
        char *end = nullptr;
        errno = 0;
        unsigned long long seed = std::strtoull(digits.c_str(), &end, 10);
        if (digits.empty() || !g_ascii_isdigit(digits[0]) || *end || errno == ERANGE) {
            return usage_error(name, "--seed wants a number, not '%s'", digits.c_str());
        }
        options.seed = seed;
    }
    const std::string &dir = l.line.operands()[0];

    options.progress = options.size == SampleSize::large;
    SampleStats stats;
    std::string error;
    if (!write_sample_data(dir, options, &stats, &error)) {
        std::fprintf(stderr, "ostevin-psp sample-data: %s\n", error.c_str());
        return 1;
    }
    std::printf("Wrote %s files, %s bytes, to %s\n", format_count(stats.files).c_str(),
                format_count(stats.bytes).c_str(), dir.c_str());
    return 0;
}

}  // namespace ostevin

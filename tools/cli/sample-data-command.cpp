/*
 * ostevin-psp sample-data: writes a PC data folder of our own making (the
 * sample data library does the work; this is its command line).
 */
#include "commands.h"
#include "sample-data.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char kHelp[] =
    "Usage: ostevin-psp sample-data DIR [--size small|large] [--seed N] [--force]\n"
    "\n"
    "Writes a PC data folder of our own making into DIR: the subfolders data, gfx,\n"
    "mus, scripts, sfx and vox with the title logo gfx/title/logo.png, drawn and\n"
    "synthesized images (every PNG colour type, odd sizes), Ogg Vorbis effects,\n"
    "voices and tunes, data files, decoys and scripts.  The same size and seed\n"
    "always give the same bytes.\n"
    "\n"
    "  --size small   a few dozen files, a few MB (the default; for tests and the demo)\n"
    "  --size large   thousands of files, hundreds of MB (for benchmarks; minutes)\n"
    "  --seed N       another seed (a number; default 1) gives other content\n"
    "  --force        write into DIR even when it already holds entries\n"
    "\n"
    "DIR is created when missing.  A DIR that is not empty is refused (exit\n"
    "status 1) unless --force is given.\n";

std::string group_digits(uint64_t v) {
    /* Appended digit by digit rather than with std::string::insert, in which
     * g++ 12 at -O3 sees a false overlap (-Wrestrict). */
    const std::string digits = std::to_string(v);
    std::string s;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

}  // namespace

int cmd_sample_data(int argc, char **argv) {
    const char *name = "sample-data";
    if (wants_help(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    SampleOptions options;
    std::string dir;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        std::string_view value;
        auto take_value = [&](std::string_view option) {
            if (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                arg[option.size()] == '=') {
                value = arg.substr(option.size() + 1);
                return true;
            }
            if (arg == option && i + 1 < argc) {
                value = argv[++i];
                return true;
            }
            return false;
        };
        if (arg == "--force") {
            options.force = true;
        } else if (arg.substr(0, 6) == "--size") {
            if (!take_value("--size")) return usage_error(name, "--size wants small or large");
            if (value == "small") {
                options.size = SampleSize::small;
            } else if (value == "large") {
                options.size = SampleSize::large;
            } else {
                return usage_error(name, "unknown size '%.*s' (small or large)",
                                   static_cast<int>(value.size()), value.data());
            }
        } else if (arg.substr(0, 6) == "--seed") {
            if (!take_value("--seed")) return usage_error(name, "--seed wants a number");
            std::string digits(value);
            char *end = nullptr;
            errno = 0;
            unsigned long long seed = std::strtoull(digits.c_str(), &end, 10);
            if (digits.empty() || digits[0] == '-' || *end || errno == ERANGE) {
                return usage_error(name, "--seed wants a number, not '%s'", digits.c_str());
            }
            options.seed = seed;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(name, "unknown option '%s'", argv[i]);
        } else if (dir.empty()) {
            dir = argv[i];
        } else {
            return usage_error(name, "wants one folder, not also '%s'", argv[i]);
        }
    }
    if (dir.empty()) return usage_error(name, "wants the folder DIR to write");

    options.progress = options.size == SampleSize::large;
    SampleStats stats;
    std::string error;
    if (!write_sample_data(dir, options, &stats, &error)) {
        std::fprintf(stderr, "ostevin-psp sample-data: %s\n", error.c_str());
        return 1;
    }
    std::printf("Wrote %s files, %s bytes, to %s\n", group_digits(stats.files).c_str(),
                group_digits(stats.bytes).c_str(), dir.c_str());
    return 0;
}

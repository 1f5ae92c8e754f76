#include "build-summary.h"

namespace ostevin {

std::string class_summary(const GenerateStats &stats, int cls, bool cache_used) {
    static const char *const kinds[4] = {"PNG images converted", "Ogg files converted",
                                         "scripts left out", "files copied"};
    std::string line = format_count(stats.files[cls]) + " " + kinds[cls];
    if (cache_used && cls < 2) line += " (" + format_count(stats.from_cache[cls]) + " from cache)";
    return line;
}

std::string build_summary(const GenerateStats &stats, bool cache_used) {
    return class_summary(stats, 0, cache_used) + ", " + class_summary(stats, 1, cache_used) + ", " +
           class_summary(stats, 3, cache_used);
}

}  // namespace ostevin

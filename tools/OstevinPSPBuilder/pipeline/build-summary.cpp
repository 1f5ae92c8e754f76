#include "build-summary.h"

namespace ostevin {

std::string class_summary(const BuildReport &stats, FileClass cls, bool cache_used) {
    const ClassStats &counts = stats.classes[cls];
    std::string line = format_count(counts.files) + " " + class_info(cls).done_label;
    if (cache_used && is_converted(cls)) {
        line += " (" + format_count(counts.from_cache) + " from cache)";
    }
    return line;
}

std::string build_summary(const BuildReport &stats, bool cache_used) {
    std::string line;
    for (const FileClassInfo &info : kFileClasses) {
        if (info.handling == ClassHandling::leave_out) continue;
        if (!line.empty()) line += ", ";
        line += class_summary(stats, info.cls, cache_used);
    }
    return line;
}

}  // namespace ostevin

/*
 * What a generate build did, in words: the lines of the terminal's summary
 * and the one line of the window's finished page.
 */
#ifndef OSTEVIN_BUILD_SUMMARY_H
#define OSTEVIN_BUILD_SUMMARY_H

#include "build-runs.h"
#include "number-text.h"

#include <string>

namespace ostevin {

/* One class's count: "1,702 PNG images converted (1,699 from cache)",
 * "3 Ogg files converted", "41 files copied", "779 scripts left out".  The
 * part in brackets is there for the converted classes when a cache was
 * used. */
std::string class_summary(const BuildReport &stats, FileClass cls, bool cache_used);

/* The conversions and copies in one line, in the order of the classes,
 * for the window:
 * "1,702 PNG images converted (1,699 from cache), 3 Ogg files converted
 * (3 from cache), 41 files copied". */
std::string build_summary(const BuildReport &stats, bool cache_used);

}  // namespace ostevin

#endif

/*
 * Sample PC data folders of our own making, for the demo, the tests and the
 * benchmarks.  Everything is drawn and synthesized here from a seed, so a
 * given size and seed always give the same bytes.
 */
#ifndef OSTEVIN_SAMPLE_DATA_H
#define OSTEVIN_SAMPLE_DATA_H

#include <cstdint>
#include <string>

namespace ostevin {

enum class SampleSize {
    small, /* a few dozen files, a few MB; written in seconds */
    large, /* thousands of files, hundreds of MB, minutes of music */
};

constexpr uint64_t kDefaultSampleSeed = 1;

struct SampleOptions {
    SampleSize size = SampleSize::small;
    uint64_t seed = kDefaultSampleSeed;
    bool force = false;    /* write into a folder that already holds entries */
    bool progress = false; /* report progress on standard error */
};

struct SampleStats {
    uint64_t files = 0; /* files written */
    uint64_t bytes = 0; /* their total size */
};

/* Writes a PC data folder into dir, creating it (and its parents) when
 * missing.  A folder that already holds entries is refused unless
 * options.force is set; files of the same names are then replaced and other
 * entries left alone.  On failure returns false with a one-line reason in
 * *error; files written before the failure stay. */
bool write_sample_data(const std::string &dir, const SampleOptions &options, SampleStats *stats,
                       std::string *error);

inline bool write_sample_data(const std::string &dir, SampleSize size, std::string *error) {
    SampleOptions options;
    options.size = size;
    return write_sample_data(dir, options, nullptr, error);
}

}  // namespace ostevin

#endif

/*
 * Helper of bench-mp3.sh: writes an Ogg Vorbis file of music (the sample
 * data's tune synthesizer), the same bytes on every run.
 *
 *   mp3_bench make-ogg OUT.ogg CHANNELS RATE SECONDS
 */
#include "sample-media.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ostevin;

namespace {

int make_ogg(const char *path, int channels, int rate, double seconds) {
    const sample::Pcm pcm = sample::synth_tune(channels, rate, seconds, 4711);
    sample::Bytes ogg;
    std::string error;
    if (!sample::encode_ogg(pcm, 0.4f, 4711, {}, &ogg, &error)) {
        std::fprintf(stderr, "mp3_bench: %s\n", error.c_str());
        return 1;
    }
    FILE *out = std::fopen(path, "wb");
    const bool ok = out && std::fwrite(ogg.data(), 1, ogg.size(), out) == ogg.size();
    if (!out || std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "mp3_bench: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 6 && !std::strcmp(argv[1], "make-ogg")) {
        return make_ogg(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    }
    std::fprintf(stderr, "Usage: mp3_bench make-ogg OUT.ogg CHANNELS RATE SECONDS\n");
    return 2;
}

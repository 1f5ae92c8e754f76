/*
 * How long an Ogg Vorbis file plays, as its first and last pages declare
 * it: for guessing how long its conversion takes before it is read whole.
 * Nothing here is checked against the audio, so a declared length orders
 * work and is never trusted for memory (the conversion holds a stream to
 * its length itself).
 */
#ifndef OSTEVIN_OGG_LENGTH_H
#define OSTEVIN_OGG_LENGTH_H

#include <cstdint>
#include <string>

namespace ostevin {

struct OggDeclaredLength {
    int channels = 0;
    long rate = 0;
    uint64_t frames = 0; /* sample frames, at most what a conversion takes */
};

/* The bytes that ogg_expected_seconds() reads: the identification header
 * is alone on the first page, and the last page of a stream is a few
 * kilobytes long; where it is longer, up to the most a page can be
 * (65,307 bytes) is read. */
constexpr uint32_t kOggLengthHead = 4096;
constexpr uint32_t kOggLengthTail = 8192;
constexpr uint32_t kOggLengthLongTail = 65536;

/* From head (the file's first bytes) the first page's identification
 * header, of one or two channels; from tail (its last bytes) the last
 * whole page of that stream with a granule position.  False when either
 * is missing or damaged. */
bool ogg_declared_length(const std::string &head, const std::string &tail,
                         OggDeclaredLength *length);

/* The CPU seconds a conversion of the Ogg file at path is expected to
 * take, from its declared length; negative when the file cannot tell. */
double ogg_expected_seconds(const char *path);

}  // namespace ostevin

#endif

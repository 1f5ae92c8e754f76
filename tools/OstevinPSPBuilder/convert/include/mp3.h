/*
 * Ogg Vorbis data in memory to VBR MP3 data in memory.  All state is per
 * call: several files may be converted on several threads at once.
 */
#ifndef OSTEVIN_MP3_H
#define OSTEVIN_MP3_H

#include "result.h"

#include <cstdint>

namespace ostevin {

/* The most bytes of Ogg data the converter takes: its lengths are 32-bit,
 * as is the PCM it decodes to (a stream that decodes to more is refused). */
constexpr uint64_t kOggInputMax = UINT32_MAX;

/* Converts one Ogg Vorbis stream, with a new buffer (free()) in
 * *mp3data_ret.  A failure says why in a detail line (failure-lines.h), of
 * no path (the data is in memory), the outputs untouched and everything
 * released.  Reports progress within [progress_min, progress_max]. */
Result generate_mp3(const void *oggdata, uint32_t oggsize, void **mp3data_ret,
                    uint32_t *mp3size_ret, double progress_min, double progress_max);

/* Every check generate_mp3 makes of its input, without encoding: the
 * stream opens, has one or two channels, its links agree and the whole of
 * it decodes.  Succeeds with its length in seconds and its channel count,
 * or fails as generate_mp3 would. */
Result check_mp3(const void *oggdata, uint32_t oggsize, double *seconds_ret, int *channels_ret);

}  // namespace ostevin

#endif

/*
 * Ogg Vorbis data in memory to VBR MP3 data in memory.  All state is per
 * call: several files may be converted on several threads at once.
 */
#ifndef OSTEVIN_MP3_H
#define OSTEVIN_MP3_H

#include <cstdint>

namespace ostevin {

/* The most bytes of Ogg data the converter takes: its lengths are 32-bit,
 * as is the PCM it decodes to (a stream that decodes to more is refused). */
constexpr uint64_t kOggInputMax = UINT32_MAX;

/* Returns 1 with a new buffer (free()) in *mp3data_ret, or 0 after printing
 * why (outputs untouched, everything released).  Reports progress within
 * [progress_min, progress_max]. */
int generate_mp3(const void *oggdata, uint32_t oggsize, void **mp3data_ret, uint32_t *mp3size_ret,
                 double progress_min, double progress_max);

/* Every check generate_mp3 makes of its input, without encoding: the
 * stream opens, has one or two channels, its links agree and the whole of
 * it decodes.  Returns 1 with its length in seconds and its channel count,
 * or 0 after printing why, as generate_mp3 would. */
int check_mp3(const void *oggdata, uint32_t oggsize, double *seconds_ret, int *channels_ret);

}  // namespace ostevin

#endif

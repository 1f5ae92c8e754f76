/*
 * The in-memory source behind the MP3 converter's Ogg Vorbis decoder and its
 * limit on the decoded data, open to the tests.  Not for other callers: use
 * generate_mp3() and check_mp3() (mp3.h).
 */
#ifndef OSTEVIN_MP3_INTERNAL_H
#define OSTEVIN_MP3_INTERNAL_H

#ifndef OV_EXCLUDE_STATIC_CALLBACKS
#define OV_EXCLUDE_STATIC_CALLBACKS
#endif
#include <vorbis/vorbisfile.h>

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ostevin {

/* An Ogg Vorbis file in memory; does not own its data. */
struct ovFILE {
    const unsigned char *data;
    uint32_t size;
    uint32_t pos; /* 0 to size */
};

/* Copies the next min(size * nmemb, remaining) bytes; returns the count. */
size_t ogg_read(void *ptr, size_t size, size_t nmemb, void *datasource);
/* whence 0, 1, 2 (start, current, end); a position beyond the end becomes
 * the end, any other whence changes nothing.  Returns 0, or -1 (position
 * unchanged) for a position before the start. */
int ogg_seek(void *datasource, ogg_int64_t offset, int whence);
long ogg_tell(void *datasource);

/* read, seek, close (none), tell. */
extern const ov_callbacks kOggCallbacks;

/* The most PCM data one conversion holds: it holds the decoded stream whole,
 * with 32-bit lengths.  check_mp3() and generate_mp3() both accept a stream
 * that decodes to this many bytes and refuse one that decodes to more. */
constexpr uint64_t kMaxPcmBytes = UINT32_MAX;

/* The most links (chained streams) a file may have.  The decoder keeps the
 * set-up of every link for as long as the file is open, so the memory
 * estimate counts kOggLinkSetupBytes for each, and a file of more links is
 * refused before it is opened. */
constexpr uint64_t kMaxOggLinks = 1000;
constexpr uint64_t kOggLinkSetupBytes = 128 << 10;

/* Hands each whole page of the Ogg bytes (its checksum checked) to visit,
 * in order, as the decoder finds pages: bytes that are no page are passed
 * over to the next.  Stops where visit returns false.  The bytes are fed
 * to the page finder a piece at a time, so it never copies them whole. */
using OggPageVisit = std::function<bool(const ogg_page &page)>;
void ogg_for_each_page(const void *data, size_t size, const OggPageVisit &visit);

/* What the pages of an Ogg file say, found as the decoder finds pages,
 * without decoding anything: its links (the pages that begin a stream) and
 * the samples they declare (each link's last granule position, summed, so
 * that links of one serial number count as the decoder decodes them). */
struct OggLinks {
    uint64_t links = 0;
    uint64_t declared_frames = 0;
};
OggLinks ogg_scan_links(const void *data, uint32_t size);

/* A stream this long (by its declared length), converted where the build
 * lends cores, is decoded a block at a time just ahead of the encoder, so
 * that a lent core can take over its decoding; so long as this much of it
 * is left, it asks for one before each block.  A second thread takes
 * about 0.1 ms to start and join, and decoding takes about 45 ns a stereo
 * frame: the least gain, about 20 ms, is worth it. */
constexpr uint64_t kStreamedFrames = 441000; /* ten seconds at 44.1 kHz */

/* check_mp3() and generate_mp3() with max_pcm_bytes in place of
 * kMaxPcmBytes. */
Result check_mp3_limited(const void *oggdata, uint32_t oggsize, uint64_t max_pcm_bytes,
                         double *seconds_ret, int *channels_ret);
Result generate_mp3_limited(const void *oggdata, uint32_t oggsize, uint64_t max_pcm_bytes,
                            void **mp3data_ret, uint32_t *mp3size_ret, double progress_min,
                            double progress_max);

}  // namespace ostevin

#endif

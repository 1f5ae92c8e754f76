/*
 * The frame header of an MPEG audio layer III stream, as the PSP's decoder
 * looks for it at the start of an MP3 file.
 */
#ifndef OSTEVIN_MP3_FRAME_H
#define OSTEVIN_MP3_FRAME_H

#include <cstddef>
#include <cstdint>

namespace ostevin {

/* True when data starts with the header of a layer III frame: the sync
 * bits, a known MPEG version, a bit rate and a sample rate that are not
 * reserved. */
bool starts_with_mp3_frame(const uint8_t *data, size_t size);

}  // namespace ostevin

#endif

/*
 * How much memory a conversion will take at its peak, told from the input's
 * header before anything is decoded, so that the conversion pass can keep
 * the files it converts at once within its memory budget.  Each estimate
 * leaves out the input itself; 0 when the header cannot be read (the
 * conversion then fails at once).
 */
#ifndef OSTEVIN_MEMORY_ESTIMATE_H
#define OSTEVIN_MEMORY_ESTIMATE_H

#include <cstdint>

namespace ostevin {

/* generate_tex: the picture's width x height (from IHDR) times the bytes per
 * texel of the stages that hold it at once. */
uint64_t png_conversion_memory(const char *data, uint32_t length);

/* generate_mp3: the 16-bit PCM of the stream's declared length (every
 * link's samples times its channels) and the MP3 data made from it. */
uint64_t ogg_conversion_memory(const char *data, uint32_t length);

}  // namespace ostevin

#endif

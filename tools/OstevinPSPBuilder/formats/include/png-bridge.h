/*
 * PNG data in memory to and from the Texture record, through libpng.
 * Both functions keep their state per call: several threads may decode and
 * encode at once.
 */
#ifndef OSTEVIN_PNG_BRIDGE_H
#define OSTEVIN_PNG_BRIDGE_H

#include "texture.h"

#include <cstdint>

namespace ostevin {

/* The most bytes of PNG data the decoder takes: its lengths are 32-bit. */
constexpr uint64_t kPngInputMax = UINT32_MAX;

/* Decodes a whole PNG file image into a new true-colour Texture (one block,
 * released with free()), or returns null after printing why. */
Texture *parse_png(const uint8_t *data, uint32_t size);

/* Encodes a true-colour, linear Texture as 8-bit RGBA PNG.  Nonzero on
 * success with a new buffer (free()) in *data_ret; 0 on failure, outputs
 * untouched. */
int create_png(const Texture *texture, uint8_t **data_ret, uint32_t *size_ret);

}  // namespace ostevin

#endif

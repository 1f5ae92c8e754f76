/*
 * PNG data in memory to and from the Texture record, through libpng.
 * Both functions keep their state per call: several threads may decode and
 * encode at once.
 */
#ifndef OSTEVIN_PNG_BRIDGE_H
#define OSTEVIN_PNG_BRIDGE_H

#include "result.h"
#include "texture.h"

#include <cstdint>

namespace ostevin {

/* The most bytes of PNG data the decoder takes: its lengths are 32-bit. */
constexpr uint64_t kPngInputMax = UINT32_MAX;

/* Decodes a whole PNG file image into a new true-colour Texture (one block,
 * released with free()) in *texture_ret.  A failure says why in a detail
 * line (failure-lines.h; none when libpng could not start), of no path,
 * the output untouched. */
Result parse_png(const uint8_t *data, uint32_t size, Texture **texture_ret);

/* Encodes a true-colour, linear Texture as 8-bit RGBA PNG, with a new
 * buffer (free()) in *data_ret; fails as parse_png does, outputs
 * untouched. */
Result create_png(const Texture *texture, uint8_t **data_ret, uint32_t *size_ret);

}  // namespace ostevin

#endif

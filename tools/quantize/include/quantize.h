/*
 * Palette quantizer: builds a 256-colour palette for an image of 32-bit
 * pixels (alpha in bits 24-31) and maps every pixel to its nearest entry.
 * All working state is per call, so several threads may quantize at once.
 */
#ifndef OSTEVIN_QUANTIZE_H
#define OSTEVIN_QUANTIZE_H

#include <stdint.h>

namespace ostevin {

/* Generates the palette (unless fixed_colors is 256: then it is used as it
 * is) and maps src into dest (one index byte per pixel; dest may be null for
 * a palette only).  slow selects the slow generator.  Returns 0 for a width
 * or height of 0 or less or a null src, else 1. */
int quantize_image(const uint32_t *src, int32_t src_stride, uint8_t *dest, int32_t dest_stride,
                   int32_t width, int32_t height, uint32_t *palette, int fixed_colors, int slow);

/* Median-cut palette: fills palette[fixed_colors..255].  callback (may be
 * null) is called about once a second while the colours are counted.
 * Returns 0, with the palette untouched, when there is no memory for the
 * colour table ("Out of memory!"), else 1. */
int generate_palette(const uint32_t *imageptr, uint32_t width, uint32_t height, uint32_t stride,
                     uint32_t *palette, int fixed_colors, void (*callback)(void));

/* The slow, greedy agglomerative palette builder; results as above. */
int generate_palette_slow(const uint32_t *imageptr, uint32_t width, uint32_t height,
                          uint32_t stride, uint32_t *palette, int fixed_colors);

}  // namespace ostevin

#endif

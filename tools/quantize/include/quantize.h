/*
 * Palette quantizer: builds a 256-colour palette for an image of 32-bit
 * pixels (alpha in bits 24-31) and maps every pixel to its nearest entry.
 * All working state is per call, so several threads may quantize at once.
 */
#ifndef OSTEVIN_QUANTIZE_H
#define OSTEVIN_QUANTIZE_H

#include <stdint.h>

namespace ostevin {

/* What an entry point gives back: none when it has done its work, else why
 * not.  The quantizer writes nothing itself; its caller tells the user. */
enum class [[nodiscard]] QuantizeError{
    none, bad_size, /* a width or height of 0 or less, or a null src */
    out_of_memory,  /* no memory for the colour table */
};

/* Generates the palette (unless fixed_colors is 256: then it is used as it
 * is) and maps src into dest (one index byte per pixel; dest may be null for
 * a palette only).  slow selects the slow generator.  Gives bad_size, with
 * nothing touched, for a width or height of 0 or less or a null src; gives
 * out_of_memory, with palette[fixed_colors..255] cleared and dest untouched,
 * when there is no memory to generate the palette. */
QuantizeError quantize_image(const uint32_t *src, int32_t src_stride, uint8_t *dest,
                             int32_t dest_stride, int32_t width, int32_t height, uint32_t *palette,
                             int fixed_colors, int slow);

/* Median-cut palette: fills palette[fixed_colors..255].  callback (may be
 * null) is called about once a second while the colours are counted.
 * Gives out_of_memory, with the palette untouched, when there is no memory
 * for the colour table. */
QuantizeError generate_palette(const uint32_t *imageptr, uint32_t width, uint32_t height,
                               uint32_t stride, uint32_t *palette, int fixed_colors,
                               void (*callback)(void));

/* The slow, greedy agglomerative palette builder; results as above. */
QuantizeError generate_palette_slow(const uint32_t *imageptr, uint32_t width, uint32_t height,
                                    uint32_t stride, uint32_t *palette, int fixed_colors);

}  // namespace ostevin

#endif

/*
 * Palette quantizer.
 *
 * The fast generator counts the image's distinct colours into a colour table
 * (quantize-colortable.cpp), then runs a median cut over them
 * (quantize-mediancut.cpp); the slow generator places colours greedily in
 * order of frequency (quantize-slow.cpp).  quantize_image() maps every pixel
 * to the nearest palette entry (quantize-mapping.cpp).  This file holds the
 * entry points, each a short driver over those stages.  All working state
 * lives in a QuantizeContext of the call.
 */
#include "quantize.h"
#include "quantize-common.h"
#include "diagnostics.h"

#include <cstdlib>

namespace ostevin {

namespace {

/* Releases the colour table when the generation ends, on every path. */
struct ColorTableGuard {
    QuantizeContext &ctx;
    ~ColorTableGuard() {
        std::free(ctx.colortable);
        ctx.colortable = nullptr;
    }
};

/* Allocates the zero-filled colour table of a width x height image. */
bool allocate_colortable(QuantizeContext &ctx, uint32_t width, uint32_t height) {
    const size_t records = static_cast<size_t>(width) * height;
    ctx.colortable =
        static_cast<ColorInfo *>(std::calloc(records ? records : 1, sizeof(ColorInfo)));
    return ctx.colortable != nullptr;
}

}  // namespace

QuantizeError generate_palette(const uint32_t *imageptr, uint32_t width, uint32_t height,
                               uint32_t stride, uint32_t *palette, int fixed_colors,
                               void (*callback)(void)) {
    PRECONDITION(imageptr != NULL);
    PRECONDITION(palette != NULL);
    fixed_colors = clamp_fixed(fixed_colors, 256);
    if (fixed_colors >= 256) return QuantizeError::none;  // no entry left to generate

    QuantizeContext ctx;
    if (!allocate_colortable(ctx, width, height)) return QuantizeError::out_of_memory;
    ColorTableGuard guard{ctx};
    const uint32_t ncolors = count_colors(ctx, imageptr, width, height, stride, palette,
                                          fixed_colors, callback, 256 - fixed_colors);
    generate_palette_from_table(ctx, ncolors, palette, fixed_colors);
    return QuantizeError::none;
}

QuantizeError generate_palette_slow(const uint32_t *imageptr, uint32_t width, uint32_t height,
                                    uint32_t stride, uint32_t *palette, int fixed_colors) {
    PRECONDITION(imageptr != NULL);
    PRECONDITION(palette != NULL);
    fixed_colors = clamp_fixed(fixed_colors, 256);
    if (fixed_colors >= 256) return QuantizeError::none;  // no entry left to generate

    QuantizeContext ctx;
    if (!allocate_colortable(ctx, width, height)) return QuantizeError::out_of_memory;
    ColorTableGuard guard{ctx};
    const uint32_t ncolors =
        generate_colortable(ctx, imageptr, width, height, stride, palette, fixed_colors, nullptr);
    generate_palette_slow_from_table(ctx, ncolors, palette, fixed_colors);
    return QuantizeError::none;
}

QuantizeError quantize_image(const uint32_t *src, int32_t src_stride, uint8_t *dest,
                             int32_t dest_stride, int32_t width, int32_t height, uint32_t *palette,
                             int fixed_colors, int slow) {
    if (width <= 0 || !src || height <= 0) return QuantizeError::bad_size;
    PRECONDITION(palette != NULL);
    fixed_colors = clamp_fixed(fixed_colors, 256);

    if (fixed_colors <= 255) {
        for (int i = fixed_colors; i < 256; i++) palette[i] = 0;
        const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
        const uint32_t stride = static_cast<uint32_t>(src_stride);
        const QuantizeError generated =
            slow ? generate_palette_slow(src, w, h, stride, palette, fixed_colors)
                 : generate_palette(src, w, h, stride, palette, fixed_colors, nullptr);
        /* Mapping onto the cleared entries would turn the picture black. */
        if (generated != QuantizeError::none) return generated;
    }
    if (!dest) return QuantizeError::none;

    const NearestSearch search =
        nearest_search_available(NearestSearch::avx2) ? NearestSearch::avx2 : NearestSearch::plain;
    map_pixels(search, src, src_stride, dest, dest_stride, width, height, palette);
    return QuantizeError::none;
}

}  // namespace ostevin

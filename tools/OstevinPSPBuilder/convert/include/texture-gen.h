/*
 * PNG file bytes to texture file bytes: decode, clip or halve, palette,
 * map, swizzle, serialise.
 */
#ifndef OSTEVIN_TEXTURE_GEN_H
#define OSTEVIN_TEXTURE_GEN_H

#include "result.h"
#include "texture.h"

#include <cstdint>

namespace ostevin {

/* Converts one PNG file.  pngpath (relative, "/"-separated) selects the
 * special-file rule.  Succeeds with a new buffer (free()) in *texdata_ret;
 * a failure (failure-lines.h, of the file pngpath) says why in its detail
 * lines, the outputs untouched.  Reports progress within [progress_min,
 * progress_max]. */
Result generate_tex(const char *pngpath, const void *pngdata, uint32_t pngsize, void **texdata_ret,
                    uint32_t *texsize_ret, double progress_min, double progress_max);

/* Every check generate_tex makes of its input before the palette stages:
 * the image decodes, its cut and scaling work and its rows fit an indexed
 * texture.  Succeeds with the texture's size, or fails as generate_tex
 * would. */
Result check_tex(const char *pngpath, const void *pngdata, uint32_t pngsize, int *width_ret,
                 int *height_ret);

/* True when pngpath is cut and scaled by the special-file rule instead of
 * halved. */
bool tex_special_applies(const char *pngpath);

/* The stages, each in place on the texture (or, the last, into a new buffer
 * (free()) with the file's bytes).  A failure says why in one detail line,
 * of no path, and leaves the texture as it was. */
Result clip_texture(Texture *tex, int left, int top, int width, int height);
Result shrink_texture(Texture *tex, int new_width, int new_height);
Result quantize_texture(Texture *tex);
Result swizzle_texture(Texture *tex);
Result generate_texfile(const Texture *tex, void **data_ret, uint32_t *size_ret);

}  // namespace ostevin

#endif

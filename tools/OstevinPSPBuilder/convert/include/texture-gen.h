/*
 * PNG file bytes to texture file bytes: decode, clip or halve, palette,
 * map, swizzle, serialise.
 */
#ifndef OSTEVIN_TEXTURE_GEN_H
#define OSTEVIN_TEXTURE_GEN_H

#include "texture.h"

#include <cstdint>

namespace ostevin {

/* Converts one PNG file.  pngpath (relative, "/"-separated) selects the
 * special-file rule.  Returns 1 with a new buffer (free()) in *texdata_ret,
 * or 0 after printing why (outputs untouched).  Reports progress within
 * [progress_min, progress_max]. */
int generate_tex(const char *pngpath, const void *pngdata, uint32_t pngsize, void **texdata_ret,
                 uint32_t *texsize_ret, double progress_min, double progress_max);

/* Every check generate_tex makes of its input before the palette stages:
 * the image decodes, its cut and scaling work and its rows fit an indexed
 * texture.  Returns 1 with the texture's size, or 0 after printing why, as
 * generate_tex would. */
int check_tex(const char *pngpath, const void *pngdata, uint32_t pngsize, int *width_ret,
              int *height_ret);

/* True when pngpath is cut and scaled by the special-file rule instead of
 * halved. */
bool tex_special_applies(const char *pngpath);

int clip_texture(Texture *tex, int left, int top, int width, int height);
int shrink_texture(Texture *tex, int new_width, int new_height);
int quantize_texture(Texture *tex);
int swizzle_texture(Texture *tex);
int generate_texfile(const Texture *tex, void **data_ret, uint32_t *size_ret);

}  // namespace ostevin

#endif

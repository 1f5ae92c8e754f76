/*
 * Reading texture files back, the way the engine loads them: header checks,
 * palette, mipmap level layout and the PSP block order undone.  Used by the
 * tex2png command and by the tests.
 */
#ifndef OSTEVIN_TEXTURE_READER_H
#define OSTEVIN_TEXTURE_READER_H

#include "texture.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostevin {

/* One stored level of a texture file. */
struct TexFileLevel {
    int width;     /* texels */
    int height;    /* texels */
    int stride;    /* texels per stored row */
    int rows;      /* stored rows: height rounded up to 8 */
    size_t offset; /* file offset of the level's texel data */
    size_t size;   /* bytes */
};

/* The header of a texture file in host order, with the layout it implies. */
struct TexFileInfo {
    int width, height, stride;
    bool indexed, swizzled;
    int empty_l, empty_r, empty_t, empty_b;
    int mipmaps;
    uint32_t pixels_offset;
    uint32_t palette_offset;
    size_t data_end; /* end of the last level: the size the file needs */
};

/* Checks the header and that the file holds everything it announces.
 * false with a message in *error for a file the engine would refuse. */
bool read_texfile_info(const uint8_t *data, size_t size, TexFileInfo *info, std::string *error);

/* Where level (0 = base) of a checked file lies.  level <= info.mipmaps. */
TexFileLevel texfile_level(const TexFileInfo &info, int level);

/* Decodes one level of a texture file into a new true-colour, linear
 * Texture (one block, released with free(); stride = width rounded up to 4,
 * rows padded to 8, border counts from the header for the base level, 0 for
 * the others).  Palette indices are looked up, block order is undone.  Null
 * with a message in *error for a damaged file. */
Texture *read_texfile(const uint8_t *data, size_t size, int level, std::string *error);

}  // namespace ostevin

#endif

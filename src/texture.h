/*
 * The in-memory texture record and the texture file header, shared by the
 * builder and the PSP engine.
 */
#ifndef OSTEVIN_TEXTURE_H
#define OSTEVIN_TEXTURE_H

#include <stdint.h>

/* An image in memory.  True-colour texels are 4 bytes R, G, B, A; indexed
 * texels are one byte, an index into palette.  A texture decoded from PNG is
 * one allocation (record and texels), released with one free() of the
 * record. */
typedef struct Texture_ {
    int16_t width;    /* picture width in texels */
    int16_t height;   /* picture height in texels */
    int16_t stride;   /* row pitch in texels (at least width) */
    uint8_t indexed;  /* 1: texels are palette indices */
    uint8_t swizzled; /* 1: texel data is in PSP block order */
    int16_t empty_l;  /* fully transparent border columns/rows, less one */
    int16_t empty_r;
    int16_t empty_t;
    int16_t empty_b;
    uint8_t mipmaps;   /* mipmap levels after the base level */
    uint8_t *pixels;   /* base level, followed by any mipmap levels */
    uint32_t *palette; /* 256 colours of an indexed texture; not owned */
} Texture;

/* The largest picture a record holds: the height fits its 16-bit field, and
 * so does the stride, which is the width rounded up to 4. */
enum { TEXTURE_MAX_WIDTH = 32764, TEXTURE_MAX_HEIGHT = 32767 };

/* The largest width and height the PSP itself draws a texture at; the engine
 * works around larger ones. */
enum { TEXTURE_PSP_MAX_SIZE = 512 };

/* Header of a texture file ("TEX\n").  Every 16- and 32-bit field is stored
 * big-endian; the header block is padded with zeros to 64 bytes. */
typedef struct TexFileHeader_ {
    char magic[4]; /* "TEX\n" */
    int16_t width;
    int16_t height;
    int16_t stride; /* base level row pitch in texels */
    uint8_t indexed;
    uint8_t swizzled;
    int16_t empty_l;
    int16_t empty_r;
    int16_t empty_t;
    int16_t empty_b;
    uint8_t mipmaps;
    uint8_t pad[3];
    uint32_t pixels_offset;  /* file offset of the texel data */
    uint32_t palette_offset; /* file offset of the palette, 0 if none */
} TexFileHeader;

#ifdef __cplusplus
static_assert(sizeof(TexFileHeader) == 32, "texture file header must be 32 bytes");
#endif

#endif

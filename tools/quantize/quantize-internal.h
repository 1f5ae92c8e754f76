/*
 * Internals of the palette quantizer, shared by its stage files and its
 * tests: the records, the per-call working state and the steps of the
 * generators.
 */
#ifndef OSTEVIN_QUANTIZE_INTERNAL_H
#define OSTEVIN_QUANTIZE_INTERNAL_H

#include "quantize.h"

#include <stdint.h>

namespace ostevin {

/* One distinct colour of the image. */
struct ColorInfo {
    uint32_t color;
    uint32_t count;   /* pixels of this colour; 0 marks the first record not in use */
    uint32_t index;   /* palette entry (slow generator only) */
    int32_t nextuser; /* next record of the same entry, -1 ends (slow generator only) */
};

/* One box of the median cut; its colours are consecutive in the table. */
struct ColorBox {
    uint8_t rmin, rmax;
    uint8_t gmin, gmax;
    uint8_t bmin, bmax;
    uint8_t amin, amax;
    uint32_t ncolors;
    uint32_t first;
};

/* The working state of one palette generation. */
struct QuantizeContext {
    ColorInfo *colortable = nullptr;  /* one zeroed record per pixel */
    uint32_t color_compare_order = 0; /* four shift amounts, lowest byte first */
    int32_t firstuser[256];           /* slow generator: first record of each entry */
};

/* The alpha-weighted squared distance of two colours. */
uint32_t colordiff_sq(uint32_t color1, uint32_t color2);

/* Sort comparisons: negative when a goes first, 0 when equal. */
int compare_colors(uint32_t color_compare_order, const ColorInfo &a, const ColorInfo &b);
int compare_box(const ColorBox &a, const ColorBox &b);
int compare_colortable(const ColorInfo &a, const ColorInfo &b);

/* Counts the image's colours into ctx.colortable (self-organising order);
 * returns the number of distinct colours.  Pixels equal to one of
 * palette[0..fixed_colors-1] are skipped. */
uint32_t generate_colortable(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                             uint32_t height, uint32_t stride, const uint32_t *palette,
                             int fixed_colors, void (*callback)(void));

/* The colour table for the fast generator.  While the image has no more
 * than limit colours (which then go to the palette in table order) this is
 * generate_colortable.  Beyond that the median cut reorders the colours
 * before it uses them and only which colours occur and how often matters:
 * the table then holds them, counted by sorting, in order of value (sorted
 * in the table itself, which has a record for every pixel, when there is
 * no memory to sort them beside it). */
uint32_t count_colors(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                      uint32_t height, uint32_t stride, const uint32_t *palette, int fixed_colors,
                      void (*callback)(void), uint32_t limit);

void shrink_box(const QuantizeContext &ctx, ColorBox *box);
/* Sorts the box's colours along its widest channels and moves the upper
 * half into newbox. */
void split_box(QuantizeContext &ctx, ColorBox *box, ColorBox *newbox);
/* shrink_box and then split_box, except that the colours are only
 * partitioned: the lower half of split_box's order lies at the front, each
 * half in no particular order.  The median cut needs no more, since a box is
 * reordered when it is split and its colour is a sum over its colours. */
void shrink_and_partition_box(QuantizeContext &ctx, ColorBox *box, ColorBox *newbox);
/* The palette colour of a box: alpha-weighted mean of its colours. */
uint32_t box_color(const QuantizeContext &ctx, const ColorBox &box);

/* The fast generator after the colour table is built: copies the colours or
 * runs the median cut, then applies the transparency rule. */
void generate_palette_from_table(QuantizeContext &ctx, uint32_t ncolors, uint32_t *palette,
                                 int fixed_colors);

/* The slow generator after the colour table is built: sorts the colours by
 * falling count and places them one by one. */
void generate_palette_slow_from_table(QuantizeContext &ctx, uint32_t ncolors, uint32_t *palette,
                                      int fixed_colors);
/* Slow generator: the best entry for record i (mean of its users plus i). */
void select_color_1(const QuantizeContext &ctx, const uint32_t *palette, int fixed_colors,
                    uint32_t i, int *index_1, uint32_t *color_1);
/* Slow generator: the cheapest pair of entries to merge; returns its cost. */
uint64_t select_color_2(const QuantizeContext &ctx, const uint32_t *palette, int fixed_colors,
                        int *index_2, int *index_mergeto, uint32_t *color_2);

/* The ways of finding a pixel's nearest palette entry: the plain loop over
 * the entries, and a vector search where the processor has AVX2.  Both give
 * the first entry at the smallest distance. */
enum class NearestSearch { plain, avx2 };
bool nearest_search_available(NearestSearch search);

/* Maps the pixels to palette indices as quantize_image does, with the given
 * search (the plain one when the given one is not available). */
void map_pixels(NearestSearch search, const uint32_t *src, int32_t src_stride, uint8_t *dest,
                int32_t dest_stride, int32_t width, int32_t height, const uint32_t *palette);

}  // namespace ostevin

#endif

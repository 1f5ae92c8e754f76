/*
 * The palette quantizer's fast generator: a median cut over the colour
 * table.  The box with the most colours is split at the median of its
 * colours along its widest channel until there is a box for every free
 * palette entry; each entry is the alpha-weighted mean of its box.
 */
#include "quantize-common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

/* The colour's bytes rearranged so that the byte compared first is the most
 * significant: comparing these keys is comparing byte by byte. */
inline uint32_t order_key(uint32_t order, uint32_t color) {
    return channel(color, order & 0xFF) << 24 | channel(color, (order >> 8) & 0xFF) << 16 |
           channel(color, (order >> 16) & 0xFF) << 8 | channel(color, (order >> 24) & 0xFF);
}

}  // namespace

int compare_colors(uint32_t color_compare_order, const ColorInfo &a, const ColorInfo &b) {
    const uint32_t ka = order_key(color_compare_order, a.color);
    const uint32_t kb = order_key(color_compare_order, b.color);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int compare_box(const ColorBox &a, const ColorBox &b) {
    return a.ncolors > b.ncolors ? -1 : a.ncolors < b.ncolors ? 1 : 0;
}

void shrink_box(const QuantizeContext &ctx, ColorBox *box) {
    uint32_t amin = 255, amax = 0, rmin = 255, rmax = 0, gmin = 255, gmax = 0, bmin = 255, bmax = 0;
    const ColorInfo *rec = ctx.colortable + box->first;
    for (uint32_t i = 0; i < box->ncolors; i++) {
        const uint32_t c = rec[i].color;
        const uint32_t a = channel(c, 24), r = channel(c, 16), g = channel(c, 8), b = channel(c, 0);
        amin = std::min(amin, a), amax = std::max(amax, a);
        rmin = std::min(rmin, r), rmax = std::max(rmax, r);
        gmin = std::min(gmin, g), gmax = std::max(gmax, g);
        bmin = std::min(bmin, b), bmax = std::max(bmax, b);
    }
    box->amin = static_cast<uint8_t>(amin), box->amax = static_cast<uint8_t>(amax);
    box->rmin = static_cast<uint8_t>(rmin), box->rmax = static_cast<uint8_t>(rmax);
    box->gmin = static_cast<uint8_t>(gmin), box->gmax = static_cast<uint8_t>(gmax);
    box->bmin = static_cast<uint8_t>(bmin), box->bmax = static_cast<uint8_t>(bmax);
}

namespace {

/* Sorts n records (distinct colours) into compare_colors order: a radix sort
 * of their order keys, which are distinct too, so the order is the one any
 * sort by compare_colors gives.  False (nothing done) for small n or when
 * memory runs out; the caller then sorts by comparison. */
bool sort_by_order_key(ColorInfo *rec, uint32_t n, uint32_t order) {
    if (n < 256) return false;
    uint64_t *items = static_cast<uint64_t *>(std::malloc(2 * sizeof(uint64_t) * n));
    ColorInfo *copy = static_cast<ColorInfo *>(std::malloc(sizeof(ColorInfo) * n));
    if (!items || !copy) {
        std::free(items);
        std::free(copy);
        return false;
    }
    uint64_t *a = items, *b = items + n;
    for (uint32_t i = 0; i < n; i++)
        a[i] = static_cast<uint64_t>(order_key(order, rec[i].color)) << 32 | i;
    for (int shift = 32; shift < 64; shift += 8) {
        uint32_t start[257] = {0};
        for (uint32_t i = 0; i < n; i++) start[((a[i] >> shift) & 0xFF) + 1]++;
        for (int d = 0; d < 256; d++) start[d + 1] += start[d];
        for (uint32_t i = 0; i < n; i++) b[start[(a[i] >> shift) & 0xFF]++] = a[i];
        std::swap(a, b);
    }
    std::memcpy(copy, rec, sizeof(ColorInfo) * n);
    for (uint32_t i = 0; i < n; i++) rec[i] = copy[static_cast<uint32_t>(a[i])];
    std::free(items);
    std::free(copy);
    return true;
}

}  // namespace

namespace {

/* Orders the channels by falling range (selection sort, the first of equal
 * ranges kept in front) and returns the four shift amounts, lowest byte
 * first. */
uint32_t channel_order(const ColorBox &box) {
    int range[4] = {box.amax - box.amin, box.rmax - box.rmin, box.gmax - box.gmin,
                    box.bmax - box.bmin};
    uint32_t shift[4] = {24, 16, 8, 0};
    for (int p = 0; p < 3; p++) {
        int best = p;
        for (int q = p + 1; q < 4; q++) {
            if (range[q] > range[best]) best = q;
        }
        std::swap(range[p], range[best]);
        std::swap(shift[p], shift[best]);
    }
    return shift[0] | shift[1] << 8 | shift[2] << 16 | shift[3] << 24;
}

/* The box keeps the first half of its colours, newbox takes the rest. */
void halve_box(ColorBox *box, ColorBox *newbox) {
    *newbox = *box;
    const uint32_t half = box->ncolors / 2;
    box->ncolors = half;
    newbox->first += half;
    newbox->ncolors -= half;
}

}  // namespace

void split_box(QuantizeContext &ctx, ColorBox *box, ColorBox *newbox) {
    ctx.color_compare_order = channel_order(*box);
    const uint32_t order = ctx.color_compare_order;
    ColorInfo *rec = ctx.colortable + box->first;
    if (!sort_by_order_key(rec, box->ncolors, order)) {
        std::sort(rec, rec + box->ncolors, [order](const ColorInfo &a, const ColorInfo &b) {
            return compare_colors(order, a, b) < 0;
        });
    }
    halve_box(box, newbox);
}

void shrink_and_partition_box(QuantizeContext &ctx, ColorBox *box, ColorBox *newbox) {
    ColorInfo *rec = ctx.colortable + box->first;
    const uint32_t n = box->ncolors;
    if (n < 256) {
        /* Small boxes: a selection by comparison costs less than the
         * histograms. */
        shrink_box(ctx, box);
        ctx.color_compare_order = channel_order(*box);
        const uint32_t order = ctx.color_compare_order;
        std::nth_element(rec, rec + n / 2, rec + n,
                         [order](const ColorInfo &a, const ColorInfo &b) {
                             return order_key(order, a.color) < order_key(order, b.color);
                         });
        halve_box(box, newbox);
        return;
    }

    /* One pass counts every channel's values; the bounds are the smallest
     * and largest values counted. */
    uint32_t hist[4][256] = {};  // by shift / 8
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t c = rec[i].color;
        hist[0][c & 0xFF]++;
        hist[1][(c >> 8) & 0xFF]++;
        hist[2][(c >> 16) & 0xFF]++;
        hist[3][c >> 24]++;
    }
    uint8_t lo[4], hi[4];
    for (int d = 0; d < 4; d++) {
        int v = 0;
        while (hist[d][v] == 0) v++;
        lo[d] = static_cast<uint8_t>(v);
        v = 255;
        while (hist[d][v] == 0) v--;
        hi[d] = static_cast<uint8_t>(v);
    }
    box->bmin = lo[0], box->bmax = hi[0];
    box->gmin = lo[1], box->gmax = hi[1];
    box->rmin = lo[2], box->rmax = hi[2];
    box->amin = lo[3], box->amax = hi[3];
    ctx.color_compare_order = channel_order(*box);
    const uint32_t order = ctx.color_compare_order;

    /* Radix selection of the n / 2 smallest order keys: the records below
     * the value of the key byte that holds the median come first, then
     * those at it, among which the selection goes on with the next byte.
     * The keys are distinct, so the selected set is the lower half of the
     * sorted order. */
    uint32_t begin = 0, end = n, want = n / 2;
    for (int level = 0; level < 4 && want > 0; level++) {
        const int shift = static_cast<int>((order >> (8 * level)) & 0xFF);
        uint32_t level_hist[256];
        const uint32_t *h = hist[shift / 8];
        if (level > 0) {
            std::fill(level_hist, level_hist + 256, 0u);
            for (uint32_t i = begin; i < end; i++) level_hist[channel(rec[i].color, shift)]++;
            h = level_hist;
        }
        uint32_t median = 0, below = 0;
        while (below + h[median] <= want) below += h[median++];
        /* Three-way partition of [begin, end) around the median value. */
        uint32_t lt = begin, i = begin, gt = end;
        while (i < gt) {
            const uint32_t v = channel(rec[i].color, shift);
            if (v < median) {
                std::swap(rec[lt++], rec[i++]);
            } else if (v > median) {
                std::swap(rec[i], rec[--gt]);
            } else {
                i++;
            }
        }
        want -= below;
        begin = lt;
        end = gt;
    }
    halve_box(box, newbox);
}

uint32_t box_color(const QuantizeContext &ctx, const ColorBox &box) {
    /* 64-bit sums: the same values as 32-bit ones for every image within the
     * quantizer's size limit, without wrapping near it. */
    uint64_t atot = 0, pixels = 0, alpha_pixels = 0, rtot = 0, gtot = 0, btot = 0;
    const ColorInfo *rec = ctx.colortable + box.first;
    for (uint32_t i = 0; i < box.ncolors; i++) {
        const uint32_t c = rec[i].color;
        const uint64_t count = rec[i].count;
        const uint64_t a_count = channel(c, 24) * count;
        const uint64_t alpha_count = std::max<uint64_t>(a_count / 255, 1);
        atot += a_count;
        pixels += count;
        alpha_pixels += alpha_count;
        rtot += channel(c, 16) * alpha_count;
        gtot += channel(c, 8) * alpha_count;
        btot += channel(c, 0) * alpha_count;
    }
    const uint32_t a = static_cast<uint32_t>((atot + pixels / 2) / pixels);
    const uint32_t r = static_cast<uint32_t>((rtot + alpha_pixels / 2) / alpha_pixels);
    const uint32_t g = static_cast<uint32_t>((gtot + alpha_pixels / 2) / alpha_pixels);
    const uint32_t b = static_cast<uint32_t>((btot + alpha_pixels / 2) / alpha_pixels);
    return a << 24 | r << 16 | g << 8 | b;
}

void generate_palette_from_table(QuantizeContext &ctx, uint32_t ncolors, uint32_t *palette,
                                 int fixed_colors) {
    const uint32_t free_entries = static_cast<uint32_t>(256 - fixed_colors);
    if (ncolors <= free_entries) {
        for (uint32_t i = 0; i < ncolors; i++) palette[fixed_colors + i] = ctx.colortable[i].color;
        return;
    }

    ColorBox boxes[256];
    boxes[0] = ColorBox{0, 255, 0, 255, 0, 255, 0, 255, ncolors, 0};
    uint32_t nboxes = 1;
    if (free_entries > 1) {
        /* With a single free entry the box stays unshrunk: its alpha bounds
         * start at 0, so that entry always comes out transparent unless a
         * fixed entry already is. */
        for (;;) {
            uint32_t p = 0;
            while (p < nboxes && boxes[p].ncolors < 2) p++;
            if (p == nboxes) break;
            shrink_and_partition_box(ctx, &boxes[p], &boxes[nboxes]);
            nboxes++;
            /* The stable sort by falling ncolors, done by moving the only
             * two boxes out of place: the split box, whose count fell, goes
             * behind every later box with more colours, and then the new
             * box, the last one, before every box with fewer colours. */
            const ColorBox split = boxes[p];
            for (; p + 2 < nboxes && compare_box(boxes[p + 1], split) < 0; p++) {
                boxes[p] = boxes[p + 1];
            }
            boxes[p] = split;
            const ColorBox added = boxes[nboxes - 1];
            uint32_t j = nboxes - 1;
            for (; j > 0 && compare_box(boxes[j - 1], added) > 0; j--) boxes[j] = boxes[j - 1];
            boxes[j] = added;
            if (nboxes >= free_entries) break;
        }
    }

    bool have_transparent_pixel = false;
    for (uint32_t k = 0; k < nboxes; k++) {
        palette[fixed_colors + k] = box_color(ctx, boxes[k]);
        if (boxes[k].amin == 0) have_transparent_pixel = true;
    }

    /* A transparent colour in the image must keep a transparent entry. */
    if (have_transparent_pixel) {
        const uint32_t end = static_cast<uint32_t>(fixed_colors) + nboxes;
        bool have_transparent_entry = false;
        for (uint32_t i = 0; i < end && !have_transparent_entry; i++) {
            have_transparent_entry = channel(palette[i], 24) == 0;
        }
        if (!have_transparent_entry) {
            uint32_t lowest = static_cast<uint32_t>(fixed_colors);
            for (uint32_t i = lowest + 1; i < end; i++) {
                if (channel(palette[i], 24) < channel(palette[lowest], 24)) lowest = i;
            }
            palette[lowest] &= 0x00FFFFFF;
        }
    }
}

}  // namespace ostevin

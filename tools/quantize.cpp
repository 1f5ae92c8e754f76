/*
 * Palette quantizer.
 *
 * The fast generator counts the image's distinct colours into a colour table,
 * then runs a median cut over them; the slow generator places colours greedily
 * in order of frequency.  quantize_image() maps every pixel to the nearest
 * palette entry.  All working state lives in a QuantizeContext of the call.
 *
 * The colour table is a self-organising list: every occurrence of a colour
 * moves it one place toward the front, so the table order depends on the
 * order of the pixels.  A hash map from colour to table position, updated on
 * every swap, finds a colour in constant time without changing that order.
 */
#include "quantize.h"
#include "quantize-internal.h"
#include "diagnostics.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

inline uint32_t channel(uint32_t color, int shift) {
    return (color >> shift) & 0xFF;
}

inline uint32_t hash_color(uint32_t c) {
    c ^= c >> 16;
    c *= 0x85EBCA6Bu;
    c ^= c >> 13;
    c *= 0xC2B2AE35u;
    c ^= c >> 16;
    return c;
}

/* Open-addressing map from a colour to a 32-bit value (linear probing,
 * power-of-two capacity, at most half full).  A value of 0 marks an empty
 * slot.  Allocation failures are reported, never thrown. */
class ColorMap {
  public:
    struct Slot {
        uint32_t key;
        uint32_t value;
    };

    ColorMap() = default;
    ColorMap(const ColorMap &) = delete;
    ColorMap &operator=(const ColorMap &) = delete;
    ~ColorMap() { std::free(slots_); }

    /* Makes room for `count` keys; false when memory runs out (the map is
     * then left as it was). */
    bool reserve(size_t count) {
        size_t cap = 1024;
        while (cap / 2 < count) cap *= 2;
        if (cap <= capacity_) return true;
        Slot *fresh = static_cast<Slot *>(std::calloc(cap, sizeof(Slot)));
        if (!fresh) return false;
        Slot *old = slots_;
        const size_t old_cap = capacity_;
        slots_ = fresh;
        capacity_ = cap;
        mask_ = static_cast<uint32_t>(cap - 1);
        for (size_t i = 0; i < old_cap; i++) {
            if (old[i].value) *find_slot(old[i].key) = old[i];
        }
        std::free(old);
        return true;
    }

    /* The slot holding key, or the empty slot where it would go. */
    Slot *find_slot(uint32_t key) {
        uint32_t i = hash_color(key) & mask_;
        while (slots_[i].value && slots_[i].key != key) i = (i + 1) & mask_;
        return &slots_[i];
    }

    void swap(ColorMap &other) {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(mask_, other.mask_);
    }

  private:
    Slot *slots_ = nullptr;
    size_t capacity_ = 0;
    uint32_t mask_ = 0;
};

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
        static_cast<colorinfo *>(std::calloc(records ? records : 1, sizeof(colorinfo)));
    if (!ctx.colortable) {
        diag_message("Out of memory!\n");
        return false;
    }
    return true;
}

/* Mean colour over a set of records (slow generator): alpha weighted by
 * pixel count, colour channels by the records' weights. */
struct MeanColor {
    uint64_t asum = 0, adiv = 0;
    uint64_t rsum = 0, gsum = 0, bsum = 0, rgbdiv = 0;

    void add(uint32_t color, uint32_t count, uint64_t weight) {
        asum += static_cast<uint64_t>(channel(color, 24)) * count;
        adiv += count;
        rsum += channel(color, 16) * weight;
        gsum += channel(color, 8) * weight;
        bsum += channel(color, 0) * weight;
        rgbdiv += weight;
    }

    uint32_t result() const {
        const uint64_t ad = adiv ? adiv : 1;
        const uint64_t cd = rgbdiv ? rgbdiv : 1;
        const uint32_t a = static_cast<uint32_t>((asum + ad / 2) / ad);
        const uint32_t r = static_cast<uint32_t>((rsum + cd / 2) / cd);
        const uint32_t g = static_cast<uint32_t>((gsum + cd / 2) / cd);
        const uint32_t b = static_cast<uint32_t>((bsum + cd / 2) / cd);
        return a << 24 | r << 16 | g << 8 | b;
    }
};

/* The weight of a user record in a mean: floor(A x count / 255). */
inline uint64_t user_weight(const colorinfo &rec) {
    return static_cast<uint64_t>(channel(rec.color, 24)) * rec.count / 255;
}

void add_users(const QuantizeContext &ctx, int entry, MeanColor *mean) {
    for (int32_t u = ctx.firstuser[entry]; u >= 0; u = ctx.colortable[u].nextuser) {
        const colorinfo &rec = ctx.colortable[u];
        mean->add(rec.color, rec.count, user_weight(rec));
    }
}

void append_user(QuantizeContext &ctx, int entry, uint32_t record) {
    colorinfo &rec = ctx.colortable[record];
    rec.index = static_cast<uint32_t>(entry);
    rec.nextuser = -1;
    int32_t *link = &ctx.firstuser[entry];
    while (*link >= 0) link = &ctx.colortable[*link].nextuser;
    *link = static_cast<int32_t>(record);
}

int clamp_fixed(int fixed_colors, int max) {
    return fixed_colors < 0 ? 0 : fixed_colors > max ? max : fixed_colors;
}

}  // namespace

/*************************************************************************/
/************************ Distance and comparisons ***********************/
/*************************************************************************/

uint32_t colordiff_sq(uint32_t color1, uint32_t color2) {
    const int32_t da = static_cast<int32_t>(channel(color1, 24)) - channel(color2, 24);
    const int32_t dr = static_cast<int32_t>(channel(color1, 16)) - channel(color2, 16);
    const int32_t dg = static_cast<int32_t>(channel(color1, 8)) - channel(color2, 8);
    const int32_t db = static_cast<int32_t>(channel(color1, 0)) - channel(color2, 0);
    const uint32_t m = channel(color1, 24) * channel(color2, 24) + 1;
    return static_cast<uint32_t>(da * da) * 65026u / 4 + static_cast<uint32_t>(dr * dr) * m / 4 +
           static_cast<uint32_t>(dg * dg) * m / 4 + static_cast<uint32_t>(db * db) * m / 4;
}

namespace {

/* The colour's bytes rearranged so that the byte compared first is the most
 * significant: comparing these keys is comparing byte by byte. */
inline uint32_t order_key(uint32_t order, uint32_t color) {
    return channel(color, order & 0xFF) << 24 | channel(color, (order >> 8) & 0xFF) << 16 |
           channel(color, (order >> 16) & 0xFF) << 8 | channel(color, (order >> 24) & 0xFF);
}

}  // namespace

int compare_colors(uint32_t color_compare_order, const colorinfo &a, const colorinfo &b) {
    const uint32_t ka = order_key(color_compare_order, a.color);
    const uint32_t kb = order_key(color_compare_order, b.color);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int compare_box(const colorbox &a, const colorbox &b) {
    return a.ncolors > b.ncolors ? -1 : a.ncolors < b.ncolors ? 1 : 0;
}

int compare_colortable(const colorinfo &a, const colorinfo &b) {
    return a.count > b.count ? -1 : a.count < b.count ? 1 : 0;
}

/*************************************************************************/
/****************************** Colour table *****************************/
/*************************************************************************/

namespace {

constexpr uint32_t kOverLimit = 0xFFFFFFFF;

/* generate_colortable, stopping (and returning kOverLimit) as soon as the
 * table would hold more than limit colours. */
uint32_t build_colortable(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                          uint32_t height, uint32_t stride, const uint32_t *palette,
                          int fixed_colors, void (*callback)(void), uint32_t limit) {
    time_t last_callback = std::time(nullptr);
    if (height == 0) return 0;
    fixed_colors = clamp_fixed(fixed_colors, 256);

    colorinfo *table = ctx.colortable;
    constexpr uint32_t kFixed = 0xFFFFFFFF;  // map value of a fixed colour
    /* Map values are table positions + 1.  slot_of[k] is the map slot of the
     * record at position k, so a swap updates two slots without hashing. */
    ColorMap map;
    ColorMap::Slot **slot_of = nullptr;
    size_t slot_cap = 0;
    bool hashed = true;
    uint32_t used = 0;

    auto rebuild = [&](size_t want) -> bool {
        ColorMap fresh;
        if (!fresh.reserve(want)) return false;
        ColorMap::Slot **fresh_slots =
            static_cast<ColorMap::Slot **>(std::malloc((want ? want : 1) * sizeof(*fresh_slots)));
        if (!fresh_slots) return false;
        for (int f = 0; f < fixed_colors; f++) {
            ColorMap::Slot *s = fresh.find_slot(palette[f]);
            s->key = palette[f];
            s->value = kFixed;
        }
        for (uint32_t k = 0; k < used; k++) {
            ColorMap::Slot *s = fresh.find_slot(table[k].color);
            s->key = table[k].color;
            s->value = k + 1;
            fresh_slots[k] = s;
        }
        map.swap(fresh);
        std::free(slot_of);
        slot_of = fresh_slots;
        slot_cap = want - fixed_colors;
        return true;
    };
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    hashed = rebuild(static_cast<size_t>(fixed_colors) + (pixels < 4096 ? pixels : 4096));

    uint64_t pixel_no = 0;
    for (uint32_t y = 0; y < height; y++) {
        const uint32_t *row = imageptr + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; x++, pixel_no++) {
            if (callback && (pixel_no & 255) == 0 && std::time(nullptr) != last_callback) {
                callback();
                last_callback = std::time(nullptr);
            }
            const uint32_t color = row[x];

            if (hashed && used >= slot_cap) {
                hashed = rebuild(2 * (static_cast<size_t>(used) + fixed_colors) + 1);
            }
            uint32_t k;
            if (hashed) {
                ColorMap::Slot *s = map.find_slot(color);
                if (s->value == kFixed) continue;
                if (s->value) {
                    k = s->value - 1;
                    table[k].count++;
                } else {
                    if (used >= limit) {
                        std::free(slot_of);
                        return kOverLimit;
                    }
                    k = used++;
                    table[k].color = color;
                    table[k].count = 1;
                    s->key = color;
                    s->value = k + 1;
                    slot_of[k] = s;
                }
                if (k > 0) {
                    std::swap(table[k], table[k - 1]);
                    std::swap(slot_of[k], slot_of[k - 1]);
                    slot_of[k]->value = k + 1;
                    slot_of[k - 1]->value = k;
                }
            } else {
                /* No memory for the map: the plain search from the front. */
                bool is_fixed = false;
                for (int f = 0; f < fixed_colors && !is_fixed; f++) is_fixed = palette[f] == color;
                if (is_fixed) continue;
                for (k = 0; k < used && table[k].color != color; k++) {
                }
                if (k < used) {
                    table[k].count++;
                } else {
                    if (used >= limit) {
                        std::free(slot_of);
                        return kOverLimit;
                    }
                    table[k].color = color;
                    table[k].count = 1;
                    used++;
                }
                if (k > 0) std::swap(table[k], table[k - 1]);
            }
        }
    }
    std::free(slot_of);
    if (pixels == 0) return 0;
    return used;
}

/* Sorts n colour values (LSD radix sort, bytes that are the same in every
 * value skipped); tmp has room for n values.  Returns the sorted array:
 * values or tmp. */
uint32_t *radix_sort_colors(uint32_t *values, uint32_t *tmp, size_t n) {
    static_assert(sizeof(size_t) >= 4);
    size_t count[4][256] = {};
    for (size_t i = 0; i < n; i++) {
        const uint32_t v = values[i];
        count[0][v & 0xFF]++;
        count[1][(v >> 8) & 0xFF]++;
        count[2][(v >> 16) & 0xFF]++;
        count[3][v >> 24]++;
    }
    for (int d = 0; d < 4; d++) {
        const int shift = 8 * d;
        if (count[d][(values[0] >> shift) & 0xFF] == n) continue;  // one value of this byte
        size_t start[256];
        size_t sum = 0;
        for (int b = 0; b < 256; b++) start[b] = sum, sum += count[d][b];
        for (size_t i = 0; i < n; i++) tmp[start[(values[i] >> shift) & 0xFF]++] = values[i];
        std::swap(values, tmp);
    }
    return values;
}

/* The colours counted by sorting: the table receives each distinct colour
 * that is not a fixed one, with its count, in order of value.  The callback
 * rule of generate_colortable holds while the pixels are read.  Returns the
 * number of colours, or kOverLimit when memory runs out. */
uint32_t sorted_colortable(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                           uint32_t height, uint32_t stride, const uint32_t *palette,
                           int fixed_colors, void (*callback)(void)) {
    time_t last_callback = std::time(nullptr);
    const size_t pixels = static_cast<size_t>(width) * height;
    if (pixels == 0) return 0;
    uint32_t *values = static_cast<uint32_t *>(std::malloc(2 * pixels * sizeof(uint32_t)));
    if (!values) return kOverLimit;
    uint64_t pixel_no = 0;
    for (uint32_t y = 0; y < height; y++) {
        const uint32_t *row = imageptr + static_cast<size_t>(y) * stride;
        if (!callback) {
            std::memcpy(values + pixel_no, row, width * sizeof(uint32_t));
            pixel_no += width;
            continue;
        }
        for (uint32_t x = 0; x < width; x++, pixel_no++) {
            if ((pixel_no & 255) == 0 && std::time(nullptr) != last_callback) {
                callback();
                last_callback = std::time(nullptr);
            }
            values[pixel_no] = row[x];
        }
    }
    const uint32_t *sorted = radix_sort_colors(values, values + pixels, pixels);

    uint32_t fixed[256];
    const int nfixed = clamp_fixed(fixed_colors, 256);
    std::copy(palette, palette + nfixed, fixed);
    std::sort(fixed, fixed + nfixed);
    colorinfo *table = ctx.colortable;
    uint32_t used = 0;
    for (size_t i = 0; i < pixels;) {
        const uint32_t color = sorted[i];
        size_t j = i + 1;
        while (j < pixels && sorted[j] == color) j++;
        if (!std::binary_search(fixed, fixed + nfixed, color)) {
            table[used++] = colorinfo{color, static_cast<uint32_t>(j - i), 0, 0};
        }
        i = j;
    }
    std::free(values);
    return used;
}

}  // namespace

uint32_t generate_colortable(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                             uint32_t height, uint32_t stride, const uint32_t *palette,
                             int fixed_colors, void (*callback)(void)) {
    return build_colortable(ctx, imageptr, width, height, stride, palette, fixed_colors, callback,
                            kOverLimit);
}

uint32_t count_colors(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                      uint32_t height, uint32_t stride, const uint32_t *palette, int fixed_colors,
                      void (*callback)(void), uint32_t limit) {
    const uint32_t n = build_colortable(ctx, imageptr, width, height, stride, palette, fixed_colors,
                                        callback, limit);
    if (n != kOverLimit) return n;
    const uint32_t sorted =
        sorted_colortable(ctx, imageptr, width, height, stride, palette, fixed_colors, callback);
    if (sorted != kOverLimit) return sorted;
    /* No memory for sorting: the whole list, from a clean table. */
    std::memset(ctx.colortable, 0, sizeof(colorinfo) * limit);
    return generate_colortable(ctx, imageptr, width, height, stride, palette, fixed_colors,
                               callback);
}

/*************************************************************************/
/******************************* Median cut ******************************/
/*************************************************************************/

void shrink_box(const QuantizeContext &ctx, colorbox *box) {
    uint32_t amin = 255, amax = 0, rmin = 255, rmax = 0, gmin = 255, gmax = 0, bmin = 255, bmax = 0;
    const colorinfo *rec = ctx.colortable + box->first;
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
bool sort_by_order_key(colorinfo *rec, uint32_t n, uint32_t order) {
    if (n < 256) return false;
    uint64_t *items = static_cast<uint64_t *>(std::malloc(2 * sizeof(uint64_t) * n));
    colorinfo *copy = static_cast<colorinfo *>(std::malloc(sizeof(colorinfo) * n));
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
    std::memcpy(copy, rec, sizeof(colorinfo) * n);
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
uint32_t channel_order(const colorbox &box) {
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
void halve_box(colorbox *box, colorbox *newbox) {
    *newbox = *box;
    const uint32_t half = box->ncolors / 2;
    box->ncolors = half;
    newbox->first += half;
    newbox->ncolors -= half;
}

}  // namespace

void split_box(QuantizeContext &ctx, colorbox *box, colorbox *newbox) {
    ctx.color_compare_order = channel_order(*box);
    const uint32_t order = ctx.color_compare_order;
    colorinfo *rec = ctx.colortable + box->first;
    if (!sort_by_order_key(rec, box->ncolors, order)) {
        std::sort(rec, rec + box->ncolors, [order](const colorinfo &a, const colorinfo &b) {
            return compare_colors(order, a, b) < 0;
        });
    }
    halve_box(box, newbox);
}

void shrink_and_partition_box(QuantizeContext &ctx, colorbox *box, colorbox *newbox) {
    colorinfo *rec = ctx.colortable + box->first;
    const uint32_t n = box->ncolors;
    if (n < 256) {
        /* Small boxes: a selection by comparison costs less than the
         * histograms. */
        shrink_box(ctx, box);
        ctx.color_compare_order = channel_order(*box);
        const uint32_t order = ctx.color_compare_order;
        std::nth_element(rec, rec + n / 2, rec + n,
                         [order](const colorinfo &a, const colorinfo &b) {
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

uint32_t box_color(const QuantizeContext &ctx, const colorbox &box) {
    /* 64-bit sums: the same values as 32-bit ones for every image within the
     * quantizer's size limit, without wrapping near it. */
    uint64_t atot = 0, pixels = 0, alpha_pixels = 0, rtot = 0, gtot = 0, btot = 0;
    const colorinfo *rec = ctx.colortable + box.first;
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

    colorbox boxes[256];
    boxes[0] = colorbox{0, 255, 0, 255, 0, 255, 0, 255, ncolors, 0};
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
            const colorbox split = boxes[p];
            for (; p + 2 < nboxes && compare_box(boxes[p + 1], split) < 0; p++) {
                boxes[p] = boxes[p + 1];
            }
            boxes[p] = split;
            const colorbox added = boxes[nboxes - 1];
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

int generate_palette(const uint32_t *imageptr, uint32_t width, uint32_t height, uint32_t stride,
                     uint32_t *palette, int fixed_colors, void (*callback)(void)) {
    PRECONDITION(imageptr != NULL);
    PRECONDITION(palette != NULL);
    fixed_colors = clamp_fixed(fixed_colors, 256);
    if (fixed_colors >= 256) return 1;  // no entry left to generate

    QuantizeContext ctx;
    if (!allocate_colortable(ctx, width, height)) return 0;
    ColorTableGuard guard{ctx};
    const uint32_t ncolors = count_colors(ctx, imageptr, width, height, stride, palette,
                                          fixed_colors, callback, 256 - fixed_colors);
    generate_palette_from_table(ctx, ncolors, palette, fixed_colors);
    return 1;
}

/*************************************************************************/
/**************************** Slow generator *****************************/
/*************************************************************************/

void select_color_1(const QuantizeContext &ctx, const uint32_t *palette, int fixed_colors,
                    uint32_t i, int *index_1, uint32_t *color_1) {
    const colorinfo &rec = ctx.colortable[i];
    const uint64_t own_weight =
        (static_cast<uint64_t>(channel(rec.color, 24)) * rec.count + 127) / 255;
    uint32_t best_cost = 0;
    for (int e = 0; e < 256; e++) {
        uint32_t candidate;
        if (e < fixed_colors) {
            candidate = palette[e];
        } else {
            MeanColor mean;
            add_users(ctx, e, &mean);
            mean.add(rec.color, rec.count, own_weight);
            candidate = mean.result();
        }
        const uint32_t cost = colordiff_sq(candidate, rec.color);
        if (e == 0 || cost < best_cost) {
            best_cost = cost;
            *index_1 = e;
            *color_1 = candidate;
        }
    }
}

uint64_t select_color_2(const QuantizeContext &ctx, const uint32_t *palette, int fixed_colors,
                        int *index_2, int *index_mergeto, uint32_t *color_2) {
    uint32_t maxpairdiff = 0x40000;
    uint64_t diff_2 = UINT64_MAX;
    bool found = false;
    for (;;) {
        for (int index = fixed_colors; index < 256; index++) {
            for (int second = 0; second < index; second++) {
                if (colordiff_sq(palette[second], palette[index]) > maxpairdiff) continue;
                uint32_t merged;
                if (second < fixed_colors) {
                    merged = palette[second];
                } else {
                    MeanColor mean;
                    add_users(ctx, index, &mean);
                    add_users(ctx, second, &mean);
                    merged = mean.result();
                }
                uint64_t thisdiff = 0;
                for (int entry : {index, second}) {
                    for (int32_t u = ctx.firstuser[entry]; u >= 0; u = ctx.colortable[u].nextuser) {
                        const colorinfo &user = ctx.colortable[u];
                        thisdiff +=
                            static_cast<uint64_t>(colordiff_sq(user.color, merged)) * user.count;
                    }
                }
                found = true;
                if (thisdiff < diff_2) {
                    *index_2 = index;
                    *index_mergeto = second;
                    *color_2 = merged;
                    diff_2 = thisdiff;
                }
            }
        }
        if (found || maxpairdiff == 0xFFFFFFFF) break;
        maxpairdiff = maxpairdiff <= 0x3FFFFFFF ? maxpairdiff * 4 : 0xFFFFFFFF;
    }
    return diff_2;
}

int generate_palette_slow(const uint32_t *imageptr, uint32_t width, uint32_t height,
                          uint32_t stride, uint32_t *palette, int fixed_colors) {
    PRECONDITION(imageptr != NULL);
    PRECONDITION(palette != NULL);
    fixed_colors = clamp_fixed(fixed_colors, 256);
    if (fixed_colors >= 256) return 1;  // no entry left to generate

    QuantizeContext ctx;
    if (!allocate_colortable(ctx, width, height)) return 0;
    ColorTableGuard guard{ctx};
    const uint32_t ncolors =
        generate_colortable(ctx, imageptr, width, height, stride, palette, fixed_colors, nullptr);
    std::stable_sort(
        ctx.colortable, ctx.colortable + ncolors,
        [](const colorinfo &a, const colorinfo &b) { return compare_colortable(a, b) < 0; });
    for (int e = 0; e < 256; e++) ctx.firstuser[e] = -1;

    uint32_t i = 0;
    for (int entry = fixed_colors; entry <= 255 && i < ncolors; entry++, i++) {
        palette[entry] = ctx.colortable[i].color;
        append_user(ctx, entry, i);
    }

    for (; i < ncolors; i++) {
        const colorinfo &rec = ctx.colortable[i];
        int index_1 = 0;
        uint32_t color_1 = 0;
        select_color_1(ctx, palette, fixed_colors, i, &index_1, &color_1);
        uint64_t diff_1 = colordiff_sq(color_1, rec.color);
        for (int32_t u = ctx.firstuser[index_1]; u >= 0; u = ctx.colortable[u].nextuser) {
            diff_1 += colordiff_sq(color_1, ctx.colortable[u].color);
        }

        int index_2 = 0, index_mergeto = 0;
        uint32_t color_2 = 0;
        const uint64_t diff_2 =
            select_color_2(ctx, palette, fixed_colors, &index_2, &index_mergeto, &color_2);

        if (diff_1 > diff_2) {
            palette[index_mergeto] = color_2;
            int32_t u = ctx.firstuser[index_2];
            ctx.firstuser[index_2] = -1;
            while (u >= 0) {
                const int32_t next = ctx.colortable[u].nextuser;
                append_user(ctx, index_mergeto, static_cast<uint32_t>(u));
                u = next;
            }
            palette[index_2] = rec.color;
            append_user(ctx, index_2, i);
        } else {
            palette[index_1] = color_1;
            append_user(ctx, index_1, i);
        }
    }
    return 1;
}

/*************************************************************************/
/******************************** Mapping ********************************/
/*************************************************************************/

namespace {

/* The plain search: all 256 distances in one branch-free loop, then the
 * first entry equal to their minimum (what the search of the entries in
 * order, stopping at an exact match, finds). */
class PlainSearch {
  public:
    explicit PlainSearch(const uint32_t *palette) {
        for (int i = 0; i < 256; i++) {
            pa_[i] = static_cast<uint16_t>(channel(palette[i], 24));
            pr_[i] = static_cast<uint16_t>(channel(palette[i], 16));
            pg_[i] = static_cast<uint16_t>(channel(palette[i], 8));
            pb_[i] = static_cast<uint16_t>(channel(palette[i], 0));
        }
    }

    uint8_t nearest(uint32_t color) const {
        const uint16_t a = static_cast<uint16_t>(channel(color, 24));
        const uint16_t r = static_cast<uint16_t>(channel(color, 16));
        const uint16_t g = static_cast<uint16_t>(channel(color, 8));
        const uint16_t b = static_cast<uint16_t>(channel(color, 0));
        auto square = [](uint16_t x, uint16_t y) -> uint32_t {
            const uint16_t d = static_cast<uint16_t>(x > y ? x - y : y - x);
            return static_cast<uint16_t>(d * d);  // at most 65025
        };
        uint32_t dist[256];
        for (int i = 0; i < 256; i++) {
            const uint32_t m = static_cast<uint16_t>(pa_[i] * a + 1);  // at most 65026
            dist[i] = square(a, pa_[i]) * 65026u / 4 + square(r, pr_[i]) * m / 4 +
                      square(g, pg_[i]) * m / 4 + square(b, pb_[i]) * m / 4;
        }
        uint32_t best = dist[0];
        for (int i = 1; i < 256; i++) best = dist[i] < best ? dist[i] : best;
        int found = 0;
        while (dist[found] != best) found++;
        return static_cast<uint8_t>(found);
    }

  private:
    uint16_t pa_[256], pr_[256], pg_[256], pb_[256];
};

#if defined(__x86_64__)
#define OSTEVIN_HAVE_AVX2_SEARCH 1

/* The vector search, eight entries at a time.  It rests on one identity.
 * A square d * d is 0 or 1 modulo 4, so with m = 4q + rm (rm < 4)
 *
 *   floor(d * d * m / 4) = d * d * q + floor(d * d / 4) * rm,
 *
 * and over the three colour channels, with S the sum of their squares (S
 * modulo 4 is the number of odd differences, which the floors drop):
 *
 *   sum of floor(d_c * d_c * m / 4) = S * q + floor(S / 4) * rm.
 *
 * Both products fit in 32 bits since the sum does.  q, rm and the alpha
 * term depend only on the entry and the pixel's alpha, so they are
 * recomputed only when the alpha changes from one pixel to the next.  Each
 * lane keeps its first entry at its smallest distance; the lanes are then
 * merged by distance and, on ties, by entry number. */
class Avx2Search {
  public:
    explicit Avx2Search(const uint32_t *palette) {
        for (int i = 0; i < 256; i++) {
            pa_[i] = channel(palette[i], 24);
            rg_[i] = channel(palette[i], 16) | channel(palette[i], 8) << 16;
            b_[i] = channel(palette[i], 0);
        }
    }

    __attribute__((target("avx2"))) uint8_t nearest(uint32_t color) {
        const uint32_t a = channel(color, 24);
        if (static_cast<int>(a) != alpha_) set_alpha(a);
        const __m256i p_rg =
            _mm256_set1_epi32(static_cast<int>(channel(color, 16) | channel(color, 8) << 16));
        const __m256i p_b = _mm256_set1_epi32(static_cast<int>(channel(color, 0)));
        __m256i best = _mm256_set1_epi32(-1);
        __m256i best_index = _mm256_setzero_si256();
        __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i eight = _mm256_set1_epi32(8);
        for (int i = 0; i < 256; i += 8) {
            const __m256i d_rg = _mm256_sub_epi16(load(rg_ + i), p_rg);
            const __m256i d_b = _mm256_sub_epi16(load(b_ + i), p_b);
            const __m256i s =
                _mm256_add_epi32(_mm256_madd_epi16(d_rg, d_rg), _mm256_madd_epi16(d_b, d_b));
            const __m256i dist = _mm256_add_epi32(
                _mm256_add_epi32(load(aterm_ + i), _mm256_mullo_epi32(s, load(q_ + i))),
                _mm256_mullo_epi32(_mm256_srli_epi32(s, 2), load(rm_ + i)));
            const __m256i low = _mm256_min_epu32(dist, best);
            const __m256i kept = _mm256_cmpeq_epi32(low, best);  // dist >= best
            best_index = _mm256_blendv_epi8(index, best_index, kept);
            best = low;
            index = _mm256_add_epi32(index, eight);
        }
        alignas(32) uint32_t lane_best[8], lane_index[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lane_best), best);
        _mm256_store_si256(reinterpret_cast<__m256i *>(lane_index), best_index);
        uint32_t found_best = lane_best[0], found = lane_index[0];
        for (int l = 1; l < 8; l++) {
            if (lane_best[l] < found_best ||
                (lane_best[l] == found_best && lane_index[l] < found)) {
                found_best = lane_best[l];
                found = lane_index[l];
            }
        }
        return static_cast<uint8_t>(found);
    }

  private:
    __attribute__((target("avx2"))) static __m256i load(const uint32_t *p) {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
    }

    void set_alpha(uint32_t a) {
        for (int i = 0; i < 256; i++) {
            const uint32_t m = pa_[i] * a + 1;
            const uint32_t da = pa_[i] > a ? pa_[i] - a : a - pa_[i];
            q_[i] = m >> 2;
            rm_[i] = m & 3;
            aterm_[i] = da * da * 65026u / 4;
        }
        alpha_ = static_cast<int>(a);
    }

    alignas(32) uint32_t rg_[256]; /* red | green << 16 (16-bit lanes) */
    alignas(32) uint32_t b_[256];  /* blue, 0 */
    alignas(32) uint32_t q_[256];  /* for the current alpha: m / 4 */
    alignas(32) uint32_t rm_[256]; /* m % 4 */
    alignas(32) uint32_t aterm_[256];
    uint32_t pa_[256];
    int alpha_ = -1;
};
#endif

/* Maps the rows with one search.  A small direct-mapped cache of answers
 * (key and index, so a collision only replaces the older answer) and the
 * previous pixel's answer spare most searches on images with repeated
 * colours and cost little on others.  Each pixel is read before its index
 * byte is written, so the caller may map an image in place. */
template <class Search>
void map_rows(Search &search, const uint32_t *src, int32_t src_stride, uint8_t *dest,
              int32_t dest_stride, int32_t width, int32_t height) {
    constexpr int kCacheBits = 12;
    struct CacheSlot {
        uint32_t key;
        uint32_t value; /* index + 1; 0: empty */
    };
    CacheSlot *cache =
        static_cast<CacheSlot *>(std::calloc(size_t(1) << kCacheBits, sizeof(CacheSlot)));
    bool have_previous = false;
    uint32_t previous = 0;
    uint8_t previous_index = 0;
    for (int32_t y = 0; y < height; y++) {
        const uint32_t *srow = src + static_cast<ptrdiff_t>(y) * src_stride;
        uint8_t *drow = dest + static_cast<ptrdiff_t>(y) * dest_stride;
        for (int32_t x = 0; x < width; x++) {
            const uint32_t color = srow[x];
            uint8_t index;
            if (have_previous && color == previous) {
                index = previous_index;
            } else if (cache) {
                CacheSlot &slot = cache[hash_color(color) >> (32 - kCacheBits)];
                if (slot.value && slot.key == color) {
                    index = static_cast<uint8_t>(slot.value - 1);
                } else {
                    index = search.nearest(color);
                    slot.key = color;
                    slot.value = index + 1u;
                }
            } else {
                index = search.nearest(color);
            }
            previous = color;
            previous_index = index;
            have_previous = true;
            drow[x] = index;
        }
    }
    std::free(cache);
}

}  // namespace

bool nearest_search_available(NearestSearch search) {
    switch (search) {
        case NearestSearch::PLAIN:
            return true;
        case NearestSearch::AVX2:
#ifdef OSTEVIN_HAVE_AVX2_SEARCH
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

void map_pixels(NearestSearch search, const uint32_t *src, int32_t src_stride, uint8_t *dest,
                int32_t dest_stride, int32_t width, int32_t height, const uint32_t *palette) {
#ifdef OSTEVIN_HAVE_AVX2_SEARCH
    if (search == NearestSearch::AVX2 && nearest_search_available(search)) {
        Avx2Search fast(palette);
        map_rows(fast, src, src_stride, dest, dest_stride, width, height);
        return;
    }
#endif
    PlainSearch plain(palette);
    map_rows(plain, src, src_stride, dest, dest_stride, width, height);
}

int quantize_image(const uint32_t *src, int32_t src_stride, uint8_t *dest, int32_t dest_stride,
                   int32_t width, int32_t height, uint32_t *palette, int fixed_colors, int slow) {
    if (width <= 0 || !src || height <= 0) return 0;
    PRECONDITION(palette != NULL);
    fixed_colors = clamp_fixed(fixed_colors, 256);

    if (fixed_colors <= 255) {
        for (int i = fixed_colors; i < 256; i++) palette[i] = 0;
        const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
        const uint32_t stride = static_cast<uint32_t>(src_stride);
        if (slow) {
            generate_palette_slow(src, w, h, stride, palette, fixed_colors);
        } else {
            generate_palette(src, w, h, stride, palette, fixed_colors, nullptr);
        }
    }
    if (!dest) return 1;

    const NearestSearch search =
        nearest_search_available(NearestSearch::AVX2) ? NearestSearch::AVX2 : NearestSearch::PLAIN;
    map_pixels(search, src, src_stride, dest, dest_stride, width, height, palette);
    return 1;
}

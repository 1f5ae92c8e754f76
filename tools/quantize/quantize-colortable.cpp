/*
 * The palette quantizer's colour table: the image's distinct colours with
 * their pixel counts.
 *
 * The table is a self-organising list: every occurrence of a colour moves it
 * one place toward the front, so the table order depends on the order of the
 * pixels.  A hash map from colour to table position, updated on every swap,
 * finds a colour in constant time without changing that order.  Where only
 * which colours occur and how often matters (the median cut beyond 256
 * colours), the colours are counted by sorting instead.
 */
#include "quantize-common.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ostevin {

namespace {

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

}  // namespace

namespace {

constexpr uint32_t kOverLimit = 0xFFFFFFFF;

/* The callback rule while the pixels are read: looked at every 256 pixels,
 * called at most once in each second. */
class CallbackPacer {
  public:
    explicit CallbackPacer(void (*callback)(void))
        : callback_(callback), last_(std::time(nullptr)) {}

    void at(uint64_t pixel_no) {
        if (callback_ && (pixel_no & 255) == 0 && std::time(nullptr) != last_) {
            callback_();
            last_ = std::time(nullptr);
        }
    }

  private:
    void (*callback_)(void);
    time_t last_;
};

/* generate_colortable, stopping (and returning kOverLimit) as soon as the
 * table would hold more than limit colours. */
uint32_t build_colortable(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                          uint32_t height, uint32_t stride, const uint32_t *palette,
                          int fixed_colors, void (*callback)(void), uint32_t limit) {
    CallbackPacer pacer(callback);
    if (height == 0) return 0;
    fixed_colors = clamp_fixed(fixed_colors, 256);

    ColorInfo *table = ctx.colortable;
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
            pacer.at(pixel_no);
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
    CallbackPacer pacer(callback);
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
            pacer.at(pixel_no);
            values[pixel_no] = row[x];
        }
    }
    const uint32_t *sorted = radix_sort_colors(values, values + pixels, pixels);

    uint32_t fixed[256];
    const int nfixed = clamp_fixed(fixed_colors, 256);
    std::copy(palette, palette + nfixed, fixed);
    std::sort(fixed, fixed + nfixed);
    ColorInfo *table = ctx.colortable;
    uint32_t used = 0;
    for (size_t i = 0; i < pixels;) {
        const uint32_t color = sorted[i];
        size_t j = i + 1;
        while (j < pixels && sorted[j] == color) j++;
        if (!std::binary_search(fixed, fixed + nfixed, color)) {
            table[used++] = ColorInfo{color, static_cast<uint32_t>(j - i), 0, 0};
        }
        i = j;
    }
    std::free(values);
    return used;
}

/* sorted_colortable without memory of its own, in O(n log n): the pixels
 * are sorted in the table itself, which has a record for each, and each
 * run of one colour becomes one record, at the front. */
uint32_t sorted_in_table(QuantizeContext &ctx, const uint32_t *imageptr, uint32_t width,
                         uint32_t height, uint32_t stride, const uint32_t *palette,
                         int fixed_colors, void (*callback)(void)) {
    CallbackPacer pacer(callback);
    const size_t pixels = static_cast<size_t>(width) * height;
    if (pixels == 0) return 0;
    ColorInfo *table = ctx.colortable;
    size_t pixel_no = 0;
    for (uint32_t y = 0; y < height; y++) {
        const uint32_t *row = imageptr + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; x++, pixel_no++) {
            pacer.at(pixel_no);
            table[pixel_no] = ColorInfo{row[x], 0, 0, 0};
        }
    }
    std::sort(table, table + pixels,
              [](const ColorInfo &a, const ColorInfo &b) { return a.color < b.color; });

    uint32_t fixed[256];
    const int nfixed = clamp_fixed(fixed_colors, 256);
    std::copy(palette, palette + nfixed, fixed);
    std::sort(fixed, fixed + nfixed);
    uint32_t used = 0; /* records before it are done; never past i */
    for (size_t i = 0; i < pixels;) {
        const uint32_t color = table[i].color;
        size_t j = i + 1;
        while (j < pixels && table[j].color == color) j++;
        if (!std::binary_search(fixed, fixed + nfixed, color)) {
            table[used++] = ColorInfo{color, static_cast<uint32_t>(j - i), 0, 0};
        }
        i = j;
    }
    std::memset(static_cast<void *>(table + used), 0, (pixels - used) * sizeof(ColorInfo));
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
    /* No memory for sorting beside the table: sorted in it.  (The whole
     * list would need memory for its map, and without it searches the
     * list for every pixel: hours for a large picture of many colours.) */
    return sorted_in_table(ctx, imageptr, width, height, stride, palette, fixed_colors, callback);
}

}  // namespace ostevin

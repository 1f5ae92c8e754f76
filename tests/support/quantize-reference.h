/*
 * The quantizer's colour table and nearest-entry search written the plain
 * way, as references for the fast structures: the tests compare against them
 * byte for byte, the benchmark measures beside them.
 */
#ifndef OSTEVIN_QUANTIZE_REFERENCE_H
#define OSTEVIN_QUANTIZE_REFERENCE_H

#include "quantize-internal.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostevin {

/* The colour table exactly as described: a linear self-organising list,
 * searched from the front. */
inline std::vector<ColorInfo> plain_colortable(const std::vector<uint32_t> &img, uint32_t width,
                                               uint32_t height, uint32_t stride,
                                               const uint32_t *palette, int fixed_colors) {
    std::vector<ColorInfo> t(static_cast<size_t>(width) * height + 1, ColorInfo{0, 0, 0, 0});
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const uint32_t c = img[y * stride + x];
            bool fixed = false;
            for (int f = 0; f < fixed_colors; f++) fixed = fixed || palette[f] == c;
            if (fixed) continue;
            if (t[0].color == c) {
                t[0].count++;
                continue;
            }
            size_t k = 1;
            while (t[k].count != 0 && t[k].color != c) k++;
            if (t[k].count != 0) {
                t[k].count++;
            } else {
                t[k].color = c;
                t[k].count = 1;
            }
            std::swap(t[k], t[k - 1]);
        }
    }
    size_t n = 0;
    while (n < t.size() && t[n].count) n++;
    t.resize(n);
    return t;
}

/* The nearest-entry search exactly as described: all 256 entries, first
 * smallest distance, stop at an exact match. */
inline uint8_t plain_nearest(const uint32_t *palette, uint32_t pixel) {
    uint32_t best = 0xFFFFFFFF;
    uint8_t out = 0;
    for (int i = 0; i < 256; i++) {
        const uint32_t d = colordiff_sq(palette[i], pixel);
        if (d < best) {
            out = static_cast<uint8_t>(i);
            if (d == 0) break;
            best = d;
        }
    }
    return out;
}

}  // namespace ostevin

#endif

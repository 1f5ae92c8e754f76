/*
 * What the palette quantizer's stage files share, and nothing outside them
 * uses: channel access, the colour hash and the clamp of the count of fixed
 * entries.
 */
#ifndef OSTEVIN_QUANTIZE_COMMON_H
#define OSTEVIN_QUANTIZE_COMMON_H

#include "quantize-internal.h"

#include <stdint.h>

namespace ostevin {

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

inline int clamp_fixed(int fixed_colors, int max) {
    return fixed_colors < 0 ? 0 : fixed_colors > max ? max : fixed_colors;
}

}  // namespace ostevin

#endif

/*
 * The image resampler's plain passes: a horizontal pass into the record's
 * intermediate image and a vertical pass into the caller's buffer, plain
 * integer multiply-adds over the packed tables.  They are the rule that the
 * vector passes of zoom-avx2.cpp match byte for byte.
 */
#include "zoom-internal.h"

#include <cstddef>
#include <cstring>

namespace ostevin {

namespace {

inline uint8_t clamp_byte(int32_t v) {
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v);
}

/* The plain sampling rule: S = sum of sample x weight, rounded to the
 * nearest unit of 65536 (the shift keeps the sign, so this floors). */
inline uint8_t plain_result(int32_t sum) {
    return clamp_byte((sum + 32768) >> 16);
}

inline uint8_t weighted_result(int32_t sum, int32_t total, int32_t plain_sum) {
    if (total == 0) return plain_result(plain_sum);
    return clamp_byte((sum + total / 2) / total);
}

/* Accumulates one 4-byte sample in alpha mode: p points at the pixel
 * (channel 0), w is the contribution's weight.  Colour channels are weighted
 * by (alpha x w) / 255, the alpha channel by w itself. */
struct AlphaSums {
    int32_t total = 0;            // sum of the colour channels' alpha contributions
    int32_t wsum = 0;             // sum of the weights (the alpha channel's total)
    int32_t s[4] = {0, 0, 0, 0};  // alpha-weighted sums (s[3]: the alpha channel)
    int32_t p[3] = {0, 0, 0};     // plain sums of the colour channels

    inline void add(const uint8_t *px, int32_t w) {
        const int32_t ac = (px[3] * w) / 255;
        total += ac;
        wsum += w;
        s[0] += ac * px[0];
        s[1] += ac * px[1];
        s[2] += ac * px[2];
        s[3] += w * px[3];
        p[0] += w * px[0];
        p[1] += w * px[1];
        p[2] += w * px[2];
    }

    inline void store(uint8_t *out) const {
        out[0] = weighted_result(s[0], total, p[0]);
        out[1] = weighted_result(s[1], total, p[1]);
        out[2] = weighted_result(s[2], total, p[2]);
        out[3] = weighted_result(s[3], wsum, s[3]);
    }
};

}  // namespace

/* The horizontal pass of one row in alpha mode: all four entries of a pixel
 * share their weights, and the offsets of channel 0 point at the pixel. */
void horizontal_row_alpha(const ZoomInfo *zi, const uint8_t *row, uint8_t *out) {
    const int32_t *e = zi->x_contrib;
    for (int x = 0; x < zi->new_w; x++, out += 4) {
        const int n = e[0];
        AlphaSums acc;
        for (int k = 0; k < n; k++) acc.add(row + e[1 + 2 * k], e[2 + 2 * k]);
        acc.store(out);
        e += 4 * (1 + 2 * n);
    }
}

/* The vertical pass of pixels [x_begin, x_end) of one target row in alpha
 * mode, from the entry's n (offset, weight) pairs. */
void vertical_pixels_alpha(const uint8_t *in, const int32_t *pairs, int n, int x_begin, int x_end,
                           uint8_t *out) {
    for (int b = 4 * x_begin; b < 4 * x_end; b += 4) {
        AlphaSums acc;
        for (int k = 0; k < n; k++) acc.add(in + pairs[2 * k] + b, pairs[2 * k + 1]);
        acc.store(out + b);
    }
}

void zoom_process_plain(ZoomInfo *zi, const uint8_t *src, uint8_t *dest) {
    const int Bpp = zi->Bpp;
    const int row_bytes = zi->new_w * Bpp;
    const uint8_t *in = src;
    size_t in_stride = static_cast<size_t>(zi->old_stride);

    /* Horizontal pass: every source row into the intermediate image. */
    if (zi->x_contrib) {
        for (int y = 0; y < zi->old_h; y++) {
            const uint8_t *row = src + static_cast<size_t>(y) * zi->old_stride;
            uint8_t *out = zi->tmpimage + static_cast<size_t>(y) * row_bytes;
            if (zi->alpha_mode) {
                horizontal_row_alpha(zi, row, out);
            } else {
                const int32_t *e = zi->x_contrib;
                for (int b = 0; b < row_bytes; b++) {
                    const int n = *e++;
                    int32_t sum = 0;
                    for (int k = 0; k < n; k++, e += 2) sum += row[e[0]] * e[1];
                    out[b] = plain_result(sum);
                }
            }
        }
        in = zi->tmpimage;
        in_stride = static_cast<size_t>(row_bytes);
    }

    /* Vertical pass, or a plain copy of the rows. */
    if (zi->y_contrib) {
        const int32_t *e = zi->y_contrib;
        for (int y = 0; y < zi->new_h; y++) {
            const int n = e[0];
            const int32_t *pairs = e + 1;
            uint8_t *out = dest + static_cast<size_t>(y) * zi->new_stride;
            if (zi->alpha_mode) {
                vertical_pixels_alpha(in, pairs, n, 0, zi->new_w, out);
            } else {
                for (int b = 0; b < row_bytes; b++) {
                    int32_t sum = 0;
                    for (int k = 0; k < n; k++) sum += in[pairs[2 * k] + b] * pairs[2 * k + 1];
                    out[b] = plain_result(sum);
                }
            }
            e += 1 + 2 * n;
        }
    } else if (in_stride == static_cast<size_t>(row_bytes) && zi->new_stride == row_bytes) {
        std::memcpy(dest, in, static_cast<size_t>(row_bytes) * zi->new_h);
    } else {
        for (int y = 0; y < zi->new_h; y++) {
            std::memcpy(dest + static_cast<size_t>(y) * zi->new_stride, in + y * in_stride,
                        static_cast<size_t>(row_bytes));
        }
    }
}

}  // namespace ostevin

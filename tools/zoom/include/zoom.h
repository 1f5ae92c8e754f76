/*
 * Image resampler: a separable filtered scaler for images of 8-bit channels.
 * zoom_init() computes the contribution tables of one geometry once (in
 * 16.16 fixed point); zoom_process() then scales any number of images of
 * that geometry with integer arithmetic only.  No global state.
 */
#ifndef OSTEVIN_ZOOM_H
#define OSTEVIN_ZOOM_H

#include <stdint.h>

namespace ostevin {

enum class ZoomFilter {
    hermite = 1,
    box = 2,
    triangle = 3,
    bell = 4,
    b_spline = 5,
    lanczos3 = 6,
    mitchell = 7,
    cubic_keys4 = 8,
    sinc8 = 9,
};

struct ZoomInfo {
    int old_w, old_h; /* source size in pixels */
    int new_w, new_h; /* target size in pixels */
    int Bpp;          /* bytes per pixel, one 8-bit channel each */
    int old_stride;   /* bytes between source rows */
    int new_stride;   /* bytes between target rows */
    int alpha_mode;   /* 1: colour samples weighted by alpha (Bpp 4 only) */
    double (*filter)(double);
    double fwidth;      /* the kernel's support */
    int32_t *x_contrib; /* packed horizontal table; null when the width stays */
    int32_t *y_contrib; /* packed vertical table; null when the height stays */
    uint8_t *tmpimage;  /* new_w x old_h intermediate image */
};

/* Returns a new record, or null for a bad size, stride, Bpp or filter, or
 * when memory runs out.  Strides are in bytes. */
ZoomInfo *zoom_init(int old_w, int old_h, int new_w, int new_h, int Bpp, int old_stride,
                    int new_stride, int alpha_mode, ZoomFilter filter);
/* Scales src into dest (which must not overlap). */
void zoom_process(ZoomInfo *zi, const uint8_t *src, uint8_t *dest);
/* Releases the record and its tables. */
void zoom_free(ZoomInfo *zi);

}  // namespace ostevin

#endif

/*
 * Internals of the image resampler, shared by its files and its tests:
 * the kernels, the per-axis contribution lists, the rounding correction of
 * one packed table entry and the passes of alpha mode.
 */
#ifndef OSTEVIN_ZOOM_INTERNAL_H
#define OSTEVIN_ZOOM_INTERNAL_H

#include "zoom.h"

#include <stdint.h>
#include <vector>

namespace ostevin {

#if defined(__x86_64__)
#define OSTEVIN_HAVE_AVX2_ZOOM 1
#endif

double hermite_filter(double t);
double box_filter(double t);
double triangle_filter(double t);
double bell_filter(double t);
double B_spline_filter(double t);
double lanczos3_filter(double t);
double mitchell_filter(double t);
double cubic_keys4_filter(double t);
double sinc8_filter(double t);

extern const double kHermiteSupport;
extern const double kBoxSupport;
extern const double kTriangleSupport;
extern const double kBellSupport;
extern const double kBSplineSupport;
extern const double kLanczos3Support;
extern const double kMitchellSupport;
extern const double kCubicKeys4Support;
extern const double kSinc8Support;

/* One source sample of one target sample. */
struct Contrib {
    int pixel;     /* byte offset of the source sample: source index x stride */
    double weight; /* raw kernel weight, not yet normalised */
};

/* The source samples of one target sample. */
struct ContribList {
    int n;
    std::vector<Contrib> list; /* n entries */
};

/* The contribution lists of one axis, newsize of them.  Throws
 * std::bad_alloc when memory runs out. */
std::vector<ContribList> gen_contrib(int oldsize, int newsize, int stride, double (*filter)(double),
                                     double fwidth);

/* Tops up the fixed-point weights of one packed entry (n, then n pairs of
 * offset and weight) until they add up to at least 65536, one unit at a time,
 * from the middle outward.  A sum above 65536 is left as it is. */
void correct_contrib_rounding(int32_t *entry);

/* The ways of processing: the plain loops, and vector passes for alpha mode
 * where the processor has AVX2.  Both give the same bytes. */
enum class ZoomPath { plain, avx2 };
bool zoom_path_available(ZoomPath path);
/* zoom_process with the given path (the plain one where the given one is
 * not available or does not apply). */
void zoom_process_path(ZoomInfo *zi, const uint8_t *src, uint8_t *dest, ZoomPath path);

/* Both passes with the plain loops (zoom-plain.cpp). */
void zoom_process_plain(ZoomInfo *zi, const uint8_t *src, uint8_t *dest);
/* The plain passes of alpha mode: the horizontal pass of one row, and the
 * vertical pass of pixels [x_begin, x_end) of one target row from the
 * entry's n (offset, weight) pairs.  The vector passes take them for the
 * rows and pixels left over. */
void horizontal_row_alpha(const ZoomInfo *zi, const uint8_t *row, uint8_t *out);
void vertical_pixels_alpha(const uint8_t *in, const int32_t *pairs, int n, int x_begin, int x_end,
                           uint8_t *out);

#ifdef OSTEVIN_HAVE_AVX2_ZOOM
/* Both passes of alpha mode with the AVX2 code (zoom-avx2.cpp), for a
 * processor that has it; false (nothing done) when the tables cannot be
 * prepared. */
bool process_alpha_avx2(ZoomInfo *zi, const uint8_t *src, uint8_t *dest);
#endif

}  // namespace ostevin

#endif

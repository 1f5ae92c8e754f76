/*
 * Image resampler.  zoom_init() evaluates the kernel once per geometry and
 * stores, for every target sample, the byte offsets of its source samples
 * and their weights in 16.16 fixed point; zoom_process() runs a horizontal
 * pass into the record's intermediate image and a vertical pass into the
 * caller's buffer over those tables: the plain passes of zoom-plain.cpp, or
 * in alpha mode on processors with AVX2 the vector passes of zoom-avx2.cpp.
 */
#include "zoom.h"
#include "zoom-internal.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace ostevin {

/*************************************************************************/
/******************************** Kernels ********************************/
/*************************************************************************/

namespace {

constexpr double kPi = 3.141592653589793;

double sinc(double x) {
    x *= kPi;
    return std::sin(x) / x;
}

}  // namespace

const double kHermiteSupport = 1.0;
const double kBoxSupport = 0.5;
const double kTriangleSupport = 1.0;
const double kBellSupport = 1.5;
const double kBSplineSupport = 2.0;
const double kLanczos3Support = 3.0;
const double kMitchellSupport = 2.0;
const double kCubicKeys4Support = 3.0;
const double kSinc8Support = 8.0;

double hermite_filter(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return 2.0 * a * a * a - 3.0 * a * a + 1.0;
    return 0.0;
}

double box_filter(double t) {
    if (t > -0.5 && t <= 0.5) return 1.0;
    return 0.0;
}

double triangle_filter(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return 1.0 - a;
    return 0.0;
}

double bell_filter(double t) {
    const double a = std::fabs(t);
    if (a < 0.5) return 0.75 - a * a;
    if (a < 1.5) {
        const double d = a - 1.5;
        return 0.5 * d * d;
    }
    return 0.0;
}

double B_spline_filter(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return 0.5 * a * a * a - a * a + 2.0 / 3.0;
    if (a < 2.0) {
        const double d = 2.0 - a;
        return d * d * d * (1.0 / 6.0);
    }
    return 0.0;
}

double lanczos3_filter(double t) {
    const double a = std::fabs(t);
    if (a == 0.0) return 1.0;
    if (a < 3.0) return sinc(a) * sinc(a / 3.0);
    return 0.0;
}

double mitchell_filter(double t) {
    const double a = std::fabs(t);
    const double a2 = a * a, a3 = a2 * a;
    if (a < 1.0) return (7.0 * a3 - 12.0 * a2 + 16.0 / 3.0) / 6.0;
    if (a < 2.0) return ((-7.0 / 3.0) * a3 + 12.0 * a2 - 20.0 * a + 32.0 / 3.0) / 6.0;
    return 0.0;
}

double cubic_keys4_filter(double t) {
    const double a = std::fabs(t);
    const double a2 = a * a, a3 = a2 * a;
    if (a < 1.0) return (4.0 * a3 - 7.0 * a2 + 3.0) / 3.0;
    if (a < 2.0) return (-7.0 * a3 + 36.0 * a2 - 59.0 * a + 30.0) / 12.0;
    if (a < 3.0) return (a3 - 8.0 * a2 + 21.0 * a - 18.0) / 12.0;
    return 0.0;
}

double sinc8_filter(double t) {
    const double a = std::fabs(t);
    if (a == 0.0) return 1.0;
    if (a < 8.0) return sinc(a) * sinc(a / 8.0);
    return 0.0;
}

/*************************************************************************/
/************************** Contribution tables **************************/
/*************************************************************************/

std::vector<ContribList> gen_contrib(int oldsize, int newsize, int stride, double (*filter)(double),
                                     double fwidth) {
    const double scale = static_cast<double>(newsize) / static_cast<double>(oldsize);
    const double fscale = scale < 1.0 ? 1.0 / scale : 1.0;
    const double new_fwidth = fwidth * fscale;

    std::vector<ContribList> lists(newsize);
    for (int i = 0; i < newsize; i++) {
        const double center = i / scale;
        const int left = static_cast<int>(std::ceil(center - new_fwidth));
        const int right = static_cast<int>(std::floor(center + new_fwidth));
        ContribList &cl = lists[i];
        cl.n = right - left + 1;
        cl.list.resize(cl.n);
        for (int j = left; j <= right; j++) {
            Contrib &c = cl.list[j - left];
            c.weight = filter((center - j) / fscale) / fscale;
            if (j < 0) {
                c.pixel = 0;
            } else if (j >= oldsize) {
                c.pixel = (oldsize - 1) * stride;
            } else {
                c.pixel = j * stride;
            }
        }
    }
    return lists;
}

void correct_contrib_rounding(int32_t *entry) {
    const int n = entry[0];
    int32_t *weights = entry + 2;  // weight k at weights[2 * k]
    int64_t fixedsum = 0;
    for (int k = 0; k < n; k++) fixedsum += weights[2 * k];
    if (n == 1) {
        if (fixedsum < 65536) weights[0] += static_cast<int32_t>(65536 - fixedsum);
        return;
    }
    /* Visit m0, m0-1, m0+1, m0-2, ...; the deficit is below n/2, so the
     * indices stay inside the entry (an index outside it is passed over). */
    const int m0 = (n + 1) / 2;
    int s = 0;
    while (fixedsum < 65536) {
        const int idx = (s % 2 == 0) ? m0 + s / 2 : m0 - (s + 1) / 2;
        if (idx >= 0 && idx < n) {
            weights[2 * idx] += 1;
            fixedsum++;
        }
        if (++s == n) s = 0;
    }
}

namespace {

/* Writes the packed entry of one list at out: n, then (pixel + channel,
 * weight) pairs.  The fixed-point weights are normalised, rounded and then
 * corrected.  Returns the position after the entry. */
int32_t *pack_entry(int32_t *out, const ContribList &cl, int channel) {
    double weightsum = 0.0;
    for (const Contrib &c : cl.list) weightsum += c.weight;
    /* A list whose weights cancel out cannot be normalised: its samples are
     * then weighted equally. */
    const bool flat = weightsum == 0.0 || !std::isfinite(weightsum);
    out[0] = cl.n;
    for (int k = 0; k < cl.n; k++) {
        const double w = flat ? 1.0 : cl.list[k].weight;
        const double ws = flat ? cl.n : weightsum;
        out[1 + 2 * k] = cl.list[k].pixel + channel;
        out[2 + 2 * k] = static_cast<int32_t>(std::floor(w / ws * 65536.0 + 0.5));
    }
    correct_contrib_rounding(out);
    return out + 1 + 2 * cl.n;
}

size_t packed_size(const std::vector<ContribList> &lists) {
    size_t total = 0;
    for (const ContribList &cl : lists) total += 2 * static_cast<size_t>(cl.n) + 1;
    return total;
}

bool select_filter(ZoomFilter filter, double (**func)(double), double *fwidth) {
    switch (filter) {
        case ZoomFilter::hermite:
            *func = hermite_filter, *fwidth = kHermiteSupport;
            return true;
        case ZoomFilter::box:
            *func = box_filter, *fwidth = kBoxSupport;
            return true;
        case ZoomFilter::triangle:
            *func = triangle_filter, *fwidth = kTriangleSupport;
            return true;
        case ZoomFilter::bell:
            *func = bell_filter, *fwidth = kBellSupport;
            return true;
        case ZoomFilter::b_spline:
            *func = B_spline_filter, *fwidth = kBSplineSupport;
            return true;
        case ZoomFilter::lanczos3:
            *func = lanczos3_filter, *fwidth = kLanczos3Support;
            return true;
        case ZoomFilter::mitchell:
            *func = mitchell_filter, *fwidth = kMitchellSupport;
            return true;
        case ZoomFilter::cubic_keys4:
            *func = cubic_keys4_filter, *fwidth = kCubicKeys4Support;
            return true;
        case ZoomFilter::sinc8:
            *func = sinc8_filter, *fwidth = kSinc8Support;
            return true;
    }
    return false;
}

}  // namespace

/*************************************************************************/
/*************************** Public interface ****************************/
/*************************************************************************/

ZoomInfo *zoom_init(int old_w, int old_h, int new_w, int new_h, int Bpp, int old_stride,
                    int new_stride, int alpha_mode, ZoomFilter filter) {
    if (old_h <= 0 || old_w <= 0 || new_h <= 0 || new_w <= 0 || old_stride <= 0 || Bpp <= 0 ||
        new_stride <= 0) {
        return nullptr;
    }
    /* Byte offsets live in 32-bit table entries: refuse geometries whose
     * offsets would not fit. */
    const int64_t new_row = static_cast<int64_t>(new_w) * Bpp;
    const int64_t v_stride = new_w != old_w ? new_row : old_stride;
    if (static_cast<int64_t>(old_w) * Bpp > INT32_MAX || new_row > INT32_MAX ||
        (static_cast<int64_t>(old_h) - 1) * v_stride + new_row > INT32_MAX) {
        return nullptr;
    }

    ZoomInfo *zi = static_cast<ZoomInfo *>(std::calloc(1, sizeof(ZoomInfo)));
    if (!zi) return nullptr;
    zi->old_w = old_w;
    zi->old_h = old_h;
    zi->new_w = new_w;
    zi->new_h = new_h;
    zi->Bpp = Bpp;
    zi->old_stride = old_stride;
    zi->new_stride = new_stride;
    zi->alpha_mode = (alpha_mode && Bpp == 4) ? 1 : 0;
    if (!select_filter(filter, &zi->filter, &zi->fwidth)) {
        std::free(zi);
        return nullptr;
    }

    zi->tmpimage = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(new_row) * old_h));
    if (!zi->tmpimage) {
        zoom_free(zi);
        return nullptr;
    }

    try {
        std::vector<ContribList> x_lists, y_lists;
        if (old_w != new_w) x_lists = gen_contrib(old_w, new_w, Bpp, zi->filter, zi->fwidth);
        if (old_h != new_h) {
            y_lists = gen_contrib(old_h, new_h, static_cast<int>(v_stride), zi->filter, zi->fwidth);
        }
        if (!x_lists.empty()) {
            const size_t size = static_cast<size_t>(Bpp) * packed_size(x_lists);
            zi->x_contrib = static_cast<int32_t *>(std::malloc(size * sizeof(int32_t)));
            if (!zi->x_contrib) throw std::bad_alloc();
            int32_t *out = zi->x_contrib;
            for (const ContribList &cl : x_lists) {
                for (int c = 0; c < Bpp; c++) out = pack_entry(out, cl, c);
            }
        }
        if (!y_lists.empty()) {
            const size_t size = packed_size(y_lists);
            zi->y_contrib = static_cast<int32_t *>(std::malloc(size * sizeof(int32_t)));
            if (!zi->y_contrib) throw std::bad_alloc();
            int32_t *out = zi->y_contrib;
            for (const ContribList &cl : y_lists) out = pack_entry(out, cl, 0);
        }
    } catch (const std::bad_alloc &) {
        zoom_free(zi);
        return nullptr;
    }
    return zi;
}

bool zoom_path_available(ZoomPath path) {
    switch (path) {
        case ZoomPath::plain:
            return true;
        case ZoomPath::avx2:
#ifdef OSTEVIN_HAVE_AVX2_ZOOM
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

void zoom_process_path(ZoomInfo *zi, const uint8_t *src, uint8_t *dest, ZoomPath path) {
#ifdef OSTEVIN_HAVE_AVX2_ZOOM
    /* The vector path covers alpha mode with at least one pass. */
    if (path == ZoomPath::avx2 && zi->alpha_mode && (zi->x_contrib || zi->y_contrib) &&
        zoom_path_available(path) && process_alpha_avx2(zi, src, dest)) {
        return;
    }
#else
    (void)path;
#endif
    zoom_process_plain(zi, src, dest);
}

void zoom_process(ZoomInfo *zi, const uint8_t *src, uint8_t *dest) {
    zoom_process_path(zi, src, dest,
                      zoom_path_available(ZoomPath::avx2) ? ZoomPath::avx2 : ZoomPath::plain);
}

void zoom_free(ZoomInfo *zi) {
    if (!zi) return;
    std::free(zi->x_contrib);
    std::free(zi->y_contrib);
    std::free(zi->tmpimage);
    std::free(zi);
}

}  // namespace ostevin

/*
 * Image resampler.  zoom_init() evaluates the kernel once per geometry and
 * stores, for every target sample, the byte offsets of its source samples
 * and their weights in 16.16 fixed point; zoom_process() runs a horizontal
 * pass into the record's intermediate image and a vertical pass into the
 * caller's buffer, both plain integer multiply-adds over those tables.
 */
#include "zoom.h"
#include "zoom-internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define OSTEVIN_HAVE_AVX2_ZOOM 1
#endif

/*************************************************************************/
/******************************** Kernels ********************************/
/*************************************************************************/

namespace {

constexpr double kPi = 3.141592653589793;

// Callers must handle zero themselves, since sin(0) / 0 is NaN; lanczos3_filter and sinc8_filter
// return 1.0, the limit, before they get here.
double sinc(double x) {
    x *= kPi;
    return std::sin(x) / x;
}

}  // namespace

// Each support is the distance from the centre, in source samples, beyond which its kernel is
// zero. gen_contrib derives the range of samples from it, so it has to match the last cutoff in
// the kernel: a smaller value would cut off the tails, a larger one would add entries of zero
// weight.
const double hermite_support = 1.0;
const double box_support = 0.5;
const double triangle_support = 1.0;
const double bell_support = 1.5;
const double B_spline_support = 2.0;
const double lanczos3_support = 3.0;
const double mitchell_support = 2.0;
const double cubic_keys4_support = 3.0;
const double sinc8_support = 8.0;

double hermite_filter(double t) {
    const double a = std::fabs(t);
    if (a < 1.0) return 2.0 * a * a * a - 3.0 * a * a + 1.0;
    return 0.0;
}

// The interval is open on one side so that a sample halfway between two neighbours is counted
// once. With a centre of 0.5, source 0 gives t = 0.5 and weight 1, source 1 gives t = -0.5 and
// weight 0.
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

// The weights at whole distances are 1/6, 2/3, 1/6, which add up to 1. The centre weight is below
// 1, so this kernel smooths even where a target sample falls exactly on a source sample.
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

// The three pieces meet at zero for a = 1, 2 and 3 and the value at 0 is 1, so a target sample
// that falls exactly on a source sample reproduces it when the image is not shrunk.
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

std::vector<clist> gen_contrib(int oldsize, int newsize, int stride, double (*filter)(double),
                               double fwidth) {
    const double scale = static_cast<double>(newsize) / static_cast<double>(oldsize);
    // When shrinking, the kernel is stretched by 1 / scale so that the source samples between two
    // targets still contribute; when enlarging it keeps its own width. For 8 to 4 samples with the
    // triangle kernel, fscale is 2 and the reach is 2: target 1 has its centre at 2 and takes
    // sources 0 to 4 with weights 0, 0.25, 0.5, 0.25, 0.
    const double fscale = scale < 1.0 ? 1.0 / scale : 1.0;
    const double new_fwidth = fwidth * fscale;

    std::vector<clist> lists(newsize);
    for (int i = 0; i < newsize; i++) {
        // Target 0 sits exactly on source 0; there is no half-sample shift.
        const double center = i / scale;
        const int left = static_cast<int>(std::ceil(center - new_fwidth));
        const int right = static_cast<int>(std::floor(center + new_fwidth));
        clist &cl = lists[i];
        cl.n = right - left + 1;
        cl.list.resize(cl.n);
        for (int j = left; j <= right; j++) {
            contrib &c = cl.list[j - left];
            c.weight = filter((center - j) / fscale) / fscale;
            // Positions outside the image repeat the edge sample. The entry stays in the list, so
            // one offset can occur several times and n does not shrink at the borders: target 0 of
            // the 8 to 4 example uses sources -2 to 2, the first three all at offset 0.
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

// Needs n of at least 1, as the loop ends only by raising weights inside the entry.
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
        // Even steps go up from m0, odd steps go down: n = 4 gives 2, 1, 3, 0. For odd n the last
        // step lands on index n, which the range check keeps from writing past the entry.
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
int32_t *pack_entry(int32_t *out, const clist &cl, int channel) {
    double weightsum = 0.0;
    for (const contrib &c : cl.list) weightsum += c.weight;
    /* A list whose weights cancel out cannot be normalised: its samples are
     * then weighted equally. */
    const bool flat = weightsum == 0.0 || !std::isfinite(weightsum);
    out[0] = cl.n;
    for (int k = 0; k < cl.n; k++) {
        const double w = flat ? 1.0 : cl.list[k].weight;
        const double ws = flat ? cl.n : weightsum;
        out[1 + 2 * k] = cl.list[k].pixel + channel;
        // Rounds to nearest, for negative weights too, so each weight is off by at most half a
        // unit. Three equal weights become 21845 each, adding up to 65535, and the correction then
        // raises the last one to 21846.
        out[2 + 2 * k] = static_cast<int32_t>(std::floor(w / ws * 65536.0 + 0.5));
    }
    correct_contrib_rounding(out);
    return out + 1 + 2 * cl.n;
}

// Counts int32_t elements, not bytes. It must stay in step with the 1 + 2 * n elements that
// pack_entry writes, because the tables are allocated from this count and filled without further
// checks.
size_t packed_size(const std::vector<clist> &lists) {
    size_t total = 0;
    for (const clist &cl : lists) total += 2 * static_cast<size_t>(cl.n) + 1;
    return total;
}

bool select_filter(ZoomFilter filter, double (**func)(double), double *fwidth) {
    switch (filter) {
        case ZOOM_HERMITE:
            *func = hermite_filter, *fwidth = hermite_support;
            return true;
        case ZOOM_BOX:
            *func = box_filter, *fwidth = box_support;
            return true;
        case ZOOM_TRIANGLE:
            *func = triangle_filter, *fwidth = triangle_support;
            return true;
        case ZOOM_BELL:
            *func = bell_filter, *fwidth = bell_support;
            return true;
        case ZOOM_B_SPLINE:
            *func = B_spline_filter, *fwidth = B_spline_support;
            return true;
        case ZOOM_LANCZOS3:
            *func = lanczos3_filter, *fwidth = lanczos3_support;
            return true;
        case ZOOM_MITCHELL:
            *func = mitchell_filter, *fwidth = mitchell_support;
            return true;
        case ZOOM_CUBIC_KEYS4:
            *func = cubic_keys4_filter, *fwidth = cubic_keys4_support;
            return true;
        case ZOOM_SINC8:
            *func = sinc8_filter, *fwidth = sinc8_support;
            return true;
    }
    // Reached for a value outside the enumeration; the outputs are then left unset and zoom_init
    // refuses the filter.
    return false;
}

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

#ifdef OSTEVIN_HAVE_AVX2_ZOOM

/* The vector passes of alpha mode compute eight pixels at once, one per
 * 32-bit lane, each lane exactly as the sampling rule.  The colour weight
 * (A x w) / 255 is found without a division: with w = 255 qw + rw (qw and rw
 * the truncated quotient and remainder, so both have the sign of w),
 *
 *   (A x w) / 255 = A x qw + sign(w) x ((A x |rw|) / 255),
 *
 * and A x |rw| < 65536, whose division by 255 is (t x 0x8081) >> 23.  The
 * final divisions run in double precision, which truncates every quotient
 * of two 32-bit integers exactly. */
struct VecContrib {
    int32_t offset; /* byte offset of the sample from the base */
    int32_t w;      /* the weight */
    int32_t qw;     /* w / 255 (low 16 bits; the high ones 0) */
    int32_t arw;    /* |w % 255| */
};

struct VecEntry {
    int32_t first; /* its first VecContrib */
    int32_t n;
    int32_t wsum; /* sum of the weights: the alpha channel's total */
};

/* One packed table rearranged for the vector passes. */
class VecTable {
  public:
    VecTable() = default;
    VecTable(const VecTable &) = delete;
    VecTable &operator=(const VecTable &) = delete;
    ~VecTable() {
        std::free(entries);
        std::free(contribs);
    }

    /* count entries of the packed table, using every step-th one (the
     * channel-0 entries of the horizontal table: step 4), their offsets
     * multiplied by offset_scale.  False when memory runs out or a weight is
     * so large that sums could leave 32 bits (the caller then takes the
     * plain path). */
    bool build(const int32_t *table, int count, int step, int offset_scale) {
        if (count <= 0) return false;
        size_t total = 0;
        const int32_t *e = table;
        for (int i = 0; i < count; i++) {
            int64_t magnitude = 0;
            for (int k = 0; k < e[0]; k++) magnitude += std::abs(int64_t(e[2 + 2 * k]));
            if (magnitude > (int64_t(1) << 22)) return false;
            total += static_cast<size_t>(e[0]);
            e += step * (1 + 2 * e[0]);
        }
        entries =
            static_cast<VecEntry *>(std::malloc(sizeof(VecEntry) * static_cast<size_t>(count)));
        contribs = static_cast<VecContrib *>(std::malloc(sizeof(VecContrib) * (total ? total : 1)));
        if (!entries || !contribs) return false;
        e = table;
        int32_t pos = 0;
        for (int i = 0; i < count; i++) {
            const int n = e[0];
            int32_t wsum = 0;
            entries[i].first = pos;
            entries[i].n = n;
            for (int k = 0; k < n; k++) {
                const int32_t w = e[2 + 2 * k];
                const int32_t rw = w % 255;
                contribs[pos++] = VecContrib{e[1 + 2 * k] * offset_scale, w, (w / 255) & 0xFFFF,
                                             rw < 0 ? -rw : rw};
                wsum += w;
            }
            entries[i].wsum = wsum;
            e += step * (1 + 2 * n);
        }
        return true;
    }

    VecEntry *entries = nullptr;
    VecContrib *contribs = nullptr;
};

/* Eight quotients (num / den, truncated), den given as two halves. */
__attribute__((target("avx2"))) inline __m256i div8(__m256i num, __m256d den_lo, __m256d den_hi) {
    const __m256d lo = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(num)), den_lo);
    const __m256d hi = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(num, 1)), den_hi);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm256_cvttpd_epi32(lo)),
                                   _mm256_cvttpd_epi32(hi), 1);
}

__attribute__((target("avx2"))) inline __m256i clamp8(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

/* Eight target pixels of one entry in alpha mode; sample k of lane l is the
 * pixel at base + c[k].offset + 4 l. */
__attribute__((target("avx2"))) __m256i sample8(const uint8_t *base, const VecContrib *c, int n,
                                                int32_t wsum) {
    const __m256i byte_mask = _mm256_set1_epi32(0xFF);
    const __m256i pick1 =
        _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1, -1,
                         5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    const __m256i pick2 =
        _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1,
                         -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    const __m256i div255 = _mm256_set1_epi32(0x8081);
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero, s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (int k = 0; k < n; k++) {
        const __m256i px =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + c[k].offset));
        const __m256i a = _mm256_srli_epi32(px, 24);
        const __m256i w = _mm256_set1_epi32(c[k].w);
        const __m256i rest = _mm256_srli_epi32(
            _mm256_mulhi_epu16(_mm256_mullo_epi16(a, _mm256_set1_epi32(c[k].arw)), div255), 7);
        const __m256i ac = _mm256_add_epi32(_mm256_madd_epi16(a, _mm256_set1_epi32(c[k].qw)),
                                            _mm256_sign_epi32(rest, w));
        total = _mm256_add_epi32(total, ac);
        s0 = _mm256_add_epi32(s0, _mm256_mullo_epi32(ac, _mm256_and_si256(px, byte_mask)));
        s1 = _mm256_add_epi32(s1, _mm256_mullo_epi32(ac, _mm256_shuffle_epi8(px, pick1)));
        s2 = _mm256_add_epi32(s2, _mm256_mullo_epi32(ac, _mm256_shuffle_epi8(px, pick2)));
        s3 = _mm256_add_epi32(s3, _mm256_mullo_epi32(w, a));
    }

    /* Lanes whose total is 0 take the plain result of the colour channels. */
    const __m256i none = _mm256_cmpeq_epi32(total, zero);
    __m256i p0 = zero, p1 = zero, p2 = zero;
    if (!_mm256_testz_si256(none, none)) {
        for (int k = 0; k < n; k++) {
            const __m256i px =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + c[k].offset));
            const __m256i w = _mm256_set1_epi32(c[k].w);
            p0 = _mm256_add_epi32(p0, _mm256_mullo_epi32(w, _mm256_and_si256(px, byte_mask)));
            p1 = _mm256_add_epi32(p1, _mm256_mullo_epi32(w, _mm256_shuffle_epi8(px, pick1)));
            p2 = _mm256_add_epi32(p2, _mm256_mullo_epi32(w, _mm256_shuffle_epi8(px, pick2)));
        }
        const __m256i round = _mm256_set1_epi32(32768);
        p0 = _mm256_srai_epi32(_mm256_add_epi32(p0, round), 16);
        p1 = _mm256_srai_epi32(_mm256_add_epi32(p1, round), 16);
        p2 = _mm256_srai_epi32(_mm256_add_epi32(p2, round), 16);
    }
    const __m256i den = _mm256_blendv_epi8(total, _mm256_set1_epi32(1), none);
    const __m256d den_lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(den));
    const __m256d den_hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(den, 1));
    /* total / 2, truncated toward zero. */
    const __m256i half =
        _mm256_srai_epi32(_mm256_add_epi32(total, _mm256_srli_epi32(total, 31)), 1);
    const __m256i r0 =
        _mm256_blendv_epi8(div8(_mm256_add_epi32(s0, half), den_lo, den_hi), p0, none);
    const __m256i r1 =
        _mm256_blendv_epi8(div8(_mm256_add_epi32(s1, half), den_lo, den_hi), p1, none);
    const __m256i r2 =
        _mm256_blendv_epi8(div8(_mm256_add_epi32(s2, half), den_lo, den_hi), p2, none);
    const __m256d wden = _mm256_set1_pd(wsum);
    const __m256i r3 = div8(_mm256_add_epi32(s3, _mm256_set1_epi32(wsum / 2)), wden, wden);
    return _mm256_or_si256(
        _mm256_or_si256(clamp8(r0), _mm256_slli_epi32(clamp8(r1), 8)),
        _mm256_or_si256(_mm256_slli_epi32(clamp8(r2), 16), _mm256_slli_epi32(clamp8(r3), 24)));
}

/* Transposes eight rows of eight 32-bit values. */
__attribute__((target("avx2"))) inline void transpose8(__m256i r[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

/* The horizontal pass in alpha mode, eight source rows at a time: the rows
 * are transposed into columns (one 32-byte group of eight pixels per source
 * x), each target x is computed for the eight rows at once, and the results
 * are transposed back.  Rows left over at the bottom take the plain path.
 * xt was built with step 4 and offset scale 8 (a pixel offset of 4 x becomes
 * the column's offset 32 x). */
__attribute__((target("avx2"))) void horizontal_avx2(const ZoomInfo *zi, const uint8_t *src,
                                                     const VecTable &xt, uint32_t *columns,
                                                     uint32_t *results) {
    const int old_w = zi->old_w, new_w = zi->new_w;
    const size_t row_bytes = static_cast<size_t>(new_w) * 4;
    int y0 = 0;
    for (; y0 + 8 <= zi->old_h; y0 += 8) {
        const uint8_t *rows[8];
        for (int r = 0; r < 8; r++) rows[r] = src + static_cast<size_t>(y0 + r) * zi->old_stride;
        int x = 0;
        for (; x + 8 <= old_w; x += 8) {
            __m256i v[8];
            for (int r = 0; r < 8; r++) {
                v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[r] + 4 * x));
            }
            transpose8(v);
            for (int j = 0; j < 8; j++) {
                _mm256_store_si256(reinterpret_cast<__m256i *>(columns + 8 * (x + j)), v[j]);
            }
        }
        for (; x < old_w; x++) {
            for (int r = 0; r < 8; r++) std::memcpy(columns + 8 * x + r, rows[r] + 4 * x, 4);
        }

        const uint8_t *base = reinterpret_cast<const uint8_t *>(columns);
        for (int tx = 0; tx < new_w; tx++) {
            const VecEntry &e = xt.entries[tx];
            _mm256_store_si256(reinterpret_cast<__m256i *>(results + 8 * tx),
                               sample8(base, xt.contribs + e.first, e.n, e.wsum));
        }

        uint8_t *out = zi->tmpimage + static_cast<size_t>(y0) * row_bytes;
        for (int tx = 0; tx < new_w; tx += 8) {
            __m256i v[8];
            for (int j = 0; j < 8; j++) {
                v[j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(results + 8 * (tx + j)));
            }
            transpose8(v);
            if (tx + 8 <= new_w) {
                for (int r = 0; r < 8; r++) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + r * row_bytes +
                                                                    4 * static_cast<size_t>(tx)),
                                        v[r]);
                }
            } else {
                alignas(32) uint32_t part[8];
                for (int r = 0; r < 8; r++) {
                    _mm256_store_si256(reinterpret_cast<__m256i *>(part), v[r]);
                    std::memcpy(out + r * row_bytes + 4 * static_cast<size_t>(tx), part,
                                4 * static_cast<size_t>(new_w - tx));
                }
            }
        }
    }
    for (int y = y0; y < zi->old_h; y++) {
        horizontal_row_alpha(zi, src + static_cast<size_t>(y) * zi->old_stride,
                             zi->tmpimage + static_cast<size_t>(y) * row_bytes);
    }
}

/* The vertical pass in alpha mode, eight pixels of a target row at a time;
 * the pixels left over at the end of a row take the plain path. */
__attribute__((target("avx2"))) void vertical_avx2(const ZoomInfo *zi, const uint8_t *in,
                                                   const VecTable &yt, uint8_t *dest) {
    const int new_w = zi->new_w;
    const int32_t *e = zi->y_contrib;
    for (int y = 0; y < zi->new_h; y++) {
        const int n = e[0];
        const VecEntry &ve = yt.entries[y];
        uint8_t *out = dest + static_cast<size_t>(y) * zi->new_stride;
        int x = 0;
        for (; x + 8 <= new_w; x += 8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * x),
                                sample8(in + 4 * x, yt.contribs + ve.first, ve.n, ve.wsum));
        }
        vertical_pixels_alpha(in, e + 1, n, x, new_w, out);
        e += 1 + 2 * n;
    }
}

/* Aligned scratch memory, released on every path. */
struct AlignedBuffer {
    explicit AlignedBuffer(size_t values)
        : data(static_cast<uint32_t *>(std::aligned_alloc(32, (values ? values : 8) * 4))) {}
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    ~AlignedBuffer() { std::free(data); }
    uint32_t *data;
};

/* Both passes of alpha mode with the vector code; false (nothing done) when
 * the tables cannot be prepared. */
bool process_alpha_avx2(ZoomInfo *zi, const uint8_t *src, uint8_t *dest) {
    VecTable xt, yt;
    if (zi->x_contrib && !xt.build(zi->x_contrib, zi->new_w, 4, 8)) return false;
    if (zi->y_contrib && !yt.build(zi->y_contrib, zi->new_h, 1, 1)) return false;
    const uint8_t *in = src;
    if (zi->x_contrib) {
        AlignedBuffer columns(static_cast<size_t>(zi->old_w) * 8);
        AlignedBuffer results(static_cast<size_t>((zi->new_w + 7) / 8 * 8) * 8);
        if (!columns.data || !results.data) return false;
        horizontal_avx2(zi, src, xt, columns.data, results.data);
        in = zi->tmpimage;
    }
    if (zi->y_contrib) {
        vertical_avx2(zi, in, yt, dest);
    } else {
        const size_t row_bytes = static_cast<size_t>(zi->new_w) * 4;
        for (int y = 0; y < zi->new_h; y++) {
            std::memcpy(dest + static_cast<size_t>(y) * zi->new_stride, in + y * row_bytes,
                        row_bytes);
        }
    }
    return true;
}

#endif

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
    // The row distance the vertical pass will read with: the unpadded rows of the intermediate
    // image when the width changes, otherwise the caller's source rows directly.
    const int64_t v_stride = new_w != old_w ? new_row : old_stride;
    // The order of the tests matters: new_row is known to fit in 32 bits before the last product
    // is formed, so that product cannot overflow 64 bits.
    if (static_cast<int64_t>(old_w) * Bpp > INT32_MAX || new_row > INT32_MAX ||
        (static_cast<int64_t>(old_h) - 1) * v_stride + new_row > INT32_MAX) {
        return nullptr;
    }

    // Zeroed memory lets zoom_free release a half-built record, and a table pointer left null
    // tells the passes to skip that axis.
    ZoomInfo *zi = static_cast<ZoomInfo *>(std::calloc(1, sizeof(ZoomInfo)));
    if (!zi) return nullptr;
    zi->old_w = old_w;
    zi->old_h = old_h;
    zi->new_w = new_w;
    zi->new_h = new_h;
    zi->Bpp = Bpp;
    zi->old_stride = old_stride;
    zi->new_stride = new_stride;
    // Alpha mode is dropped silently for other pixel sizes, since its passes read the alpha from
    // byte 3 of each pixel.
    zi->alpha_mode = (alpha_mode && Bpp == 4) ? 1 : 0;
    if (!select_filter(filter, &zi->filter, &zi->fwidth)) {
        std::free(zi);
        return nullptr;
    }

    // Holds old_h rows of new_row bytes without padding. Processing writes to it when the width
    // changes, so one record must not serve two such calls at the same time.
    zi->tmpimage = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(new_row) * old_h));
    if (!zi->tmpimage) {
        zoom_free(zi);
        return nullptr;
    }

    // A failed malloc is raised as std::bad_alloc too, so that it shares one cleanup path with the
    // vectors.
    try {
        std::vector<clist> x_lists, y_lists;
        if (old_w != new_w) x_lists = gen_contrib(old_w, new_w, Bpp, zi->filter, zi->fwidth);
        if (old_h != new_h) {
            y_lists = gen_contrib(old_h, new_h, static_cast<int>(v_stride), zi->filter, zi->fwidth);
        }
        if (!x_lists.empty()) {
            const size_t size = static_cast<size_t>(Bpp) * packed_size(x_lists);
            zi->x_contrib = static_cast<int32_t *>(std::malloc(size * sizeof(int32_t)));
            if (!zi->x_contrib) throw std::bad_alloc();
            int32_t *out = zi->x_contrib;
            for (const clist &cl : x_lists) {
                // One entry per channel, in the order of the target bytes, so the plain pass can
                // walk the table once per row. Alpha mode reads the entry of channel 0 and steps
                // over the other three.
                for (int c = 0; c < Bpp; c++) out = pack_entry(out, cl, c);
            }
        }
        if (!y_lists.empty()) {
            const size_t size = packed_size(y_lists);
            zi->y_contrib = static_cast<int32_t *>(std::malloc(size * sizeof(int32_t)));
            if (!zi->y_contrib) throw std::bad_alloc();
            int32_t *out = zi->y_contrib;
            // One entry per target row is enough, because the vertical pass adds the byte position
            // within the row to each offset.
            for (const clist &cl : y_lists) out = pack_entry(out, cl, 0);
        }
    } catch (const std::bad_alloc &) {
        zoom_free(zi);
        return nullptr;
    }
    return zi;
}

bool zoom_path_available(ZoomPath path) {
    switch (path) {
        case ZoomPath::PLAIN:
            return true;
        case ZoomPath::AVX2:
#ifdef OSTEVIN_HAVE_AVX2_ZOOM
            // Asked at run time, as a build for this architecture may run on a processor without
            // AVX2.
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
    if (path == ZoomPath::AVX2 && zi->alpha_mode && (zi->x_contrib || zi->y_contrib) &&
        zoom_path_available(path) && process_alpha_avx2(zi, src, dest)) {
        return;
    }
#else
    (void)path;
#endif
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

void zoom_process(ZoomInfo *zi, const uint8_t *src, uint8_t *dest) {
    zoom_process_path(zi, src, dest,
                      zoom_path_available(ZoomPath::AVX2) ? ZoomPath::AVX2 : ZoomPath::PLAIN);
}

// Accepts null and records that zoom_init could not complete. The memory comes from malloc and
// calloc, so it has to go back through free rather than delete.
void zoom_free(ZoomInfo *zi) {
    if (!zi) return;
    std::free(zi->x_contrib);
    std::free(zi->y_contrib);
    std::free(zi->tmpimage);
    std::free(zi);
}

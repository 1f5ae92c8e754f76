/*
 * The image resampler's vector passes for alpha mode, on processors with
 * AVX2 (chosen at run time; the build stays plain x86-64).  They give the
 * same bytes as the plain passes of zoom-plain.cpp, which also take the rows
 * and pixels left over at the edges.
 */
#include "zoom-internal.h"

#include <cstdlib>
#include <cstring>

#ifdef OSTEVIN_HAVE_AVX2_ZOOM

#include <immintrin.h>

namespace ostevin {

namespace {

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

}  // namespace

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

}  // namespace ostevin

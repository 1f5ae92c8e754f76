/*
 * The palette quantizer's mapping: every pixel to its nearest palette entry,
 * by the plain search or, where the processor has AVX2, the vector search
 * (both find the same entry).
 */
#include "quantize-common.h"

#include <cstddef>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>

namespace ostevin {
#endif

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
        case NearestSearch::plain:
            return true;
        case NearestSearch::avx2:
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
    if (search == NearestSearch::avx2 && nearest_search_available(search)) {
        Avx2Search fast(palette);
        map_rows(fast, src, src_stride, dest, dest_stride, width, height);
        return;
    }
#endif
    PlainSearch plain(palette);
    map_rows(plain, src, src_stride, dest, dest_stride, width, height);
}

}  // namespace ostevin

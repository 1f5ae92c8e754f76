#include "zoom.h"
#include "zoom-internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

using namespace ostevin;

namespace {

// Lets unique_ptr release records through zoom_free. unique_ptr skips its deleter for a null
// pointer, so a refused zoom_init does not lead to a zoom_free call.
struct ZoomDeleter {
    void operator()(ZoomInfo *zi) const { zoom_free(zi); }
};
using ZoomPtr = std::unique_ptr<ZoomInfo, ZoomDeleter>;

// Takes ownership of the new record. The result is empty when zoom_init refuses its arguments,
// which is why tests check it before they read the tables.
ZoomPtr make_zoom(int old_w, int old_h, int new_w, int new_h, int Bpp, int old_stride,
                  int new_stride, int alpha_mode, ZoomFilter filter) {
    return ZoomPtr(
        zoom_init(old_w, old_h, new_w, new_h, Bpp, old_stride, new_stride, alpha_mode, filter));
}

/* One packed entry of a contribution table. */
struct Entry {
    // Number of offset and weight pairs that follow in the packed table.
    int n;
    std::vector<int32_t> offsets, weights;
    // Weights are fixed point with 65536 standing for 1.0, so a normalised entry sums to 65536 or
    // slightly more.
    int64_t sum() const {
        int64_t s = 0;
        for (int32_t w : weights) s += w;
        return s;
    }
};

// Unpacks count consecutive entries, each stored as n followed by n offset and weight pairs.
// Entries differ in length and there is no end marker, so the table has to be walked from the
// start and the caller must give the right count: new_w * Bpp for the horizontal table, new_h for
// the vertical one.
std::vector<Entry> entries(const int32_t *table, int count) {
    std::vector<Entry> out;
    for (int i = 0; i < count; i++) {
        Entry e;
        e.n = *table++;
        for (int k = 0; k < e.n; k++) {
            e.offsets.push_back(*table++);
            e.weights.push_back(*table++);
        }
        out.push_back(e);
    }
    return out;
}

// Kernels with negative lobes, such as Lanczos, can push a weighted sum below 0 or above 255, so
// the result is limited before it is narrowed to a byte.
uint8_t clamp(int64_t v) {
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v);
}

/* The sampling rule for one byte, as described, byte position by byte
 * position: p[k] is the byte position of sample k from the start of in. */
uint8_t sample(const uint8_t *in, const std::vector<int> &p, const std::vector<int32_t> &w, int b,
               bool alpha_mode) {
    // The plain result is worked out even in alpha mode because it is the fallback when the alpha
    // total is 0. Adding 32768 before the shift rounds to nearest: bytes 21 and 30 at weight 32768
    // each give 1671168, then 1703936 >> 16 = 26.
    int32_t plain = 0;
    for (size_t k = 0; k < p.size(); k++) plain += in[p[k]] * w[k];
    const uint8_t plain_result = clamp((plain + 32768) >> 16);
    if (!alpha_mode) return plain_result;
    int32_t total = 0, s = 0;
    for (size_t k = 0; k < p.size(); k++) {
        // With four-byte pixels, p[k] | 3 is the alpha byte of the pixel that holds p[k]. This
        // needs pixels to start at multiples of 4 from in, so source strides must be multiples of
        // 4 in alpha mode. The alpha channel itself uses 255, which leaves its weights unscaled.
        const int32_t a = b % 4 == 3 ? 255 : in[p[k] | 3];
        // Multiply first, then divide with truncation toward zero: alpha 1 with weight 200
        // contributes nothing. The tests demand exact equality, so the order and the truncation
        // are part of the rule.
        const int32_t ac = (a * w[k]) / 255;
        total += ac;
        s += ac * in[p[k]];
    }
    // Transparent samples can leave nothing to divide by, and negative weights can also cancel to
    // 0; the plain result is used then.
    if (total == 0) return plain_result;
    // Dividing by the total undoes the alpha scaling. An opaque 255 and a transparent 0, both at
    // weight 32768, give total 32768 and s = 255 * 32768, so the result is 255 and not 128.
    return clamp((s + total / 2) / total);
}

/* zoom_process rebuilt from the record's tables with the rule above. */
std::vector<uint8_t> reference_process(const ZoomInfo &zi, const std::vector<uint8_t> &src,
                                       size_t dest_size, uint8_t fill) {
    const int row = zi.new_w * zi.Bpp;
    std::vector<uint8_t> tmp;
    const uint8_t *in = src.data();
    int in_stride = zi.old_stride;
    // The horizontal pass must come first and cover every source row. Each pass rounds to whole
    // bytes, so swapping the passes could change the result.
    if (zi.x_contrib) {
        tmp.assign(static_cast<size_t>(row) * zi.old_h, 0);
        // One entry per target byte, not per pixel, so the offsets already include the channel.
        const std::vector<Entry> xs = entries(zi.x_contrib, row);
        for (int y = 0; y < zi.old_h; y++) {
            for (int b = 0; b < row; b++) {
                std::vector<int> p(xs[b].offsets.begin(), xs[b].offsets.end());
                tmp[y * row + b] =
                    sample(in + y * zi.old_stride, p, xs[b].weights, b, zi.alpha_mode);
            }
        }
        in = tmp.data();
        // Intermediate rows are packed without padding. This stride matters just for the plain row
        // copy below, since vertical offsets already include the row distance.
        in_stride = row;
    }
    std::vector<uint8_t> dest(dest_size, fill);
    if (zi.y_contrib) {
        const std::vector<Entry> ys = entries(zi.y_contrib, zi.new_h);
        for (int y = 0; y < zi.new_h; y++) {
            for (int b = 0; b < row; b++) {
                std::vector<int> p;
                // A vertical entry holds byte offsets of row starts and serves the whole row;
                // adding b selects the column and channel.
                for (int32_t o : ys[y].offsets) p.push_back(o + b);
                dest[y * zi.new_stride + b] = sample(in, p, ys[y].weights, b, zi.alpha_mode);
            }
        }
    } else {
        for (int y = 0; y < zi.new_h; y++) {
            for (int b = 0; b < row; b++) dest[y * zi.new_stride + b] = in[y * in_stride + b];
        }
    }
    return dest;
}

// Runs zoom_process into a buffer that ends with the last pixel of the last row, so no padding
// follows that row. The gaps between earlier rows keep the fill value unless something writes
// there.
std::vector<uint8_t> run(const ZoomInfo &zi, const std::vector<uint8_t> &src, uint8_t fill = 0xEE) {
    std::vector<uint8_t> dest(
        static_cast<size_t>(zi.new_stride) * (zi.new_h - 1) + zi.new_w * zi.Bpp, fill);
    zoom_process(const_cast<ZoomInfo *>(&zi), src.data(), dest.data());
    return dest;
}

const ZoomFilter kAllFilters[] = {
    ZoomFilter::hermite,  ZoomFilter::box,         ZoomFilter::triangle,
    ZoomFilter::bell,     ZoomFilter::b_spline,    ZoomFilter::lanczos3,
    ZoomFilter::mitchell, ZoomFilter::cubic_keys4, ZoomFilter::sinc8};

}  // namespace

TEST(Zoom, KernelsAndSupports) {
    struct {
        double (*f)(double);
        double t, expected;
    } cases[] = {
        {hermite_filter, 0.0, 1.0},
        {hermite_filter, -0.5, 0.5},
        {hermite_filter, 1.0, 0.0},
        {box_filter, 0.5, 1.0},
        {box_filter, -0.5, 0.0},
        {box_filter, 0.0, 1.0},
        {triangle_filter, -0.25, 0.75},
        {triangle_filter, 1.0, 0.0},
        {bell_filter, 0.0, 0.75},
        {bell_filter, 0.5, 0.5},
        {bell_filter, -1.0, 0.125},
        {bell_filter, 1.5, 0.0},
        {B_spline_filter, 0.0, 2.0 / 3.0},
        {B_spline_filter, 1.0, 1.0 / 6.0},
        {B_spline_filter, 2.0, 0.0},
        {lanczos3_filter, 0.0, 1.0},
        {lanczos3_filter, 1.5, -0.1350949},
        {lanczos3_filter, 3.0, 0.0},
        {mitchell_filter, 0.0, 16.0 / 18.0},
        {mitchell_filter, 1.0, 1.0 / 18.0},
        {mitchell_filter, 2.0, 0.0},
        {cubic_keys4_filter, 0.0, 1.0},
        {cubic_keys4_filter, 1.0, 0.0},
        {cubic_keys4_filter, -1.5, -0.09375},
        {cubic_keys4_filter, 2.5, 0.125 / 12},
        {cubic_keys4_filter, 3.0, 0.0},
        {sinc8_filter, 0.0, 1.0},
        {sinc8_filter, 0.5, 0.6325370},
        {sinc8_filter, 8.0, 0.0},
    };
    // A tolerance is needed because some expected values are decimals cut to seven places.
    for (const auto &c : cases) EXPECT_NEAR(c.f(c.t), c.expected, 1e-6) << c.t;

    // The records shrink by half, yet fwidth is expected to equal the kernel's own support, so it
    // is not scaled by the zoom ratio.
    const double supports[] = {1.0, 0.5, 1.0, 1.5, 2.0, 3.0, 2.0, 3.0, 8.0};
    for (int i = 0; i < 9; i++) {
        ZoomPtr zi = make_zoom(4, 4, 2, 2, 4, 16, 8, 1, kAllFilters[i]);
        ASSERT_TRUE(zi);
        EXPECT_EQ(zi->fwidth, supports[i]) << i;
    }
}

TEST(Zoom, InitRefusesBadArguments) {
    struct {
        int old_w, old_h, new_w, new_h, Bpp, old_stride, new_stride;
        ZoomFilter filter;
    } cases[] = {
        {0, 4, 2, 2, 4, 16, 8, ZoomFilter::box},
        {4, 0, 2, 2, 4, 16, 8, ZoomFilter::box},
        {4, 4, -2, 2, 4, 16, 8, ZoomFilter::box},
        {4, 4, 2, 0, 4, 16, 8, ZoomFilter::box},
        {4, 4, 2, 2, 0, 16, 8, ZoomFilter::box},
        {4, 4, 2, 2, 4, 0, 8, ZoomFilter::box},
        {4, 4, 2, 2, 4, 16, -8, ZoomFilter::box},
        {4, 4, 2, 2, 4, 16, 8, static_cast<ZoomFilter>(0)},
        {4, 4, 2, 2, 4, 16, 8, static_cast<ZoomFilter>(10)},
        /* Offsets beyond 32 bits. */
        {70000, 70000, 70000, 1, 4, 280000, 280000, ZoomFilter::box},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zoom_init(c.old_w, c.old_h, c.new_w, c.new_h, c.Bpp, c.old_stride, c.new_stride,
                            0, c.filter),
                  nullptr);
    }
    /* Alpha mode only with 4 bytes per pixel. */
    EXPECT_EQ(make_zoom(4, 4, 2, 2, 4, 16, 8, 7, ZoomFilter::box)->alpha_mode, 1);
    EXPECT_EQ(make_zoom(4, 4, 2, 2, 3, 12, 6, 1, ZoomFilter::box)->alpha_mode, 0);
    EXPECT_EQ(make_zoom(4, 4, 2, 2, 4, 16, 8, 0, ZoomFilter::box)->alpha_mode, 0);
}

TEST(Zoom, BoxHalvingAveragesPairs) {
    ZoomPtr zi = make_zoom(8, 1, 4, 1, 1, 8, 4, 0, ZoomFilter::box);
    ASSERT_TRUE(zi);
    EXPECT_EQ(zi->y_contrib, nullptr);
    const std::vector<Entry> xs = entries(zi->x_contrib, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(xs[i].n, 3);
        EXPECT_EQ(xs[i].offsets, (std::vector<int32_t>{std::max(2 * i - 1, 0), 2 * i, 2 * i + 1}));
        EXPECT_EQ(xs[i].weights, (std::vector<int32_t>{32768, 32768, 0}));
    }
    const std::vector<uint8_t> src = {10, 21, 30, 41, 50, 60, 70, 200};
    EXPECT_EQ(run(*zi, src), (std::vector<uint8_t>{10, 26, 46, 65}));
}

TEST(Zoom, TriangleDoublingInterpolates) {
    ZoomPtr zi = make_zoom(1, 4, 1, 8, 1, 3, 2, 0, ZoomFilter::triangle);
    ASSERT_TRUE(zi);
    EXPECT_EQ(zi->x_contrib, nullptr);
    const std::vector<Entry> ys = entries(zi->y_contrib, 8);
    EXPECT_EQ(ys[2].weights, (std::vector<int32_t>{0, 65536, 0}));
    EXPECT_EQ(ys[2].offsets, (std::vector<int32_t>{0, 3, 6}));  // rows of the source itself
    /* Source rows 3 bytes apart, target rows 2 apart: the pad bytes stay. */
    const std::vector<uint8_t> src = {0, 9, 9, 100, 9, 9, 201, 9, 9, 50};
    EXPECT_EQ(run(*zi, src), (std::vector<uint8_t>{0, 0xEE, 50, 0xEE, 100, 0xEE, 151, 0xEE, 201,
                                                   0xEE, 126, 0xEE, 50, 0xEE, 50}));
}

TEST(Zoom, KeysShrinkContributions) {
    ZoomPtr zi = make_zoom(630, 1, 144, 1, 4, 2520, 576, 1, ZoomFilter::cubic_keys4);
    ASSERT_TRUE(zi);
    const std::vector<Entry> xs = entries(zi->x_contrib, 144 * 4);
    EXPECT_EQ(xs[0].n, 27);
    for (int k = 0; k < 27; k++) EXPECT_EQ(xs[0].offsets[k], std::max(k - 13, 0) * 4) << k;
    for (int i = 0; i < 144; i++) {
        const Entry &e = xs[4 * i];
        EXPECT_TRUE(e.n == 26 || e.n == 27) << i;
        EXPECT_GE(e.sum(), 65536) << i;
        EXPECT_LE(e.sum(), 65536 + e.n / 2) << i;
        for (int c = 1; c < 4; c++) {
            const Entry &ec = xs[4 * i + c];
            EXPECT_EQ(ec.weights, e.weights) << i;
            for (int k = 0; k < e.n; k++) EXPECT_EQ(ec.offsets[k], e.offsets[k] + c);
        }
    }
}

// A sum short of 65536 is made up in steps of one, beginning at m0 and going down. For 32767 and
// 32768 one unit is missing, so index 1 alone rises to 32769.
TEST(Zoom, RoundingCorrectionFromTheMiddle) {
    struct {
        std::vector<int32_t> weights, expected;
    } cases[] = {
        /* 65534: indices m0 = 2 and m0 - 1 = 1 gain one each. */
        {{16383, 16383, 16384, 16384}, {16383, 16384, 16385, 16384}},
        /* n = 5, m0 = 3: indices 3 and 2. */
        {{13107, 13107, 13107, 13107, 13106}, {13107, 13107, 13108, 13108, 13106}},
        {{32767, 32768}, {32767, 32769}},
        /* Above 65536: unchanged. */
        {{16384, 16385, 16384, 16384}, {16384, 16385, 16384, 16384}},
        {{65536}, {65536}},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> entry = {static_cast<int32_t>(c.weights.size())};
        // Builds a table entry by hand; 123 is a filler offset that must survive the correction,
        // which edits the weights in place.
        for (int32_t w : c.weights) entry.insert(entry.end(), {123, w});
        correct_contrib_rounding(entry.data());
        for (size_t k = 0; k < c.weights.size(); k++) {
            EXPECT_EQ(entry[1 + 2 * k], 123);
            EXPECT_EQ(entry[2 + 2 * k], c.expected[k]) << k;
        }
    }
}

TEST(Zoom, AlphaModeWeightsColourByAlpha) {
    /* Four pixels to two, horizontally and vertically: target 1 averages
     * pixels 1 and 2. */
    const std::vector<uint8_t> mixed = {1, 2, 3, 255, 255, 0, 0, 255, 0, 255, 0, 0, 7, 7, 7, 7};
    const std::vector<uint8_t> clear = {1, 2, 3, 0, 100, 50, 0, 0, 201, 0, 0, 0, 7, 7, 7, 7};
    struct {
        const std::vector<uint8_t> &src;
        int alpha_mode, Bpp;
        std::vector<uint8_t> pixel1;
    } cases[] = {
        {mixed, 1, 4, {255, 0, 0, 128}},  // the transparent green does not bleed
        {mixed, 0, 4, {128, 128, 0, 128}},
        {clear, 1, 4, {151, 25, 0, 0}},  // all transparent: the plain average
    };
    for (const auto &c : cases) {
        ZoomPtr h = make_zoom(4, 1, 2, 1, 4, 16, 8, c.alpha_mode, ZoomFilter::box);
        ZoomPtr v = make_zoom(1, 4, 1, 2, 4, 4, 4, c.alpha_mode, ZoomFilter::box);
        const std::vector<uint8_t> hs = run(*h, c.src), vs = run(*v, c.src);
        EXPECT_EQ(std::vector<uint8_t>(hs.begin() + 4, hs.end()), c.pixel1);
        EXPECT_EQ(std::vector<uint8_t>(vs.begin() + 4, vs.end()), c.pixel1);
    }

    /* Three bytes per pixel: an alpha request is dropped. */
    const std::vector<uint8_t> rgb = {1, 2, 3, 255, 0, 0, 0, 255, 0, 40, 50, 60};
    ZoomPtr asked = make_zoom(4, 1, 2, 1, 3, 12, 6, 1, ZoomFilter::box);
    ZoomPtr plain = make_zoom(4, 1, 2, 1, 3, 12, 6, 0, ZoomFilter::box);
    EXPECT_EQ(run(*asked, rgb), run(*plain, rgb));
    EXPECT_EQ(run(*asked, rgb), (std::vector<uint8_t>{1, 2, 3, 128, 128, 0}));
}

TEST(Zoom, SameSizeCopiesRows) {
    std::vector<uint8_t> src(4 * 16);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7);
    /* Padded rows: only the pixels are copied. */
    ZoomPtr zi = make_zoom(3, 4, 3, 4, 4, 16, 14, 1, ZoomFilter::sinc8);
    ASSERT_TRUE(zi);
    EXPECT_EQ(zi->x_contrib, nullptr);
    EXPECT_EQ(zi->y_contrib, nullptr);
    const std::vector<uint8_t> out = run(*zi, src);
    EXPECT_EQ(out, reference_process(*zi, src, out.size(), 0xEE));
    EXPECT_EQ(out[12], 0xEE);
    EXPECT_EQ(out[14], src[16]);
    /* Packed rows: one block. */
    ZoomPtr packed = make_zoom(4, 4, 4, 4, 4, 16, 16, 0, ZoomFilter::box);
    EXPECT_EQ(run(*packed, src), src);
    /* New width, same height: the intermediate rows are copied out. */
    ZoomPtr wide = make_zoom(4, 4, 2, 4, 4, 16, 9, 0, ZoomFilter::box);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->y_contrib, nullptr);
    const std::vector<uint8_t> w = run(*wide, src);
    EXPECT_EQ(w, reference_process(*wide, src, w.size(), 0xEE));
    EXPECT_EQ(w[8], 0xEE);
    EXPECT_EQ(w[9], src[16]);
}

/* Every filter, shrinking and enlarging, plain and alpha mode, against the
 * rule applied byte by byte to the record's own tables; each table entry's
 * weights add up to 65536 or a little more. */
TEST(Zoom, ProcessingFollowsTheSamplingRule) {
    std::mt19937 rng(99);
    struct {
        int old_w, old_h, new_w, new_h, Bpp, pad;
    } geometries[] = {
        {37, 29, 11, 8, 4, 8},
        {9, 7, 23, 16, 4, 0},
        {20, 5, 13, 11, 3, 1},
        {6, 40, 6, 9, 4, 4},
    };
    for (const auto &g : geometries) {
        const int old_stride = g.old_w * g.Bpp + g.pad, new_stride = g.new_w * g.Bpp + 3;
        std::vector<uint8_t> src(static_cast<size_t>(old_stride) * g.old_h);
        for (uint8_t &b : src) {
            const uint32_t r = rng();
            b = r % 3 == 0 ? 0 : r % 3 == 1 ? 255 : static_cast<uint8_t>(r >> 8);
        }
        for (ZoomFilter f : kAllFilters) {
            for (int alpha_mode : {0, 1}) {
                SCOPED_TRACE(testing::Message() << g.old_w << "x" << g.old_h << " filter " << int(f)
                                                << " alpha " << alpha_mode);
                ZoomPtr zi = make_zoom(g.old_w, g.old_h, g.new_w, g.new_h, g.Bpp, old_stride,
                                       new_stride, alpha_mode, f);
                ASSERT_TRUE(zi);
                for (const int32_t *t : {zi->x_contrib, zi->y_contrib}) {
                    if (!t) continue;
                    const int count = t == zi->x_contrib ? g.new_w * g.Bpp : g.new_h;
                    for (const Entry &e : entries(t, count)) {
                        ASSERT_GE(e.sum(), 65536);
                        ASSERT_LE(e.sum(), 65536 + e.n / 2);
                    }
                }
                std::vector<uint8_t> out = run(*zi, src);
                ASSERT_EQ(out, reference_process(*zi, src, out.size(), 0xEE));
                /* The record serves a second image. */
                std::vector<uint8_t> src2(src.rbegin(), src.rend());
                out = run(*zi, src2);
                ASSERT_EQ(out, reference_process(*zi, src2, out.size(), 0xEE));
            }
        }
    }
}

/* Both processing paths against the rule in alpha mode on larger images,
 * with every filter: row counts and widths that leave remainders beside the
 * groups of eight that the vector passes take, each pass on its own and
 * both, shrinking and enlarging, padded strides, and pixels that are fully
 * transparent in patches (totals of 0), of random alpha, or opaque. */
TEST(Zoom, ProcessingPathsMatchTheRuleInAlphaMode) {
    std::mt19937 rng(2024);
    struct {
        int old_w, old_h, new_w, new_h, pad;
    } geometries[] = {
        {96, 64, 48, 32, 0},   // halving
        {67, 45, 33, 22, 8},   // halving, odd sizes
        {83, 19, 83, 9, 4},    // vertical pass only, from the source
        {50, 23, 17, 23, 12},  // horizontal pass only
        {13, 11, 40, 35, 0},   // enlarging
        {41, 70, 9, 100, 4},   // shrinking across, enlarging down
    };
    for (const auto &g : geometries) {
        const int old_stride = g.old_w * 4 + g.pad, new_stride = g.new_w * 4 + 8;
        std::vector<uint8_t> src(static_cast<size_t>(old_stride) * g.old_h);
        for (int y = 0; y < g.old_h; y++) {
            for (int x = 0; x < g.old_w; x++) {
                uint8_t *px = &src[static_cast<size_t>(y) * old_stride + 4 * x];
                for (int c = 0; c < 3; c++) px[c] = static_cast<uint8_t>(rng());
                const bool hole = (x / 7 + y / 5) % 3 == 0;  // transparent patches
                const uint32_t r = rng() % 4;
                px[3] = hole ? 0 : r == 0 ? 255 : r == 1 ? 1 : static_cast<uint8_t>(rng());
            }
        }
        for (ZoomFilter f : kAllFilters) {
            SCOPED_TRACE(testing::Message() << g.old_w << "x" << g.old_h << " to " << g.new_w << "x"
                                            << g.new_h << " filter " << int(f));
            ZoomPtr zi =
                make_zoom(g.old_w, g.old_h, g.new_w, g.new_h, 4, old_stride, new_stride, 1, f);
            ASSERT_TRUE(zi);
            const size_t size = static_cast<size_t>(new_stride) * (g.new_h - 1) + g.new_w * 4;
            const std::vector<uint8_t> expected = reference_process(*zi, src, size, 0xEE);
            for (ZoomPath path : {ZoomPath::plain, ZoomPath::avx2}) {
                SCOPED_TRACE(path == ZoomPath::plain ? "plain" : "avx2");
                if (!zoom_path_available(path)) continue;
                std::vector<uint8_t> out(size, 0xEE);
                zoom_process_path(zi.get(), src.data(), out.data(), path);
                ASSERT_EQ(out, expected);
            }
        }
    }
}

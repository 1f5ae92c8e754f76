#include "quantize.h"
#include "quantize-internal.h"
#include "quantize-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace ostevin;

namespace ostevin {

/* The code's name in a failed check. */
void PrintTo(QuantizeError error, std::ostream *os) {
    switch (error) {
        case QuantizeError::none:
            *os << "none";
            return;
        case QuantizeError::bad_size:
            *os << "bad_size";
            return;
        case QuantizeError::out_of_memory:
            *os << "out_of_memory";
            return;
    }
    *os << "QuantizeError " << static_cast<int>(error);
}

}  // namespace ostevin

/* Allocation failures are part of what is tested: let the sanitizers' allocator
 * return null instead of stopping the program. */
extern "C" const char *__asan_default_options() {
    // The sanitizer runtime looks this function up by its unmangled name at startup, hence the C
    // linkage and the exact spelling. In a build without the address sanitizer nothing calls it.
    return "allocator_may_return_null=1";
}

namespace {

using Palette = std::vector<uint32_t>;

Palette filled_palette(uint32_t value) {
    // All 256 entries start with a recognisable value, so a test can tell an entry that was
    // written from one that was left alone.
    return Palette(256, value);
}

uint32_t generated_colortable(QuantizeContext &ctx, const std::vector<uint32_t> &img,
                              uint32_t width, uint32_t height, uint32_t stride,
                              const uint32_t *palette, int fixed_colors) {
    ctx.colortable = static_cast<ColorInfo *>(
        std::calloc(static_cast<size_t>(width) * height + 1, sizeof(ColorInfo)));
    return generate_colortable(ctx, img.data(), width, height, stride, palette, fixed_colors,
                               nullptr);
}

}  // namespace

// The expected numbers fit a per-channel term of d * d * (a1 * a2 + 1) / 4 for colour and d * d *
// 65026 / 4 for alpha, each cut to an integer before adding. For 0x80FF0000 and 0x80000000 that is
// 65025 * 16385 / 4 = 266358656. White against black, both opaque, gives 3 * 1057078912 =
// 3171236736, which is above 2^31 and fits only in an unsigned 32-bit result.
TEST(Quantize, ColorDistance) {
    struct {
        uint32_t a, b, expected;
    } cases[] = {
        {0xFF000000, 0xFFFFFFFF, 3171236736u}, {0x00000000, 0xFF000000, 1057078912u},
        {0x00000000, 0x00FF0000, 16256u},      {0x80FF0000, 0x80000000, 266358656u},
        {0x12345678, 0x12345678, 0u},          {0x00FFFFFF, 0xFF000000, 1057078912u + 3 * 16256u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(colordiff_sq(c.a, c.b), c.expected) << std::hex << c.a << " " << c.b;
        // The distance must not depend on which colour is passed first.
        EXPECT_EQ(colordiff_sq(c.b, c.a), c.expected) << std::hex << c.a << " " << c.b;
    }
}

TEST(Quantize, FewColoursGoToThePaletteInTableOrder) {
    const uint32_t X = 0xFF0000FF, Y = 0xFF00FF00, Z = 0xFFFF0000;
    std::vector<uint32_t> img = {X, Y, Y, Z};
    Palette pal = filled_palette(0xDEADBEEF);
    EXPECT_EQ(generate_palette(img.data(), 4, 1, 4, pal.data(), 0, nullptr), QuantizeError::none);
    EXPECT_EQ(pal[0], Y);
    EXPECT_EQ(pal[1], Z);
    EXPECT_EQ(pal[2], X);
    EXPECT_EQ(pal[3], 0xDEADBEEFu);  // entries after the colours are not written

    QuantizeContext ctx;
    ASSERT_EQ(generated_colortable(ctx, img, 4, 1, 4, pal.data(), 0), 3u);
    EXPECT_EQ(ctx.colortable[0].count, 2u);
    EXPECT_EQ(ctx.colortable[1].count, 1u);
    EXPECT_EQ(ctx.colortable[2].count, 1u);
    EXPECT_EQ(ctx.colortable[3].count, 0u);
    std::free(ctx.colortable);

    /* Colour 0 first: it is counted in record 0 of the empty table. */
    img = {0, X, 0, 0};
    ASSERT_EQ(generate_palette(img.data(), 2, 2, 2, pal.data(), 0, nullptr), QuantizeError::none);
    EXPECT_EQ(pal[0], 0u);
    EXPECT_EQ(pal[1], X);
    EXPECT_EQ(pal[2], X);  // left from the first call
}

TEST(Quantize, FixedColoursAreNotCountedAndKeepTheirPlace) {
    const uint32_t A = 0xFF102030, B = 0xFF405060, F = 0xFF777777;
    std::vector<uint32_t> img = {F, A, F, B, B, F};
    Palette pal = filled_palette(0);
    pal[0] = 0x00000000;
    pal[1] = F;
    ASSERT_EQ(generate_palette(img.data(), 3, 2, 3, pal.data(), 2, nullptr), QuantizeError::none);
    EXPECT_EQ(pal[0], 0u);
    EXPECT_EQ(pal[1], F);
    EXPECT_EQ(pal[2], B);
    EXPECT_EQ(pal[3], A);

    /* All 256 fixed: the palette is used as it is, only the mapping runs. */
    Palette fixed = pal;
    fixed[7] = A;
    std::vector<uint8_t> out(6, 0xEE);
    ASSERT_EQ(quantize_image(img.data(), 3, out.data(), 3, 3, 2, fixed.data(), 256, 0),
              QuantizeError::none);
    Palette expected = pal;
    expected[7] = A;
    EXPECT_EQ(fixed, expected);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 3, 1, 2, 2, 1}));

    /* quantize_image generating the palette clears the entries it may not
     * fill. */
    Palette gen = filled_palette(0xDEADBEEF);
    gen[0] = F;
    ASSERT_EQ(quantize_image(img.data(), 3, out.data(), 3, 3, 2, gen.data(), 1, 0),
              QuantizeError::none);
    EXPECT_EQ(gen[0], F);
    EXPECT_EQ(gen[1], B);
    EXPECT_EQ(gen[2], A);
    for (int i = 3; i < 256; i++) ASSERT_EQ(gen[i], 0u) << i;
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 2, 0, 1, 1, 0}));
}

TEST(Quantize, BoxColourIsAnAlphaWeightedMean) {
    QuantizeContext ctx;
    ColorInfo recs[2] = {{0xFF102030, 3, 0, 0}, {0x00FFFFFF, 1, 0, 0}};
    ctx.colortable = recs;
    ColorBox box{0, 255, 0, 255, 0, 255, 0, 255, 2, 0};
    EXPECT_EQ(box_color(ctx, box), 0xBF4C5864u);

    /* The same through the generator: 255 fixed entries leave one box. */
    std::vector<uint32_t> img = {0xFF102030, 0x00FFFFFF, 0xFF102030, 0xFF102030};
    Palette pal = filled_palette(0x00000001);  // fixed entries, one of them transparent
    ASSERT_EQ(generate_palette(img.data(), 4, 1, 4, pal.data(), 255, nullptr), QuantizeError::none);
    EXPECT_EQ(pal[255], 0xBF4C5864u);
}

TEST(Quantize, SplitBoxOrdersChannelsByRangeAndHalves) {
    /* Ranges alpha 5, red 3, green 3, blue 7: blue, alpha, green, red. */
    ColorInfo recs[5] = {
        {0x05030307, 1, 0, 0}, {0x00000000, 1, 0, 0}, {0x02010105, 1, 0, 0},
        {0x01020206, 1, 0, 0}, {0x04000001, 1, 0, 0},
    };
    QuantizeContext ctx;
    ctx.colortable = recs;
    ColorBox box{0, 255, 0, 255, 0, 255, 0, 255, 5, 0}, newbox{};
    shrink_box(ctx, &box);
    EXPECT_EQ(box.amin, 0);
    EXPECT_EQ(box.amax, 5);
    EXPECT_EQ(box.bmax, 7);
    split_box(ctx, &box, &newbox);
    EXPECT_EQ(ctx.color_compare_order, 0u | 24u << 8 | 8u << 16 | 16u << 24);
    const uint32_t sorted[5] = {0x00000000, 0x04000001, 0x02010105, 0x01020206, 0x05030307};
    for (int i = 0; i < 5; i++) EXPECT_EQ(recs[i].color, sorted[i]) << i;
    EXPECT_EQ(box.first, 0u);
    EXPECT_EQ(box.ncolors, 2u);
    EXPECT_EQ(newbox.first, 2u);
    EXPECT_EQ(newbox.ncolors, 3u);
    EXPECT_EQ(newbox.amax, 5);  // both carry the shrunk bounds
    EXPECT_EQ(newbox.bmin, 0);

    /* A large box is sorted into the same order. */
    std::mt19937 rng(5);
    std::vector<ColorInfo> many;
    for (uint32_t i = 0; i < 3001; i++)
        many.push_back(ColorInfo{static_cast<uint32_t>(rng()), 1, 0, 0});
    ctx.colortable = many.data();
    box = ColorBox{0, 255, 0, 255, 0, 255, 0, 255, 3001, 0};
    shrink_box(ctx, &box);
    split_box(ctx, &box, &newbox);
    const uint32_t order = ctx.color_compare_order;
    EXPECT_TRUE(
        std::is_sorted(many.begin(), many.end(), [order](const ColorInfo &x, const ColorInfo &y) {
            return compare_colors(order, x, y) < 0;
        }));
    EXPECT_EQ(box.ncolors, 1500u);
    EXPECT_EQ(newbox.ncolors, 1501u);

    ColorInfo a{0x01020304, 0, 0, 0}, b{0x01020305, 0, 0, 0};
    EXPECT_LT(compare_colors(ctx.color_compare_order, a, b), 0);
    EXPECT_EQ(compare_colors(ctx.color_compare_order, a, a), 0);
    EXPECT_LT(
        compare_box(ColorBox{0, 0, 0, 0, 0, 0, 0, 0, 9, 0}, ColorBox{0, 0, 0, 0, 0, 0, 0, 0, 3, 0}),
        0);
    EXPECT_LT(compare_colortable(ColorInfo{0, 9, 0, 0}, ColorInfo{0, 3, 0, 0}), 0);
}

TEST(Quantize, TransparentColourKeepsATransparentEntry) {
    /* 2000 opaque colours and one transparent black: the transparent colour
     * shares its box with opaque ones, and the generated entry with the lowest
     * alpha becomes transparent. */
    std::vector<uint32_t> img;
    for (uint32_t i = 0; i < 2000; i++) img.push_back(0xFF000000 | i * 37);
    img.push_back(0x00000000);
    const uint32_t w = static_cast<uint32_t>(img.size());
    Palette pal = filled_palette(0);
    ASSERT_EQ(generate_palette(img.data(), w, 1, w, pal.data(), 0, nullptr), QuantizeError::none);
    int transparent = 0, opaque_entries = 0;
    for (uint32_t c : pal) {
        transparent += (c >> 24) == 0;
        opaque_entries += (c >> 24) == 0xFF;
    }
    EXPECT_EQ(transparent, 1);
    EXPECT_EQ(opaque_entries, 255);

    /* A fixed transparent entry is enough. */
    Palette fixed = filled_palette(0);
    fixed[0] = 0x00123456;
    ASSERT_EQ(generate_palette(img.data(), w, 1, w, fixed.data(), 1, nullptr), QuantizeError::none);
    for (int i = 1; i < 256; i++) EXPECT_NE(fixed[i] >> 24, 0u) << i;

    /* One free entry: it takes the mean of all colours and, its box never
     * being shrunk, alpha 0 unless a fixed entry is transparent. */
    Palette one = filled_palette(0xFF0000FF);
    std::vector<uint32_t> opaque = {0xFF101010, 0xFF303030, 0xFF303030, 0xFF505050};
    ASSERT_EQ(generate_palette(opaque.data(), 4, 1, 4, one.data(), 255, nullptr),
              QuantizeError::none);
    EXPECT_EQ(one[255], 0x00303030u);
    one[17] = 0x00ABCDEF;
    ASSERT_EQ(generate_palette(opaque.data(), 4, 1, 4, one.data(), 255, nullptr),
              QuantizeError::none);
    EXPECT_EQ(one[255], 0xFF303030u);
}

TEST(Quantize, MappingTiesAndExactMatches) {
    Palette pal = filled_palette(0xFF000000);
    pal[3] = 0xFF000010;
    pal[7] = 0xFF000030;  // 0xFF000020 is as close to 3 as to 7
    pal[9] = 0xFF123456;
    pal[12] = 0xFF123456;
    std::vector<uint32_t> img = {0xFF000020, 0xFF123456, 0xFF000000, 0xFF000031};
    std::vector<uint8_t> out(4);
    ASSERT_EQ(quantize_image(img.data(), 4, out.data(), 4, 4, 1, pal.data(), 256, 0),
              QuantizeError::none);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 9, 0, 7}));
}

TEST(Quantize, BadSizesDoNothing) {
    std::vector<uint32_t> img(4, 0xFF112233);
    struct {
        const uint32_t *src;
        int32_t w, h;
    } cases[] = {{img.data(), 0, 2},
                 {img.data(), 2, 0},
                 {img.data(), -1, 2},
                 {img.data(), 2, -5},
                 {nullptr, 2, 2}};
    for (const auto &c : cases) {
        Palette pal = filled_palette(0xCAFEBABE);
        std::vector<uint8_t> out(4, 0xEE);
        EXPECT_EQ(quantize_image(c.src, 2, out.data(), 2, c.w, c.h, pal.data(), 0, 0),
                  QuantizeError::bad_size);
        EXPECT_EQ(pal, filled_palette(0xCAFEBABE));
        EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
    }
}

/* The colour table of a 2^32-1 square image cannot be had: each generator
 * says so and writes nothing, neither to the palette nor to standard error. */
TEST(Quantize, OutOfMemoryIsTheAnswerAndLeavesThePalette) {
    std::vector<uint32_t> img(4, 0xFF112233);
    Palette pal = filled_palette(0xCAFEBABE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        generate_palette(img.data(), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, pal.data(), 0, nullptr),
        QuantizeError::out_of_memory);
    EXPECT_EQ(generate_palette_slow(img.data(), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, pal.data(), 0),
              QuantizeError::out_of_memory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pal, filled_palette(0xCAFEBABE));

    /* quantize_image gives the failure on and maps nothing onto the cleared
     * entries. */
    for (const int slow : {0, 1}) {
        pal = filled_palette(0xCAFEBABE);
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        testing::internal::CaptureStderr();
        EXPECT_EQ(quantize_image(img.data(), 0x7FFFFFFF, out, 0, 0x7FFFFFFF, 0x7FFFFFFF, pal.data(),
                                 1, slow),
                  QuantizeError::out_of_memory)
            << slow;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(pal[0], 0xCAFEBABEu);
        for (int i = 1; i < 256; i++) ASSERT_EQ(pal[i], 0u);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(4, 0xEE));
    }
}

TEST(QuantizeDeathTest, NullArgumentsArePreconditionFailures) {
    std::vector<uint32_t> img(4, 0);
    Palette pal(256);
    EXPECT_DEATH(
        (void)generate_palette(nullptr, 2, 2, 2, pal.data(), 0, nullptr),
        "PRECONDITION FAILED\nquantize.cpp:[0-9]+\\(generate_palette\\): imageptr != NULL");
    EXPECT_DEATH((void)generate_palette(img.data(), 2, 2, 2, nullptr, 0, nullptr),
                 "quantize.cpp:[0-9]+\\(generate_palette\\): palette != NULL");
    EXPECT_DEATH((void)generate_palette_slow(nullptr, 2, 2, 2, pal.data(), 0),
                 "quantize.cpp:[0-9]+\\(generate_palette_slow\\): imageptr != NULL");
    EXPECT_DEATH((void)generate_palette_slow(img.data(), 2, 2, 2, nullptr, 0),
                 "quantize.cpp:[0-9]+\\(generate_palette_slow\\): palette != NULL");
    std::vector<uint8_t> out(4);
    EXPECT_DEATH((void)quantize_image(img.data(), 2, out.data(), 2, 2, 2, nullptr, 0, 0),
                 "quantize.cpp:[0-9]+\\(quantize_image\\): palette != NULL");
}

TEST(QuantizeSlow, FewColoursInOrderOfFallingCount) {
    const uint32_t A = 0xFF0000AA, B = 0xFF00BB00, C = 0x80CC0000;
    std::vector<uint32_t> img = {A, B, C, C, B, C};
    Palette pal = filled_palette(0xDEADBEEF);
    pal[0] = 0xFF000000;
    ASSERT_EQ(generate_palette_slow(img.data(), 6, 1, 6, pal.data(), 1), QuantizeError::none);
    EXPECT_EQ(pal[0], 0xFF000000u);
    EXPECT_EQ(pal[1], C);
    EXPECT_EQ(pal[2], B);
    EXPECT_EQ(pal[3], A);
    EXPECT_EQ(pal[4], 0xDEADBEEFu);
}

TEST(QuantizeSlow, AddsToTheBestEntryOrMerges) {
    /* Two free entries hold 0x10 grey (3 pixels) and 0x12 grey (2 pixels);
     * the fixed entries are transparent, far from every pixel. */
    const uint32_t C1 = 0xFF101010, C2 = 0xFF121212;
    struct {
        uint32_t third;
        uint32_t entry254, entry255;
    } cases[] = {
        /* Close to 0x12: joins entry 255, whose mean becomes 0x13. */
        {0xFF141414, C1, 0xFF131313},
        /* Far from both: merging 254 and 255 into 0x11 costs less, so the new
         * colour gets an entry of its own. */
        {0xFF808080, 0xFF111111, 0xFF808080},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> img = {C1, C2, c.third, C1, C2, C1};
        Palette pal = filled_palette(0x00000000);
        ASSERT_EQ(generate_palette_slow(img.data(), 3, 2, 3, pal.data(), 254), QuantizeError::none);
        EXPECT_EQ(pal[253], 0u);
        EXPECT_EQ(pal[254], c.entry254) << std::hex << c.third;
        EXPECT_EQ(pal[255], c.entry255) << std::hex << c.third;

        Palette via_image = filled_palette(0x00000000);
        std::vector<uint8_t> out(6);
        ASSERT_EQ(quantize_image(img.data(), 3, out.data(), 3, 3, 2, via_image.data(), 254, 1),
                  QuantizeError::none);
        EXPECT_EQ(via_image, pal);
    }
}

/* The fast colour table and the mapping cache against the plain algorithms,
 * byte for byte, on random images. */
TEST(Quantize, FastStructuresMatchThePlainAlgorithms) {
    std::mt19937 rng(1234);
    struct Case {
        const char *name;
        uint32_t width, height, stride;
        uint32_t distinct;  // size of the colour pool; 0: any colour
        int fixed_colors;
        bool runs;  // repeat each pixel a few times
    } cases[] = {
        {"few colours", 37, 23, 40, 12, 0, false},
        {"few colours, fixed", 37, 23, 37, 40, 16, false},
        {"palette-sized", 64, 64, 64, 256, 0, false},
        {"more than free", 64, 64, 64, 300, 8, true},
        {"many colours", 128, 72, 131, 0, 0, false},  // beyond the first map sizes
        {"many colours, fixed", 80, 60, 80, 0, 255, false},
        {"repeated runs", 96, 50, 96, 3000, 0, true},
        {"one pixel", 1, 1, 1, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> pool;
        for (uint32_t i = 0; i < (c.distinct ? c.distinct : 1); i++) pool.push_back(rng());
        pool[0] = 0;  // colour 0 takes part
        Palette fixed_part = filled_palette(0);
        for (int f = 0; f < c.fixed_colors; f++) {
            /* Half of the fixed colours occur in the image. */
            fixed_part[f] = (f % 2 && c.distinct) ? pool[f % pool.size()] : rng();
        }
        std::vector<uint32_t> img(static_cast<size_t>(c.stride) * c.height, 0xABCDEF01);
        uint32_t run_left = 0, current = 0;
        for (uint32_t y = 0; y < c.height; y++) {
            for (uint32_t x = 0; x < c.width; x++) {
                if (run_left == 0) {
                    current = c.distinct ? pool[rng() % pool.size()]
                                         : rng() | (rng() & 1 ? 0 : 0xFF000000);
                    run_left = c.runs ? 1 + rng() % 5 : 1;
                }
                img[y * c.stride + x] = current;
                run_left--;
            }
        }
        if (c.distinct == 0) img[0] = 0;

        /* Colour table. */
        const std::vector<ColorInfo> plain =
            plain_colortable(img, c.width, c.height, c.stride, fixed_part.data(), c.fixed_colors);
        QuantizeContext ctx;
        const uint32_t n = generated_colortable(ctx, img, c.width, c.height, c.stride,
                                                fixed_part.data(), c.fixed_colors);
        ASSERT_EQ(n, plain.size());
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(ctx.colortable[i].color, plain[i].color) << i;
            ASSERT_EQ(ctx.colortable[i].count, plain[i].count) << i;
        }
        std::free(ctx.colortable);

        /* Palette: the median cut over the plain table gives the same. */
        auto reference_palette = [&](Palette pal) {
            std::vector<ColorInfo> table = plain;  // the cut reorders it
            table.push_back(ColorInfo{0, 0, 0, 0});
            QuantizeContext ref;
            ref.colortable = table.data();
            generate_palette_from_table(ref, n, pal.data(), c.fixed_colors);
            return pal;
        };
        Palette fast = fixed_part;
        ASSERT_EQ(generate_palette(img.data(), c.width, c.height, c.stride, fast.data(),
                                   c.fixed_colors, nullptr),
                  QuantizeError::none);
        ASSERT_EQ(fast, reference_palette(fixed_part));

        /* Mapping, into a separate buffer and in place. */
        std::vector<uint8_t> out(static_cast<size_t>(c.width) * c.height, 0xEE);
        ASSERT_EQ(quantize_image(img.data(), c.stride, out.data(), c.width, c.width, c.height,
                                 fast.data(), 256, 0),
                  QuantizeError::none);
        for (uint32_t y = 0; y < c.height; y++) {
            for (uint32_t x = 0; x < c.width; x++) {
                ASSERT_EQ(out[y * c.width + x], plain_nearest(fast.data(), img[y * c.stride + x]))
                    << x << "," << y;
            }
        }
        std::vector<uint32_t> in_place = img;
        uint8_t *bytes = reinterpret_cast<uint8_t *>(in_place.data());
        ASSERT_EQ(quantize_image(in_place.data(), c.stride, bytes, c.width, c.width, c.height,
                                 fast.data(), 256, 0),
                  QuantizeError::none);
        ASSERT_EQ(std::memcmp(bytes, out.data(), out.size()), 0);

        /* And quantize_image generating the palette itself. */
        Palette gen = fixed_part;
        std::vector<uint8_t> out2(out.size());
        ASSERT_EQ(quantize_image(img.data(), c.stride, out2.data(), c.width, c.width, c.height,
                                 gen.data(), c.fixed_colors, 0),
                  QuantizeError::none);
        Palette cleared = fixed_part;
        for (int i = c.fixed_colors; i < 256; i++) cleared[i] = 0;
        ASSERT_EQ(gen, reference_palette(cleared));
    }
}

/* Every nearest-entry search against the plain rule, pixel by pixel, on
 * random palettes and images: equal distances (the first entry must win),
 * duplicate entries, distances above 2^31, alpha changing from pixel to
 * pixel, repeated colours that the cache answers, and mapping in place. */
TEST(Quantize, NearestSearchesMatchThePlainRule) {
    std::mt19937 rng(4321);
    auto from_levels = [&](const std::vector<uint32_t> &levels) {
        auto pick = [&] { return levels[rng() % levels.size()]; };
        const uint32_t a = pick(), r = pick(), g = pick();
        return a << 24 | r << 16 | g << 8 | pick();
    };
    const std::vector<uint32_t> even = {0, 64, 128, 192, 254};
    const std::vector<uint32_t> odd = {32, 96, 160, 224};
    const std::vector<uint32_t> extremes = {0, 1, 254, 255};
    struct Case {
        const char *name;
        std::function<uint32_t()> entry, pixel;
        bool duplicates;  // copy some entries to later places
    } cases[] = {
        {"random", [&] { return uint32_t(rng()); }, [&] { return uint32_t(rng()); }, false},
        {"opaque", [&] { return uint32_t(rng()) | 0xFF000000; },
         [&] { return uint32_t(rng()) | 0xFF000000; }, true},
        {"equal distances", [&] { return from_levels(even); }, [&] { return from_levels(odd); },
         true},
        {"equal distances, mixed pixels", [&] { return from_levels(even); },
         [&] { return rng() % 2 ? from_levels(odd) : from_levels(even); }, false},
        {"extremes", [&] { return from_levels(extremes); }, [&] { return from_levels(extremes); },
         true},
        {"few alphas", [&] { return (uint32_t(rng()) & 0x00FFFFFF) | (rng() % 3) << 30; },
         [&] { return (uint32_t(rng()) & 0x00FFFFFF) | uint32_t(rng() % 256) << 24; }, false},
        {"one colour", [&] { return 0x80402010u; }, [&] { return uint32_t(rng()); }, false},
    };
    const uint32_t width = 61, height = 37, stride = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Palette pal(256);
        for (uint32_t &e : pal) e = c.entry();
        if (c.duplicates) {
            for (int i = 0; i < 40; i++) pal[128 + rng() % 128] = pal[rng() % 128];
        }
        std::vector<uint32_t> img(static_cast<size_t>(stride) * height, 0);
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                const uint32_t roll = rng() % 8;
                uint32_t &px = img[y * stride + x];
                if (roll == 0) {
                    px = pal[rng() % 256];  // an exact match
                } else if (roll == 1 && x > 0) {
                    px = img[y * stride + x - 1];  // a run
                } else if (roll == 2 && y > 0) {
                    px = img[(y - 1) * stride + x];  // seen before, not just before
                } else {
                    px = c.pixel();
                }
            }
        }
        for (NearestSearch search : {NearestSearch::plain, NearestSearch::avx2}) {
            SCOPED_TRACE(search == NearestSearch::plain ? "plain" : "avx2");
            if (!nearest_search_available(search)) continue;
            std::vector<uint8_t> out(static_cast<size_t>(width) * height, 0xEE);
            map_pixels(search, img.data(), stride, out.data(), width, width, height, pal.data());
            for (uint32_t y = 0; y < height; y++) {
                for (uint32_t x = 0; x < width; x++) {
                    ASSERT_EQ(out[y * width + x], plain_nearest(pal.data(), img[y * stride + x]))
                        << x << "," << y << " " << std::hex << img[y * stride + x];
                }
            }
            std::vector<uint32_t> in_place = img;
            uint8_t *bytes = reinterpret_cast<uint8_t *>(in_place.data());
            map_pixels(search, in_place.data(), stride, bytes, width, width, height, pal.data());
            ASSERT_EQ(std::memcmp(bytes, out.data(), out.size()), 0);
        }
    }
}

namespace {

/* The fast generator's steps exactly as described, over the plain colour
 * table: the median cut with full sorts (split_box) and a stable sort of the
 * boxes after every split, then the box colours and the transparency rule. */
Palette plain_generate_palette(const std::vector<uint32_t> &img, uint32_t width, uint32_t height,
                               uint32_t stride, Palette pal, int fixed_colors) {
    std::vector<ColorInfo> table =
        plain_colortable(img, width, height, stride, pal.data(), fixed_colors);
    const uint32_t ncolors = static_cast<uint32_t>(table.size());
    const uint32_t free_entries = static_cast<uint32_t>(256 - fixed_colors);
    if (ncolors <= free_entries) {
        for (uint32_t i = 0; i < ncolors; i++) pal[fixed_colors + i] = table[i].color;
        return pal;
    }
    QuantizeContext ctx;
    ctx.colortable = table.data();
    std::vector<ColorBox> boxes = {ColorBox{0, 255, 0, 255, 0, 255, 0, 255, ncolors, 0}};
    while (free_entries > 1) {
        size_t k = 0;
        while (k < boxes.size() && boxes[k].ncolors < 2) k++;
        if (k == boxes.size()) break;
        ColorBox newbox{};
        shrink_box(ctx, &boxes[k]);
        split_box(ctx, &boxes[k], &newbox);
        boxes.push_back(newbox);
        std::stable_sort(boxes.begin(), boxes.end(), [](const ColorBox &a, const ColorBox &b) {
            return compare_box(a, b) < 0;
        });
        if (boxes.size() >= free_entries) break;
    }
    bool transparent_pixel = false;
    for (size_t k = 0; k < boxes.size(); k++) {
        pal[fixed_colors + k] = box_color(ctx, boxes[k]);
        transparent_pixel = transparent_pixel || boxes[k].amin == 0;
    }
    const size_t end = fixed_colors + boxes.size();
    bool transparent_entry = false;
    for (size_t i = 0; i < end; i++) transparent_entry = transparent_entry || pal[i] >> 24 == 0;
    if (transparent_pixel && !transparent_entry) {
        size_t lowest = fixed_colors;
        for (size_t i = lowest + 1; i < end; i++) {
            if (pal[i] >> 24 < pal[lowest] >> 24) lowest = i;
        }
        pal[lowest] &= 0x00FFFFFF;
    }
    return pal;
}

// Passing a callback must not change the palette, so it is enough that this one can be called.
void no_op_callback() {}

}  // namespace

/* The fast generator (its colour counting, which sorts once the image has
 * more colours than free entries, and its median cut, which only partitions
 * the boxes) against the steps as described, on random images around and
 * far beyond the number of free entries. */
TEST(Quantize, FastGeneratorMatchesThePlainSteps) {
    std::mt19937 rng(77);
    struct Case {
        const char *name;
        uint32_t width, height, stride;
        uint32_t distinct;  // size of the colour pool; 0: any colour
        uint32_t channel_mask;
        int fixed_colors;
        bool callback;
    } cases[] = {
        {"exactly free", 40, 40, 40, 256, 0xFFFFFFFF, 0, false},
        {"one more than free", 40, 40, 41, 257, 0xFFFFFFFF, 0, true},
        {"one more than free, fixed", 40, 40, 40, 30, 0xFFFFFFFF, 240, false},
        {"many colours", 200, 150, 203, 0, 0xFFFFFFFF, 0, false},
        {"many colours, callback", 200, 150, 200, 0, 0xFFFFFFFF, 0, true},
        {"many colours, fixed", 120, 90, 120, 0, 0xFFFFFFFF, 100, false},
        {"one free entry", 60, 50, 60, 0, 0xFFFFFFFF, 255, false},
        {"opaque", 180, 120, 180, 0, 0x00FFFFFF, 0, false},
        {"coarse channels", 160, 100, 160, 0, 0xE0E0E0E0, 0, false},  // equal ranges, runs
        {"pool with repeats", 150, 150, 150, 5000, 0xFFFFFFFF, 3, true},
        {"two alphas", 150, 100, 150, 0, 0x80FFFFFF, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto random_color = [&] {
            const uint32_t v = rng() & c.channel_mask;
            return c.channel_mask == 0x00FFFFFF ? v | 0xFF000000 : v;
        };
        std::vector<uint32_t> pool;
        for (uint32_t i = 0; i < (c.distinct ? c.distinct : 1); i++) pool.push_back(random_color());
        Palette fixed_part = filled_palette(0x12345678);
        for (int f = 0; f < c.fixed_colors; f++) {
            /* Some of them occur in the image (pool colours 0 to 12). */
            fixed_part[f] = (f % 3 == 0 && c.distinct) ? pool[f % 13] : random_color();
        }
        std::vector<uint32_t> img(static_cast<size_t>(c.stride) * c.height, 0xABCDEF01);
        for (uint32_t y = 0; y < c.height; y++) {
            for (uint32_t x = 0; x < c.width; x++) {
                img[y * c.stride + x] = c.distinct ? pool[rng() % pool.size()] : random_color();
            }
        }
        if (c.distinct) {
            /* Every pool colour occurs, so that the count is as intended. */
            for (uint32_t i = 0; i < pool.size() && i < c.width * c.height; i++) {
                img[(i / c.width) * c.stride + i % c.width] = pool[i];
            }
        }
        Palette fast = fixed_part;
        ASSERT_EQ(generate_palette(img.data(), c.width, c.height, c.stride, fast.data(),
                                   c.fixed_colors, c.callback ? no_op_callback : nullptr),
                  QuantizeError::none);
        ASSERT_EQ(fast, plain_generate_palette(img, c.width, c.height, c.stride, fixed_part,
                                               c.fixed_colors));

        /* The counted colours are the plain table's, in its order while they
         * fit, else in order of value. */
        std::vector<ColorInfo> plain =
            plain_colortable(img, c.width, c.height, c.stride, fixed_part.data(), c.fixed_colors);
        const uint32_t limit = static_cast<uint32_t>(256 - c.fixed_colors);
        QuantizeContext ctx;
        ctx.colortable = static_cast<ColorInfo *>(
            std::calloc(static_cast<size_t>(c.width) * c.height + 1, sizeof(ColorInfo)));
        const uint32_t n = count_colors(ctx, img.data(), c.width, c.height, c.stride,
                                        fixed_part.data(), c.fixed_colors, nullptr, limit);
        ASSERT_EQ(n, plain.size());
        if (n > limit) {
            std::sort(plain.begin(), plain.end(),
                      [](const ColorInfo &a, const ColorInfo &b) { return a.color < b.color; });
        }
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(ctx.colortable[i].color, plain[i].color) << i;
            ASSERT_EQ(ctx.colortable[i].count, plain[i].count) << i;
        }
        std::free(ctx.colortable);
    }
}

/* Without memory to sort the colours beside the table (a process near its
 * address-space limit), the fast generator still counts them in order of
 * value, sorted in the table itself: before, it fell back to the
 * self-organising list, searched from the front for every pixel without
 * memory for its map (hours for a large picture of many colours), and its
 * order was not by value.  Run in a child whose address space may grow by
 * less than the sort's memory. */
TEST(QuantizeDeathTest, WithoutMemoryToSortTheColoursAreSortedInTheTable) {
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    constexpr uint32_t kWidth = 1024, kHeight = 512, kStride = 1030, kFixed = 4;
    std::mt19937 rng(5);
    std::vector<uint32_t> pool(3000);
    for (uint32_t &c : pool) c = rng();
    std::vector<uint32_t> img(size_t{kStride} * kHeight, 0x01020304);
    for (uint32_t y = 0; y < kHeight; y++) {
        for (uint32_t x = 0; x < kWidth; x++) img[y * kStride + x] = pool[rng() % pool.size()];
    }
    const uint32_t fixed[kFixed] = {pool[7], 0xFF000000, pool[100], 0x00FFFFFF};
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t y = 0; y < kHeight; y++) {
        for (uint32_t x = 0; x < kWidth; x++) counts[img[y * kStride + x]]++;
    }
    for (const uint32_t f : fixed) counts.erase(f);
    const std::vector<std::pair<uint32_t, uint32_t>> expected(counts.begin(), counts.end());

    auto count_without_room = [&] {
        QuantizeContext ctx;
        const size_t pixels = size_t{kWidth} * kHeight;
        ctx.colortable = static_cast<ColorInfo *>(std::calloc(pixels, sizeof(ColorInfo)));
        if (!ctx.colortable) std::_Exit(2);
        unsigned long pages = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(2);
        std::fclose(statm);
        const rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 20);
        const rlimit limit = {room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        /* The sort's memory (two values a pixel) must not be had.  Called
         * through a volatile pointer: a compiler may drop a malloc whose
         * block is only freed, and the probe would always succeed. */
        void *(*volatile allocate)(size_t) = std::malloc;
        if (void *probe = allocate(2 * pixels * sizeof(uint32_t))) {
            std::free(probe);
            std::_Exit(3);
        }
        const uint32_t n = count_colors(ctx, img.data(), kWidth, kHeight, kStride, fixed, kFixed,
                                        nullptr, 256 - kFixed);
        if (n != expected.size()) std::_Exit(1);
        for (uint32_t i = 0; i < n; i++) {
            if (ctx.colortable[i].color != expected[i].first ||
                ctx.colortable[i].count != expected[i].second)
                std::_Exit(1);
        }
        if (ctx.colortable[n].count != 0) std::_Exit(1); /* the end of the table */
        std::_Exit(0);
    };
    EXPECT_EXIT(count_without_room(), testing::ExitedWithCode(0), "");
}

/*
 * Texture files: sizes and header through the whole conversion, the
 * special-file rule, clip and shrink with their border counts, the palette,
 * the swizzle layout, the file layout with mipmap levels, the reader, and
 * the png2tex / tex2png commands.
 */
#include "common.h"
#include "memory-estimate.h"
#include "png-bridge.h"
#include "png-fixtures.h"
#include "test-support.h"
#include "texture-gen.h"
#include "texture-reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace ostevin;

using namespace fixtures;

namespace {

// Outcome of one generate_tex call. The file stays empty when ok is 0, and messages holds what was
// written to stderr in either case.
struct Conversion {
    int ok = 0;
    std::string file;
    std::string messages;
};

Conversion convert(const std::string &png, const char *path = "gfx/a.png", double min = 0,
                   double max = 1) {
    Conversion c;
    void *data = reinterpret_cast<void *>(0x1234);
    uint32_t size = 77;
    testing::internal::CaptureStderr();
    const Result converted =
        generate_tex(path, png.data(), uint32_t(png.size()), &data, &size, min, max);
    c.ok = converted.ok();
    if (!c.ok) {
        EXPECT_EQ(converted.path(), path);
        write_failure_lines(converted);
    }
    c.messages = testing::internal::GetCapturedStderr();
    if (c.ok) {
        c.file.assign(static_cast<char *>(data), size);
        std::free(data);
    } else {
        EXPECT_EQ(data, reinterpret_cast<void *>(0x1234));
        EXPECT_EQ(size, 77u);
    }
    return c;
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function that returns void. After a failed
// read the test goes on with the returned info, so further mismatches may follow the first one.
TexFileInfo info_of(const std::string &file) {
    TexFileInfo info{};
    std::string error;
    EXPECT_TRUE(read_texfile_info(bytes(file), file.size(), &info, &error)) << error;
    return info;
}

// Reads level 0 back into an owned texture. A failed read gives an empty pointer after the
// reader's error is reported, so callers that dereference it rely on the file being good.
TexturePtr read_back(const std::string &file) {
    std::string error;
    TexturePtr tex(read_texfile(bytes(file), file.size(), 0, &error));
    EXPECT_TRUE(tex) << error;
    return tex;
}

/* A picture with many colours, opaque. */
Picture gradient(int w, int h) {
    Picture pic(w, h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) pic.at(x, y) = rgba(x * 5, y * 9, (x + y) * 3, 255);
    }
    return pic;
}

// Returns the last line with its newline, if it has one. The search starts before a final newline,
// otherwise that newline would be found and the result would be empty: for "a\nb\n" end is 3, the
// search finds index 1 and the result is "b\n". Empty text gives an empty string.
std::string last_line(const std::string &text) {
    const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

/* ---- Sizes and header through the whole conversion ---- */

struct SizeCase {
    // Input size, then the expected texture size with its stride in texels, then the length of the
    // whole file.
    int in_w, in_h;
    int width, height, stride;
    uint32_t file_size;
};

TEST(GenerateTex, SizesAndHeader) {
    // The file is 64 bytes of header, 1024 of palette and then stride times height rounded up to 8
    // rows. 20x10 is halved to 10x5, stored as 16x8, so 1088 + 128 = 1216. 101x101 becomes 50x50,
    // stored as 64x56. A picture with a side of 1 keeps its size.
    const SizeCase cases[] = {
        {64, 32, 32, 16, 32, 1088 + 32 * 16},  {20, 10, 10, 5, 16, 1216},
        {1, 100, 1, 100, 16, 1088 + 16 * 104}, {300, 1, 300, 1, 304, 1088 + 304 * 8},
        {2, 2, 1, 1, 16, 1088 + 16 * 8},       {101, 101, 50, 50, 64, 1088 + 64 * 56},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h));
        const Conversion conv = convert(rgba_png(gradient(c.in_w, c.in_h)));
        ASSERT_TRUE(conv.ok) << conv.messages;
        EXPECT_EQ(conv.messages, "");
        EXPECT_EQ(conv.file.size(), c.file_size);
        const TexFileInfo info = info_of(conv.file);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.stride, c.stride);
        EXPECT_TRUE(info.indexed);
        EXPECT_TRUE(info.swizzled);
        EXPECT_EQ(info.mipmaps, 0);
        EXPECT_EQ(info.pixels_offset, 1088u);
        EXPECT_EQ(info.palette_offset, 64u);
        EXPECT_EQ(conv.file.substr(0, 4), "TEX\n");
        EXPECT_EQ(conv.file.substr(21, 3), std::string(3, '\0'));
        // Two big-endian offsets: 0x440 is 1088 for the texels and 0x40 is 64 for the palette. The
        // explicit length is needed because the literal contains zero bytes, which would otherwise
        // end the string.
        EXPECT_EQ(conv.file.substr(24, 8), std::string("\0\0\x04\x40\0\0\0\x40", 8));
        EXPECT_EQ(conv.file.substr(32, 32), std::string(32, '\0'));
    }
}

TEST(GenerateTex, HeaderFieldsAreBigEndian) {
    Picture pic(640, 4, rgba(0, 0, 0, 0));
    // The opaque strip leaves 300 clear columns on each side, two clear rows above and one below.
    // The decoded counts are one less than that: 299, 299, 1 and 0.
    for (int x = 300; x < 340; x++) pic.at(x, 2) = rgba(200, 10, 10, 255);
    const Conversion conv = convert(rgba_png(pic));
    ASSERT_TRUE(conv.ok) << conv.messages;
    const std::string &f = conv.file;
    EXPECT_EQ(f.substr(4, 2), std::string("\x01\x40", 2));  /* width 320 */
    EXPECT_EQ(f.substr(6, 2), std::string("\x00\x02", 2));  /* height 2 */
    EXPECT_EQ(f.substr(8, 2), std::string("\x01\x40", 2));  /* stride 320 */
    EXPECT_EQ(f.substr(10, 2), std::string("\x01\x01", 2)); /* indexed, swizzled */
    /* Decoded: l 299, r 299, t 1, b 0; halved: 149, 149, 0, 0. */
    EXPECT_EQ(f.substr(12, 8), std::string("\x00\x95\x00\x95\x00\x00\x00\x00", 8));
}

TEST(GenerateTex, PaddingIsCleared) {
    const Conversion conv = convert(rgba_png(gradient(20, 10)));
    ASSERT_TRUE(conv.ok);
    /* 10 x 5 texels in rows of 16 bytes, 8 rows, in block order. */
    const uint8_t *texels = bytes(conv.file) + 1088;
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 16; x++) {
            // Skips the 50 real texels and leaves 78 padding bytes to check: six at the end of
            // each picture row and three whole rows below.
            if (x < 10 && y < 5) continue;
            EXPECT_EQ(texels[(x / 16) * 128 + y * 16 + x % 16], 0) << x << "," << y;
        }
    }
}

TEST(GenerateTex, ReportsProgressAtItsShares) {
    ScriptedFrontend ui;
    // The frontend is a local object, so it is unregistered right after the conversion and before
    // the first ASSERT. An early return would otherwise leave the library with a pointer to a dead
    // object.
    ui_set_frontend(&ui);
    const Conversion conv = convert(rgba_png(gradient(16, 16)), "gfx/a.png", 0.2, 0.6);
    ui_set_frontend(nullptr);
    ASSERT_TRUE(conv.ok);
    // Shares of the caller's range, here 0.2 to 0.6. The last one gives 0.2 + 0.4 * 0.99 = 0.596,
    // which the text shows as 59%, cut off rather than rounded.
    const double shares[] = {0.05, 0.35, 0.8, 0.99};
    // Must stop the test on a mismatch, because the loop below indexes four entries.
    ASSERT_EQ(ui.progress.size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_DOUBLE_EQ(ui.progress[i], 0.2 + 0.4 * shares[i]);
    EXPECT_EQ(ui.progress_text.back(), "59%");
    EXPECT_GE(ui.pumps, 4);
}

TEST(GenerateTex, FailuresPrintTheStageAndLeaveTheOutputs) {
    const std::string good = rgba_png(gradient(8, 8));
    // Half of a valid PNG still has its signature, so the decoder starts and then runs out of
    // data.
    const Conversion corrupt = convert(good.substr(0, good.size() / 2));
    EXPECT_FALSE(corrupt.ok);
    EXPECT_EQ(last_line(corrupt.messages), "Failed to parse PNG file\n");
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // libpng message comes first, ahead of the stage message.
    EXPECT_EQ(corrupt.messages.rfind("libpng error: ", 0), 0u);

    /* The special file's rectangle does not fit a smaller picture. */
    const Conversion small = convert(rgba_png(gradient(200, 50)), "gfx/gui/worldmap-ui.png");
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(last_line(small.messages), "Failed to shrink image\n");
    EXPECT_NE(small.messages.find("(clip_texture): Clip rectangle 806x101 at (109,0) does not fit"),
              std::string::npos)
        << small.messages;

    /* One texel high is not halved; rounded up to 16, a row this wide would
     * pass the 16-bit stride of the indexed texture. */
    const Conversion wide = convert(rgba_png(Picture(32764, 1, rgba(9, 8, 7, 255))));
    EXPECT_FALSE(wide.ok);
    EXPECT_EQ(last_line(wide.messages), "Failed to quantize image\n");
    EXPECT_NE(wide.messages.find("Image 32764x1 too wide for an indexed texture"),
              std::string::npos)
        << wide.messages;
    // 32752 is 16 * 2047, so rounding up to 16 leaves it unchanged and the stride still fits in 16
    // bits. The refused 32764 would become 32768.
    const Conversion widest_fitting = convert(rgba_png(gradient(32752, 1)));
    EXPECT_TRUE(widest_fitting.ok) << widest_fitting.messages;
}

/* The address space the process has mapped now (0 when unknown). */
uint64_t address_space_in_use() {
    unsigned long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

/* Converts png with room for extra bytes beyond what the process has
 * mapped, writes the failure's lines and ends: 0 for a failure, 3 for a
 * success, 2 when the room cannot be set. */
[[noreturn]] void convert_in_room(const std::string &png, uint64_t extra) {
    const uint64_t in_use = address_space_in_use();
    const rlimit limit = {in_use + extra, in_use + extra};
    if (in_use == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    void *data = nullptr;
    uint32_t size = 0;
    const Result converted =
        generate_tex("gfx/a.png", png.data(), uint32_t(png.size()), &data, &size, 0, 1);
    if (converted.ok()) std::_Exit(3);
    write_failure_lines(converted);
    std::_Exit(0);
}

/* Without memory for the colour table the file fails as it always read:
 * the quantizer's line, then the step's, one detail line each, nothing
 * before them.  The child may map half again the decoded picture beyond
 * what it has: enough to decode and halve it (the picture, then the halved
 * copy, a quarter of it), not for the colour table beside it (four records'
 * bytes per texel of the halved picture: as large as the picture). */
TEST(GenerateTexDeathTest, NoMemoryForThePaletteReadsTheQuantizersLineThenTheStep) {
    if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    constexpr int kSide = 4096;
    Picture pic(kSide, kSide);
    for (int y = 0; y < kSide; y++) {
        for (int x = 0; x < kSide; x++) pic.at(x, y) = rgba(x, y, (x * 7 + y * 13) % 11, 255);
    }
    const std::string png = rgba_png(pic);
    pic = Picture();
    const uint64_t picture_bytes = uint64_t(kSide) * kSide * 4;
    EXPECT_EXIT(convert_in_room(png, picture_bytes * 3 / 2), testing::ExitedWithCode(0),
                "^Out of memory!\nFailed to generate palette\n$");
}

/* ---- The special file ---- */

TEST(GenerateTex, SpecialFileIsClippedAndScaled) {
    /* Columns 0..120 and rows 101..127 transparent: decoded l 120, b 26. */
    Picture pic(1024, 128, rgba(0, 0, 0, 0));
    // The opaque part covers columns 121 to 1023 and rows 0 to 100, which is exactly the height
    // the special rectangle keeps.
    for (int y = 0; y < 101; y++) {
        for (int x = 121; x < 1024; x++) pic.at(x, y) = rgba(40, 80, 120, 255);
    }
    const std::string png = rgba_png(pic);
    struct Case {
        const char *path;
        int empty_l, empty_b;
    };
    // Both rules turn 1024x128 into 512x64, so only the border counts tell which one was applied.
    // The path is matched without regard to case but as a whole: one extra letter or a leading
    // directory gives plain halving. There the bottom count is (26 - 1) / 2 = 12, while clipping
    // removes the clear rows and leaves 0.
    const Case cases[] = {
        {"gfx/gui/worldmap-ui.png", 5, 0}, /* l: 120 - 109 = 11, scaled once: 5 */
        {"GFX/Gui/WorldMap-UI.PNG", 5, 0},
        {"gfx/gui/worldmap-uii.png", 59, 12}, /* halved: (120 - 1) / 2 */
        {"x/gfx/gui/worldmap-ui.png", 59, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Conversion conv = convert(png, c.path);
        ASSERT_TRUE(conv.ok) << conv.messages;
        const TexFileInfo info = info_of(conv.file);
        EXPECT_EQ(info.width, 512);
        EXPECT_EQ(info.height, 64);
        EXPECT_EQ(info.empty_l, c.empty_l);
        EXPECT_EQ(info.empty_r, 0);
        EXPECT_EQ(info.empty_t, 0);
        EXPECT_EQ(info.empty_b, c.empty_b);
    }
}

/* ---- Clip and shrink ---- */

TexturePtr decoded(const Picture &pic) {
    const std::string png = rgba_png(pic);
    TexturePtr tex = parse_png_shown(png);
    EXPECT_TRUE(tex);
    return tex;
}

TEST(ClipTexture, MovesRowsInPlaceAndCutsTheCounts) {
    Picture pic = gradient(30, 12);
    TexturePtr tex = decoded(pic);
    tex->empty_l = 5;
    tex->empty_r = 6;
    tex->empty_t = 1;
    tex->empty_b = 4;
    ASSERT_TRUE(clip_texture(tex.get(), 3, 2, 22, 7).ok());
    EXPECT_EQ(tex->width, 22);
    EXPECT_EQ(tex->height, 7);
    EXPECT_EQ(tex->stride, 24);
    EXPECT_EQ(tex->empty_l, 2); /* 5 - 3 */
    EXPECT_EQ(tex->empty_r, 1); /* 6 - (30 - 3 - 22) */
    EXPECT_EQ(tex->empty_t, 0); /* 1 - 2, not below 0 */
    EXPECT_EQ(tex->empty_b, 1); /* 4 - (12 - 2 - 7) */
    for (int y = 0; y < 7; y++) {
        for (int x = 0; x < 22; x++) ASSERT_EQ(texel(tex.get(), x, y), pic.at(x + 3, y + 2));
    }
}

TEST(ClipTexture, RefusesRectanglesOutsideThePicture) {
    const int rects[][4] = {{-1, 0, 4, 4}, {0, -1, 4, 4}, {0, 0, 0, 4},  {0, 0, 4, 0},
                            {27, 0, 4, 4}, {0, 9, 4, 4},  {0, 0, 31, 12}};
    for (const auto &r : rects) {
        TexturePtr tex = decoded(gradient(30, 12));
        const Result clipped = clip_texture(tex.get(), r[0], r[1], r[2], r[3]);
        EXPECT_FALSE(clipped.ok());
        EXPECT_NE(clipped.message().find("does not fit"), std::string::npos);
        EXPECT_EQ(tex->width, 30);
        EXPECT_EQ(tex->stride, 32);
    }
}

TEST(ShrinkTexture, BorderCountsHalveOncePerHalving) {
    struct Case {
        int size, new_size;
        int in[4], out[4];
    };
    const Case cases[] = {
        {100, 50, {7, 1, 0, 2}, {3, 0, 0, 0}},
        {101, 50, {7, 1, 0, 13}, {1, 0, 0, 2}}, /* 50 * 2 is still below 101 */
        {64, 16, {40, 9, 8, 1}, {9, 1, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        TexturePtr tex = decoded(gradient(c.size, c.size));
        int16_t *counts[] = {&tex->empty_l, &tex->empty_r, &tex->empty_t, &tex->empty_b};
        for (int i = 0; i < 4; i++) *counts[i] = int16_t(c.in[i]);
        ASSERT_TRUE(shrink_texture(tex.get(), c.new_size, c.new_size).ok());
        EXPECT_EQ(tex->width, c.new_size);
        EXPECT_EQ(tex->stride, (c.new_size + 3) / 4 * 4);
        for (int i = 0; i < 4; i++) EXPECT_EQ(*counts[i], c.out[i]) << i;
    }
}

TEST(ShrinkTexture, FlatColourStaysAndLargerSizesAreRefused) {
    TexturePtr tex = decoded(Picture(17, 9, rgba(12, 34, 56, 255)));
    ASSERT_TRUE(shrink_texture(tex.get(), 8, 4).ok());
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 8; x++) EXPECT_EQ(texel(tex.get(), x, y), rgba(12, 34, 56, 255));
    }
    EXPECT_FALSE(shrink_texture(tex.get(), 9, 4).ok());
    EXPECT_FALSE(shrink_texture(tex.get(), 8, 0).ok());
    EXPECT_EQ(tex->width, 8);
}

/* ---- Palette ---- */

TEST(GenerateTex, FewColoursAreKeptExactly) {
    /* One texel high, so nothing is scaled: 200 distinct colours, each used
     * a few times, one of them fully transparent. */
    Picture pic(600, 1);
    std::set<uint32_t> colours;
    for (int x = 0; x < 600; x++) {
        // 7 and 200 share no factor, so every run of 200 columns visits each value from 0 to 199
        // once, and 600 columns use each colour three times. Red equals i, which keeps the colours
        // distinct, and alpha runs from 56 to 254 for the colours that are not transparent.
        const int i = (x * 7) % 200;
        pic.at(x, 0) = i == 0 ? rgba(0, 0, 0, 0) : rgba(i, 255 - i, (i * 3) & 255, 55 + i);
        colours.insert(pic.at(x, 0));
    }
    ASSERT_EQ(colours.size(), 200u);
    const Conversion conv = convert(rgba_png(pic));
    ASSERT_TRUE(conv.ok) << conv.messages;
    std::vector<uint32_t> palette(256);
    std::memcpy(palette.data(), conv.file.data() + 64, 1024);
    // The order of the entries is left open, so they are compared as a set. The 200 colours must
    // fill the first 200 places, and the rest must be zero.
    EXPECT_EQ(std::set<uint32_t>(palette.begin(), palette.begin() + 200), colours);
    EXPECT_TRUE(std::all_of(palette.begin() + 200, palette.end(), [](uint32_t p) { return !p; }));
    TexturePtr back = read_back(conv.file);
    EXPECT_EQ(picture_of(back.get()).pixels, pic.pixels);
}

/* ---- Swizzle ---- */

TEST(SwizzleTexture, IndexedBlocksOf16BytesBy8Rows) {
    std::vector<uint8_t> texels(32 * 8);
    for (size_t i = 0; i < texels.size(); i++) texels[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> data = texels;
    Texture tex{};
    tex.width = 32;
    tex.height = 8;
    tex.stride = 32;
    tex.indexed = 1;
    tex.pixels = data.data();
    ASSERT_TRUE(swizzle_texture(&tex).ok());
    EXPECT_EQ(tex.swizzled, 1);
    for (int y = 0; y < 8; y++) {
        /* Bytes 16y..16y+15: row y texels 0..15; from 128: texels 16..31. */
        EXPECT_EQ(std::memcmp(&data[16 * y], &texels[32 * y], 16), 0) << y;
        EXPECT_EQ(std::memcmp(&data[128 + 16 * y], &texels[32 * y + 16], 16), 0) << y;
    }
}

TEST(SwizzleTexture, RgbaBandsFollowTheFormula) {
    /* 8 texels (32 bytes) a row, 13 rows: two bands, the second padded. */
    const int pitch = 32, rows = 16, height = 13;
    std::vector<uint8_t> linear(pitch * rows);
    for (size_t i = 0; i < linear.size(); i++) linear[i] = uint8_t(i * 13 + i / 256);
    std::vector<uint8_t> data = linear;
    Texture tex{};
    tex.width = 7;
    tex.height = height;
    tex.stride = 8;
    tex.pixels = data.data();
    ASSERT_TRUE(swizzle_texture(&tex).ok());
    for (int y = 0; y < rows; y++) {
        for (int c = 0; c < pitch; c++) {
            const size_t at = (y / 8) * 8 * pitch + (c / 16) * 128 + (y % 8) * 16 + c % 16;
            ASSERT_EQ(data[at], linear[y * pitch + c]) << y << "," << c;
        }
    }
}

/* ---- File layout and reader ---- */

TEST(GenerateTexfile, RgbaFileWithMipmapLevels) {
    /* Levels: 16 x 16 (stride 16), 8 x 8 (stride 8), 4 x 4 (stride 4, 8 rows). */
    const size_t sizes[] = {16 * 16 * 4, 8 * 8 * 4, 4 * 8 * 4};
    std::vector<uint8_t> data(sizes[0] + sizes[1] + sizes[2]);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 251);
    Texture tex{};
    tex.width = 16;
    tex.height = 16;
    tex.stride = 16;
    tex.mipmaps = 2;
    tex.empty_l = 3;
    tex.pixels = data.data();
    void *file = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(generate_texfile(&tex, &file, &size).ok());
    const std::string f(static_cast<char *>(file), size);
    std::free(file);
    ASSERT_EQ(size, 64 + data.size());
    EXPECT_EQ(f.substr(24, 8), std::string("\0\0\0\x40\0\0\0\0", 8));
    EXPECT_EQ(f.substr(64), std::string(data.begin(), data.end()));

    const TexFileInfo info = info_of(f);
    EXPECT_FALSE(info.indexed);
    EXPECT_EQ(info.mipmaps, 2);
    EXPECT_EQ(info.empty_l, 3);
    size_t offset = 64;
    for (int level = 0; level <= 2; level++) {
        SCOPED_TRACE(level);
        const TexFileLevel l = texfile_level(info, level);
        EXPECT_EQ(l.offset, offset);
        EXPECT_EQ(l.size, sizes[level]);
        std::string error;
        TexturePtr back(read_texfile(bytes(f), f.size(), level, &error));
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->width, 16 >> level);
        EXPECT_EQ(back->height, 16 >> level);
        for (int y = 0; y < back->height; y++) {
            for (int x = 0; x < back->width; x++) {
                uint32_t want;
                std::memcpy(&want, &data[offset - 64 + (size_t(y) * l.stride + x) * 4], 4);
                ASSERT_EQ(texel(back.get(), x, y), want) << x << "," << y;
            }
        }
        offset += sizes[level];
    }
}

TEST(GenerateTexfile, IndexedMipmapStridesKeepWholeBlocks) {
    std::vector<uint8_t> data(48 * 16 + 32 * 8);
    uint32_t palette[256] = {};
    Texture tex{};
    tex.width = 45;
    tex.height = 10;
    tex.stride = 48;
    tex.indexed = 1;
    tex.mipmaps = 1;
    tex.pixels = data.data();
    tex.palette = palette;
    void *file = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(generate_texfile(&tex, &file, &size).ok());
    std::free(file);
    /* Level 1: height 5 (8 rows), stride 24 rounded up to 32. */
    EXPECT_EQ(size, 1088u + 48 * 16 + 32 * 8);
}

TEST(ReadTexfile, RefusesDamagedFiles) {
    const Conversion conv = convert(rgba_png(gradient(40, 20)));
    ASSERT_TRUE(conv.ok);
    const std::string good = conv.file;
    // Overwrites bytes at an offset without changing the length of the file, so each such case
    // differs from the good file in a single header field.
    auto with = [&](size_t at, const std::string &bytes_at) {
        std::string f = good;
        f.replace(at, bytes_at.size(), bytes_at);
        return f;
    };
    // The good file is 20x10 with a stride of 32 and 16 stored rows, 1088 + 512 = 1600 bytes. The
    // bad values sit close to the limits: texels from 1089 would end at 1601, a palette at 1024
    // would end at 2048, a stride of 24 covers the width but not whole 16-byte blocks, and borders
    // of 20 and 10 equal the width and height.
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"header only, cut", good.substr(0, 20)},
        {"texel data cut", good.substr(0, good.size() - 1)},
        {"wrong magic", with(0, "TEX\r")},
        {"zero width", with(4, std::string(2, '\0'))},
        {"negative height", with(6, "\xFF\xF0")},
        {"stride below width", with(8, std::string("\x00\x10", 2))},
        {"indexed flag 2", with(10, "\x02")},
        {"palette past the end", with(28, std::string("\x00\x00\x04\x00", 4))},
        {"texel data past the end", with(24, std::string("\x00\x00\x04\x41", 4))},
        {"swizzled pitch not whole blocks", with(8, std::string("\x00\x18", 2))},
        {"mipmap levels past the end", with(20, "\x03")},
        {"negative border count", with(12, "\xFF\xFF")},
        {"border count as wide as the picture", with(14, std::string("\x00\x14", 2))},
        {"border count as high as the picture", with(18, std::string("\x00\x0A", 2))},
    };
    for (const auto &[name, file] : cases) {
        SCOPED_TRACE(name);
        std::string error;
        TexturePtr tex(read_texfile(bytes(file), file.size(), 0, &error));
        EXPECT_FALSE(tex);
        EXPECT_FALSE(error.empty());
    }
    // The undamaged file is used here, so the refusal comes from the requested level alone.
    std::string error;
    EXPECT_FALSE(read_texfile(bytes(good), good.size(), 1, &error));
    EXPECT_EQ(error, "no mipmap level 1 (the file has 0)");
}

TEST(ReadTexfile, WidthsWhoseStrideWouldPassSixteenBits) {
    /* The decoded texture's stride is the width rounded up to 4: 32764 is
     * the widest that fits; 32765 to 32767 would wrap to -32768. */
    for (bool indexed : {true, false}) {
        for (int width : {32764, 32765, 32766, 32767}) {
            SCOPED_TRACE(std::to_string(width) + (indexed ? " indexed" : " RGBA"));
            const std::string file = linear_texfile(width, 32767, indexed);
            std::string error;
            TexturePtr tex(read_texfile(bytes(file), file.size(), 0, &error));
            if (width == 32764) {
                ASSERT_TRUE(tex) << error;
                EXPECT_EQ(tex->stride, 32764);
                uint8_t *png = nullptr;
                uint32_t png_size = 0;
                ASSERT_TRUE(create_png(tex.get(), &png, &png_size).ok());
                std::free(png);
            } else {
                EXPECT_FALSE(tex);
                EXPECT_EQ(error, "width " + std::to_string(width) +
                                     " is more than a texture holds (32764)");
            }
        }
    }
}

/* ---- Commands ---- */

/* The mapping's colour distance: an exact colour is 0 from itself, but so
 * are colours that differ by a unit or so when nearly transparent (colour
 * differences are weighted by the product of the alphas). */
uint32_t colour_distance(uint32_t c1, uint32_t c2) {
    // Picks byte i of a packed colour; byte 3 is the alpha.
    auto ch = [](uint32_t c, int i) { return int((c >> (8 * i)) & 255); };
    const uint32_t m = uint32_t(ch(c1, 3) * ch(c2, 3) + 1);
    const uint32_t da = uint32_t(std::abs(ch(c1, 3) - ch(c2, 3)));
    // The largest term is 65025 * 65026 = 4228315650, which still fits in 32 bits. Dividing each
    // of the four terms by 4 keeps their sum in range too. One step of alpha already adds 16256,
    // so a distance of 0 means equal alphas.
    uint32_t d = da * da * 65026u / 4;
    for (int i = 0; i < 3; i++) {
        const uint32_t dc = uint32_t(std::abs(ch(c1, i) - ch(c2, i)));
        // The integer division is what makes close colours equal: with both alphas at 1, m is 2
        // and a difference of 1 gives 2 / 4 = 0. At full alpha the same difference counts 16256.
        d += dc * dc * m / 4;
    }
    return d;
}

TEST(TextureCommands, Png2texThenTex2pngGivesTheHalvedImage) {
    /* Two flat colours side by side under a transparent band: the halved
     * picture has at most 256 colours, so the palette holds them all and the
     * PSP shows the resampler's output (up to colours the mapping cannot
     * tell apart). */
    Picture pic(64, 48, rgba(0, 0, 0, 0));
    for (int y = 8; y < 48; y++) {
        for (int x = 0; x < 64; x++) {
            pic.at(x, y) = x < 40 ? rgba(200, 40, 20, 255) : rgba(30, 90, 230, 255);
        }
    }
    const std::string png = rgba_png(pic);
    TexturePtr expect = decoded(pic);
    ASSERT_TRUE(shrink_texture(expect.get(), 32, 24).ok());
    const Picture want = picture_of(expect.get());
    ASSERT_LE(std::set<uint32_t>(want.pixels.begin(), want.pixels.end()).size(), 256u);

    TempDir dir;
    write_file(dir / "in.png", png);
    std::string out;
    ASSERT_EQ(run_command(cli_path() + " png2tex " + shell_quote(dir / "in.png") + " " +
                              shell_quote(dir / "out.tex"),
                          &out),
              0)
        << out;
    ASSERT_EQ(run_command(cli_path() + " tex2png " + shell_quote(dir / "out.tex") + " " +
                              shell_quote(dir / "out.png"),
                          &out),
              0)
        << out;
    const std::string shown = read_file(dir / "out.png");
    TexturePtr got = parse_png_shown(shown);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->width, 32);
    ASSERT_EQ(got->height, 24);
    const Picture seen = picture_of(got.get());
    for (size_t i = 0; i < want.pixels.size(); i++) {
        ASSERT_EQ(colour_distance(seen.pixels[i], want.pixels[i]), 0u)
            << i << ": " << std::hex << seen.pixels[i] << " for " << want.pixels[i];
    }

    /* The command gives the same bytes as the conversion itself, and
     * --path selects the special rule. */
    EXPECT_EQ(read_file(dir / "out.tex"), convert(png).file);
    const Picture big = gradient(1000, 120);
    write_file(dir / "map.png", rgba_png(big));
    ASSERT_EQ(run_command(cli_path() + " png2tex " + shell_quote(dir / "map.png") + " " +
                              shell_quote(dir / "map.tex") + " --path gfx/gui/worldmap-ui.png",
                          &out),
              0)
        << out;
    EXPECT_EQ(info_of(read_file(dir / "map.tex")).width, 512);
}

TEST(TextureCommands, BadInputAndUsage) {
    TempDir dir;
    write_file(dir / "text.png", "not an image");
    // PNG data under a .tex name: tex2png has to reject it by its content.
    write_file(dir / "image.tex", rgba_png(gradient(4, 4)));
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    // Exit status 1 stands for input that cannot be read or converted, 2 for a wrong command line
    // and 0 for help. The help cases name no files, so the option must work without them.
    const Case cases[] = {
        {"png2tex " + shell_quote(dir / "text.png") + " " + shell_quote(dir / "o.tex"), 1,
         "Failed to convert PNG image to PSP texture"},
        {"png2tex " + shell_quote(dir / "missing.png") + " " + shell_quote(dir / "o.tex"), 1,
         "cannot read"},
        {"tex2png " + shell_quote(dir / "image.tex") + " " + shell_quote(dir / "o.png"), 1,
         "not a texture file"},
        {"png2tex " + shell_quote(dir / "text.png"), 2, "wants IN.png and OUT.tex"},
        {"tex2png a b --path x", 2, "unknown option '--path'"},
        {"png2tex a b --path", 2, "missing argument for --path"},
        {"png2tex --help", 0, "--path=RELPATH"},
        {"tex2png --help", 0, "] IN.tex OUT.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(run_command(cli_path() + " " + c.args, &out), c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    // None of the failed commands may leave an output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.tex"));
    EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
}

}  // namespace

/* The memory budgeted for a texture conversion, from the header alone: the
 * decoder pads its block to rows of a multiple of 4 texels and a multiple
 * of 8 rows, so a picture is budgeted as its padded block, at no less than
 * the 4 bytes of each decoded texel. */
TEST(TextureMemory, EachPictureIsBudgetedAsItsPaddedBlock) {
    auto estimate = [](uint32_t width, uint32_t height) {
        const std::string png = make_png(width, height, 8, 6, "");
        return png_conversion_memory(png.data(), static_cast<uint32_t>(png.size()));
    };
    const std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> same[] = {
        {{1, 1}, {4, 8}},      {{3, 7}, {4, 8}},      {{5, 1}, {8, 8}},       {{100, 1}, {100, 8}},
        {{100, 9}, {100, 16}}, {{101, 9}, {104, 16}}, {{4096, 1}, {4096, 8}},
    };
    for (const auto &[size, padded] : same) {
        EXPECT_EQ(estimate(size.first, size.second), estimate(padded.first, padded.second))
            << size.first << "x" << size.second;
    }
    EXPECT_GT(estimate(1, 1), 0u);
    /* One more block of 4 x 8 texels, at 4 bytes or more each. */
    EXPECT_GE(estimate(8, 8) - estimate(4, 8), 4u * 8 * 4);
    EXPECT_GE(estimate(100, 16) - estimate(100, 8), 100u * 8 * 4);
    /* Not a PNG: nothing to budget, the conversion fails at once. */
    EXPECT_EQ(png_conversion_memory("not a png at all, but long enough", 33), 0u);
}

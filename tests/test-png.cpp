/*
 * The PNG bridge: the texture block, the empty-border counts, the
 * transforms to 8-bit RGBA, refused and damaged input, encoding, decodes on
 * several threads at once, and the conformance sets.
 */
#include "png-bridge.h"
#include "png-fixtures.h"
#include "test-support.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace ostevin;

using namespace fixtures;

namespace {

// Result of one decode() call. The texture is null when parse_png refused the input, so the tests
// check it before reading its fields.
struct Decoded {
    TexturePtr tex;
    std::string messages; /* standard error during the call */
};

Decoded decode(const std::string &png) {
    Decoded d;
    testing::internal::CaptureStderr();
    d.tex = parse_png_shown(png);
    d.messages = testing::internal::GetCapturedStderr();
    return d;
}

// Size of the Texture record rounded up to a multiple of 64, which is where the pixels are
// expected to start. A record of 65 bytes would give (65 + 63) / 64 * 64 = 128, and one of exactly
// 64 stays 64.
constexpr size_t kStructSize = (sizeof(Texture) + 63) / 64 * 64;

/* ---- The texture block ---- */

TEST(ParsePng, BlockLayoutOfFiveByThree) {
    Picture pic(5, 3);
    for (int y = 0; y < 3; y++) {
        // The largest values are 160, 160, 7 and 206, so nothing wraps. Red changes with x and
        // green with y, so swapped axes or a wrong row step would show up.
        for (int x = 0; x < 5; x++) pic.at(x, y) = rgba(x * 40, y * 80, 7, 200 + x + y);
    }
    Decoded d = decode(rgba_png(pic));
    ASSERT_TRUE(d.tex);
    EXPECT_EQ(d.messages, "");
    const Texture *t = d.tex.get();
    EXPECT_EQ(t->width, 5);
    EXPECT_EQ(t->height, 3);
    // Five texels are padded to a stride of eight. The stride counts texels, not bytes.
    EXPECT_EQ(t->stride, 8);
    EXPECT_EQ(t->indexed, 0);
    EXPECT_EQ(t->swizzled, 0);
    EXPECT_EQ(t->mipmaps, 0);
    EXPECT_EQ(t->palette, nullptr);
    EXPECT_EQ(t->pixels, reinterpret_cast<const uint8_t *>(t) + kStructSize);
    EXPECT_EQ(kStructSize % 64, 0u);
    // Texel (4, 2) lies 2 rows of 8 plus 4 = 20 texels in, at byte 80. Its expected bytes are 4 *
    // 40 = 160, 2 * 80 = 160, 7 and 200 + 4 + 2 = 206. Stepping by the width instead of the stride
    // would land on another texel.
    const uint8_t *p = t->pixels + (2 * 8 + 4) * 4;
    EXPECT_EQ(p[0], 160);
    EXPECT_EQ(p[1], 160);
    EXPECT_EQ(p[2], 7);
    EXPECT_EQ(p[3], 206);
    EXPECT_EQ(picture_of(t).pixels, pic.pixels);
    /* The block holds stride x (height rounded up to 8) texels: touching the
     * last byte is fine (ASan would catch an overrun). */
    const_cast<Texture *>(t)->pixels[8 * 8 * 4 - 1] = 1;
}

/* ---- Empty-border counts ---- */

struct BorderCase {
    const char *name;
    int width, height;
    // Positions are (x, y) pairs; the remaining texels stay transparent. An empty list makes the
    // whole image transparent.
    std::vector<std::pair<int, int>> visible; /* texels with alpha 255 */
    int l, r, t, b;
};

// Each count is one less than the number of fully transparent columns or rows on that side, and
// not below 0. With (6, 3) visible in a 10x10 image, columns 0 to 5 are empty on the left, which
// gives 5, and columns 7 to 9 on the right, which gives 2. A fully transparent image gives width -
// 1 and height - 1, hence 15 and 7 for 16x8.
TEST(ParsePng, EmptyBorderCounts) {
    const BorderCase cases[] = {
        {"single texel", 10, 10, {{6, 3}}, 5, 2, 2, 5},
        {"touching column 1 and row 0", 10, 10, {{1, 4}, {5, 0}}, 0, 3, 0, 4},
        {"two corners", 10, 10, {{0, 0}, {9, 9}}, 0, 0, 0, 0},
        {"fully transparent", 16, 8, {}, 15, 15, 7, 7},
        {"one texel image, transparent", 1, 1, {}, 0, 0, 0, 0},
    };
    for (const BorderCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The background is white with alpha 0, so a scan that looked at colour instead of alpha
        // would find no border.
        Picture pic(c.width, c.height, rgba(255, 255, 255, 0));
        for (auto [x, y] : c.visible) pic.at(x, y) = rgba(9, 9, 9, 255);
        Decoded d = decode(rgba_png(pic));
        ASSERT_TRUE(d.tex);
        EXPECT_EQ(d.tex->empty_l, c.l);
        EXPECT_EQ(d.tex->empty_r, c.r);
        EXPECT_EQ(d.tex->empty_t, c.t);
        EXPECT_EQ(d.tex->empty_b, c.b);
    }
}

TEST(ParsePng, OpaqueImageAndAlphaOneCountAsVisible) {
    Decoded opaque = decode(rgba_png(Picture(7, 5, rgba(1, 2, 3, 255))));
    ASSERT_TRUE(opaque.tex);
    // Comparing the sum with 0 covers all four sides at once, provided none of the counts is
    // negative.
    EXPECT_EQ(opaque.tex->empty_l + opaque.tex->empty_r + opaque.tex->empty_t + opaque.tex->empty_b,
              0);

    /* Black with alpha 1 is visible; white with alpha 0 is empty. */
    Picture pic(12, 12, rgba(255, 255, 255, 0));
    // With (8, 9) visible in 12x12 there are 8 empty columns on the left, 3 on the right, 9 empty
    // rows above and 2 below. One less than each gives 7, 2, 8 and 1.
    pic.at(8, 9) = rgba(0, 0, 0, 1);
    Decoded d = decode(rgba_png(pic));
    ASSERT_TRUE(d.tex);
    EXPECT_EQ(d.tex->empty_l, 7);
    EXPECT_EQ(d.tex->empty_r, 2);
    EXPECT_EQ(d.tex->empty_t, 8);
    EXPECT_EQ(d.tex->empty_b, 1);
}

/* ---- Transforms ---- */

/* A string of the bytes of a literal, NULs included. */
template <size_t N>
std::string bin(const char (&text)[N]) {
    // N includes the literal's closing NUL, so N - 1 is the length of the data. Passing the length
    // keeps embedded NULs; building the string from the pointer alone would stop at the first one
    // and turn "\x00\x05" into an empty string.
    return std::string(text, N - 1);
}

std::string trns_chunk(const std::string &data) {
    return png_chunk("tRNS", data);
}

struct TransformCase {
    const char *name;
    int depth, color_type;
    // Samples only, without the filter byte that starts a row in a PNG stream. The length depends
    // on the format: 2 bytes for 8-bit grey, 16 for 16-bit RGBA.
    std::string raw;   /* one row of 2 samples */
    std::string extra; /* PLTE / tRNS chunks */
    uint32_t expect0, expect1;
};

TEST(ParsePng, TransformsToEightBitRgba) {
    // Two palette entries of three bytes. The rows below use index 1 before index 0, so the
    // expected colours come out in the opposite order to the palette.
    const std::string plte = png_chunk("PLTE", std::string("\x10\x20\x30\xA0\xB0\xC0", 6));
    // A tRNS chunk has two meanings here. For a palette it lists alphas from entry 0 on, so the
    // single byte 0x40 applies to entry 0 and entry 1 stays 255. For grey and RGB it is a colour
    // key with two bytes per channel even at depth 8, so 00 05 matches the sample 5 and gives it
    // alpha 0. Samples of 16 bits are cut, not rounded: 0x12FF becomes 0x12.
    const TransformCase cases[] = {
        {"palette", 8, 3, bin("\x01\x00"), plte, rgba(0xA0, 0xB0, 0xC0, 255),
         rgba(0x10, 0x20, 0x30, 255)},
        {"palette with tRNS (shorter than the palette)", 8, 3, bin("\x01\x00"),
         plte + trns_chunk(bin("\x40")), rgba(0xA0, 0xB0, 0xC0, 255), rgba(0x10, 0x20, 0x30, 0x40)},
        {"grey", 8, 0, bin("\x05\xF0"), "", rgba(5, 5, 5, 255), rgba(0xF0, 0xF0, 0xF0, 255)},
        {"grey with colour key", 8, 0, bin("\x05\xF0"), trns_chunk(bin("\x00\x05")),
         rgba(5, 5, 5, 0), rgba(0xF0, 0xF0, 0xF0, 255)},
        {"grey with alpha", 8, 4, bin("\x11\x22\x33\x44"), "", rgba(0x11, 0x11, 0x11, 0x22),
         rgba(0x33, 0x33, 0x33, 0x44)},
        {"RGB", 8, 2, bin("\x01\x02\x03\x04\x05\x06"), "", rgba(1, 2, 3, 255), rgba(4, 5, 6, 255)},
        {"RGB with colour key", 8, 2, bin("\x01\x02\x03\x04\x05\x06"),
         trns_chunk(bin("\x00\x04\x00\x05\x00\x06")), rgba(1, 2, 3, 255), rgba(4, 5, 6, 0)},
        {"16-bit RGBA keeps the high bytes", 16, 6,
         bin("\x12\xFF\x34\x80\x56\x01\x78\x7F"
             "\xAB\xCD\xEF\x01\x00\xFF\xFF\x00"),
         "", rgba(0x12, 0x34, 0x56, 0x78), rgba(0xAB, 0xEF, 0x00, 0xFF)},
        {"16-bit RGB gets opaque alpha", 16, 2,
         bin("\x12\xFF\x34\x80\x56\x01\xAB\xCD\xEF\x01\x00\xFF"), "", rgba(0x12, 0x34, 0x56, 255),
         rgba(0xAB, 0xEF, 0x00, 255)},
        {"16-bit grey with alpha", 16, 4, bin("\x80\x01\x7F\xFF\x00\xFF\xFF\x00"), "",
         rgba(0x80, 0x80, 0x80, 0x7F), rgba(0, 0, 0, 0xFF)},
        {"16-bit grey with colour key", 16, 0, bin("\x12\x34\x56\x78"), trns_chunk(bin("\x12\x34")),
         rgba(0x12, 0x12, 0x12, 0), rgba(0x56, 0x56, 0x56, 255)},
    };
    for (const TransformCase &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(make_png(2, 1, c.depth, c.color_type, c.raw, c.extra));
        ASSERT_TRUE(d.tex) << d.messages;
        EXPECT_EQ(d.messages, "");
        EXPECT_EQ(texel(d.tex.get(), 0, 0), c.expect0);
        EXPECT_EQ(texel(d.tex.get(), 1, 0), c.expect1);
    }
}

/* ---- Refused and damaged input ---- */

struct RejectCase {
    const char *name;
    std::string png;
    // A text starting with "(" is searched for inside the captured line, because a source position
    // stands before it. The libpng texts must match the whole output.
    std::string message; /* expected standard error (a prefix of it for libpng errors) */
    bool prefix;
};

// Leaves out the file name and line number that precede the function name in the real message, so
// the expectations survive edits that move lines in the bridge.
std::string parse_msg(const std::string &text) {
    return "(parse_png): " + text;
}

TEST(ParsePng, RefusesUnsupportedAndDamagedInput) {
    const std::string good = rgba_png(Picture(64, 64, rgba(10, 20, 30, 255)));
    // Offset of the chunk's type field. The four length bytes lie just before it, and the data
    // starts 4 bytes after it.
    const size_t idat = good.find("IDAT");
    const std::string raw8(3 * 8, '\x01');
    // Reads only the low two bytes of the big-endian length. That is enough while the chunk is
    // shorter than 65536 bytes; the unpacked rows here come to just 64 * (1 + 256) = 16448 bytes.
    const size_t idat_len = size_t(uint8_t(good[idat - 2])) << 8 | uint8_t(good[idat - 1]);
    std::string bad_crc = good;
    // Skips the 4 type bytes and the data to reach the CRC, then flips one bit in its last byte.
    // The compressed data stays intact, so only the CRC check can object.
    bad_crc[idat + 4 + idat_len + 3] ^= 0x01;
    // The size cases sit one step past the limits: 32768 rows do not fit a signed 16-bit height,
    // and a width of 32765 would be padded to a stride of 32768, which does not fit either. The
    // "no IEND" case drops 12 bytes, the full size of an empty chunk: length, type and CRC.
    const RejectCase cases[] = {
        {"interlaced", make_png(8, 8, 8, 6, std::string(8 * 8 * 4, '\0'), "", 1),
         parse_msg("Interlaced images not supported\n"), false},
        {"4-bit palette",
         make_png(8, 3, 4, 3, std::string(3 * 4, '\0'), png_chunk("PLTE", std::string(48, '\x20'))),
         parse_msg("Bit depth 4 not supported\n"), false},
        {"1-bit grey", make_png(8, 8, 1, 0, std::string(8, '\xAA')),
         parse_msg("Bit depth 1 not supported\n"), false},
        {"too high for 16 bits", make_png(1, 32768, 8, 0, ""),
         parse_msg("Image size 1x32768 not supported (at most 32764x32767)\n"), false},
        {"stride too wide for 16 bits", make_png(32765, 1, 8, 0, ""),
         parse_msg("Image size 32765x1 not supported (at most 32764x32767)\n"), false},
        {"header promises far more than the data can hold", make_png(20000, 20000, 8, 6, ""),
         parse_msg("PNG data too short for a 20000x20000 image ("), false},
        {"zero bytes", "", "libpng error: read past end of data\n", false},
        {"signature only", kSignature, "libpng error: read past end of data\n", false},
        {"not a PNG", "Hello, this is text and not an image at all.",
         "libpng error: Not a PNG file\n", false},
        {"cut in the image data", good.substr(0, idat + 20),
         "libpng error: read past end of data\n", false},
        {"IDAT CRC wrong", bad_crc, "libpng error: IDAT: CRC error\n", false},
        {"no IEND", good.substr(0, good.size() - 12), "libpng error: read past end of data\n",
         false},
    };
    for (const RejectCase &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.png);
        EXPECT_FALSE(d.tex);
        if (c.prefix) {
            EXPECT_EQ(d.messages.rfind(c.message, 0), 0u) << d.messages;
            EXPECT_EQ(d.messages.find('\n'), d.messages.size() - 1) << d.messages;
        } else if (c.message[0] == '(') {
            /* "png-bridge.cpp:LINE(parse_png): ..." */
            EXPECT_NE(d.messages.find(".cpp:"), std::string::npos) << d.messages;
            EXPECT_NE(d.messages.find(c.message), std::string::npos) << d.messages;
        } else {
            // Equality also shows that nothing else, such as a second message or a warning, was
            // printed.
            EXPECT_EQ(d.messages, c.message);
        }
    }
    /* The largest accepted sizes still decode. */
    Decoded wide = decode(make_png(32764, 1, 8, 0, std::string(32764, '\x33')));
    ASSERT_TRUE(wide.tex) << wide.messages;
    // 32764 is already a multiple of 4, so no padding is added and the stride equals the width.
    EXPECT_EQ(wide.tex->stride, 32764);
    Decoded high = decode(make_png(1, 32767, 8, 0, std::string(32767, '\x33')));
    ASSERT_TRUE(high.tex) << high.messages;
    EXPECT_EQ(high.tex->height, 32767);
}

TEST(ParsePng, AncillaryChunksAreSkippedUnread) {
    /* A chunk header announcing 2 GiB of text (or of profile, or of a
     * suggested palette) in a tiny file: skipped, so the file is simply
     * cut short, and nothing of the announced size is allocated (the
     * memory ceiling is checked in the hostile-input table). */
    for (const char *type : {"tEXt", "zTXt", "iTXt", "sPLT", "iCCP"}) {
        SCOPED_TRACE(type);
        // A valid one-texel file, so the inserted chunk is the only reason for the failure.
        std::string png = make_png(1, 1, 8, 0, std::string(1, '\x10'));
        std::string bomb;
        // The announced length runs far past the end of the file. The IDAT and IEND that follow
        // count as part of this chunk, and the reader hits the end of the data while skipping it.
        put_be32(bomb, 0x7FFFFFF0);
        bomb += type;
        bomb += "abcd";
        // 8 bytes of signature and 25 of IHDR (4 length, 4 type, 13 data, 4 CRC) put the chunk
        // directly behind the header.
        png.insert(8 + 25, bomb);
        Decoded d = decode(png);
        EXPECT_FALSE(d.tex);
        EXPECT_EQ(d.messages, "libpng error: read past end of data\n");
    }
    /* Whole ones, larger than any chunk libpng may hold, before and after
     * the image data: the picture decodes as without them. */
    for (const char *type : {"tEXt", "zTXt", "sPLT", "iCCP", "gAMA"}) {
        SCOPED_TRACE(type);
        // 3 MiB of filler is not valid content for these chunk types, so a decoder that tried to
        // interpret it would have something to complain about.
        const std::string chunk = png_chunk(type, std::string(3 << 20, 'x'));
        std::string png = make_png(2, 2, 8, 0, "\x10\x20\x30\x40", chunk, 0, chunk);
        Decoded d = decode(png);
        ASSERT_TRUE(d.tex) << d.messages;
        // The four grey samples fill the 2x2 image row by row, so (1, 1) is the last one, 0x40.
        EXPECT_EQ(texel(d.tex.get(), 1, 1), rgba(0x40, 0x40, 0x40, 255));
        EXPECT_EQ(d.messages, "");
    }
}

TEST(ParsePng, DamageAfterTheImageDataFailsAndTheCallCanBeRepeated) {
    /* After the image data the chunks are still read and their CRCs
     * checked (not stored): a bad CRC is fatal in a critical chunk and
     * ignored in an ancillary one; a missing IEND is fatal. */
    auto with_late_chunk = [](const char *type, bool bad_crc) {
        std::string chunk = png_chunk(type, "x");
        // A chunk ends with its CRC, so this damages the checksum and leaves type and data alone.
        if (bad_crc) chunk.back() ^= 1;
        return make_png(4, 4, 8, 0, std::string(16, '\x40'), "", 0, chunk);
    };
    // In PNG the case of the first letter of a type tells ancillary (lower) from critical (upper).
    // The made-up types zzZz and ZZZZ thus cover both kinds, and with a correct CRC even the
    // unknown critical one is accepted after the image data.
    EXPECT_TRUE(decode(with_late_chunk("zzZz", false)).tex);
    EXPECT_TRUE(decode(with_late_chunk("ZZZZ", false)).tex);
    EXPECT_TRUE(decode(with_late_chunk("tEXt", true)).tex);
    /* Cut after the image data: libpng would read stale header bytes over
     * and over if the reader did not fail. */
    const std::string no_iend = with_late_chunk("zzZz", false);
    EXPECT_FALSE(decode(no_iend.substr(0, no_iend.size() - 12)).tex);
    std::string broken = with_late_chunk("ZZZZ", true);
    // Kept to show that the repeated calls leave the caller's input buffer unchanged.
    const std::string copy = broken;
    // Repeating the failing call checks that one failure does not alter the outcome of the next.
    for (int i = 0; i < 3; i++) {
        Decoded d = decode(broken);
        EXPECT_FALSE(d.tex);
        EXPECT_EQ(d.messages.rfind("libpng error: ", 0), 0u) << d.messages;
    }
    EXPECT_EQ(broken, copy);
}

/* ---- Encoding ---- */

struct Chunk {
    std::string type;
    std::string data;
};

// Walks the chunks from behind the 8-byte signature. Each takes 12 bytes of length, type and CRC
// besides its data, so an IHDR with 13 bytes of data moves pos from 8 to 33. CRCs are not checked
// here.
std::vector<Chunk> chunks_of(const std::string &png) {
    std::vector<Chunk> out;
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const auto *p = bytes(png) + pos;
        const uint32_t len = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        out.push_back({png.substr(pos + 4, 4), png.substr(pos + 8, len)});
        pos += 12 + len;
    }
    // Holds only if the lengths add up exactly, so bytes after the last chunk or a length reaching
    // past the end are reported.
    EXPECT_EQ(pos, png.size());
    return out;
}

TEST(CreatePng, RoundTripWritesOnlyHeaderDataAndEnd) {
    Picture pic(37, 21);
    for (int y = 0; y < pic.height; y++) {
        for (int x = 0; x < pic.width; x++)
            pic.at(x, y) = rgba(x * 7, y * 11, x ^ y, (x * y) & 255);
    }
    Decoded first = decode(rgba_png(pic));
    ASSERT_TRUE(first.tex);
    ASSERT_EQ(first.tex->stride, 40); /* padding that must not be encoded */
    std::memset(first.tex->pixels + 37 * 4, 0xEE, 3 * 4);

    uint8_t *data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(create_png(first.tex.get(), &data, &size).ok());
    const std::string png(reinterpret_cast<char *>(data), size);
    std::free(data);

    EXPECT_EQ(png.substr(0, 8), kSignature);
    const std::vector<Chunk> chunks = chunks_of(png);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (size_t i = 1; i + 1 < chunks.size(); i++) EXPECT_EQ(chunks[i].type, "IDAT");
    const std::string &ihdr = chunks.front().data;
    EXPECT_EQ(ihdr, std::string("\0\0\0\x25\0\0\0\x15\x08\x06\0\0\0", 13));

    Decoded second = decode(png);
    ASSERT_TRUE(second.tex);
    EXPECT_EQ(picture_of(second.tex.get()).pixels, pic.pixels);
}

TEST(CreatePng, RefusesIndexedOrSwizzledTextures) {
    Decoded d = decode(rgba_png(Picture(4, 4, rgba(1, 1, 1, 255))));
    ASSERT_TRUE(d.tex);
    const std::pair<int, int> flags[] = {{1, 0}, {0, 1}, {1, 1}};
    for (auto [indexed, swizzled] : flags) {
        d.tex->indexed = uint8_t(indexed);
        d.tex->swizzled = uint8_t(swizzled);
        uint8_t *data = reinterpret_cast<uint8_t *>(0x1234);
        uint32_t size = 77;
        const Result encoded = create_png(d.tex.get(), &data, &size);
        EXPECT_FALSE(encoded.ok());
        EXPECT_EQ(encoded.message(), "Invalid texture flags (indexed=" + std::to_string(indexed) +
                                         " swizzled=" + std::to_string(swizzled) + ")\n");
        EXPECT_EQ(data, reinterpret_cast<uint8_t *>(0x1234));
        EXPECT_EQ(size, 77u);
    }
}

TEST(CreatePng, LibpngErrorFailsAndLeavesOutputs) {
    Texture empty = {};
    uint8_t *data = reinterpret_cast<uint8_t *>(0x1234);
    uint32_t size = 77;
    const Result encoded = create_png(&empty, &data, &size);
    EXPECT_FALSE(encoded.ok());
    const std::string &err = encoded.message();
    EXPECT_EQ(err.rfind("libpng error: ", 0), 0u) << err;
    EXPECT_EQ(data, reinterpret_cast<uint8_t *>(0x1234));
    EXPECT_EQ(size, 77u);
}

/* ---- Where detail lines go ---- */

/* A writer that keeps the lines of one thread. */
struct LineLog final : DiagnosticWriter {
    // Lines are appended without a separator, since each brings its own newline.
    std::string text;
    void write_diagnostic(const char *line) override { text += line; }
};

TEST(ParsePng, DetailLinesReachTheFrontEndAndAThreadsOwnWriter) {
    const std::string four_bit =
        make_png(8, 3, 4, 3, std::string(3 * 4, '\0'), png_chunk("PLTE", std::string(48, '\x20')));
    /* Without a front end the line goes to standard error. */
    const std::string want = decode(four_bit).messages;
    ASSERT_NE(want.find("(parse_png): Bit depth 4 not supported\n"), std::string::npos) << want;

    ScriptedFrontend frontend;
    FrontendInstalled installed(frontend);
    Decoded d = decode(four_bit);
    EXPECT_FALSE(d.tex);
    ASSERT_EQ(frontend.diagnostics.size(), 1u);
    EXPECT_EQ(frontend.diagnostics[0], want);
    EXPECT_EQ(d.messages, want) << "the front end's default still writes to standard error";

    /* A thread's own writer takes that thread's lines and no others. */
    LineLog mine;
    std::thread other([&] {
        diag_set_thread_writer(&mine);
        TexturePtr tex = parse_png_shown(four_bit);
        diag_set_thread_writer(nullptr);
    });
    other.join();
    EXPECT_EQ(mine.text, want);
    EXPECT_EQ(frontend.diagnostics.size(), 1u);
}

/* Lines and error messages of any length arrive whole, as printf makes them. */
TEST(ParsePng, LongDetailLinesAndErrorsArriveWhole) {
    const std::string long_text(25000, 'x');
    LineLog log;
    diag_set_thread_writer(&log);
    diag_message("%s %d\n", long_text.c_str(), 42);
    DMSG("%s\n", long_text.c_str());
    // Must happen before log goes out of scope, or later messages on this thread would go to a
    // destroyed writer.
    diag_set_thread_writer(nullptr);
    // The 4 extra characters are the space, "42" and the newline.
    EXPECT_EQ(log.text.substr(0, long_text.size() + 4), long_text + " 42\n");
    const std::string warning = log.text.substr(long_text.size() + 4);
    // TestBody is the function GoogleTest generates for a TEST, so that is the name DMSG reports
    // here.
    EXPECT_NE(warning.find("(TestBody): " + long_text + "\n"), std::string::npos);
    // "(TestBody): " has 12 characters and the newline is the 13th, so this shows that nothing
    // follows the long text.
    EXPECT_EQ(warning.size() - warning.find("(TestBody): "), long_text.size() + 13);

    ScriptedFrontend frontend;
    FrontendInstalled installed(frontend);
    ui_show_error("%s: %s", "a.png", long_text.c_str());
    ASSERT_EQ(frontend.errors.size(), 1u);
    EXPECT_EQ(frontend.errors[0], "a.png: " + long_text);
}

/* ---- Threads ---- */

TEST(ParsePng, SeveralThreadsDecodeAndEncodeAtOnce) {
    Picture pic(50, 40);
    for (int y = 0; y < pic.height; y++) {
        for (int x = 0; x < pic.width; x++) pic.at(x, y) = rgba(x, y, x + y, 255 - x);
    }
    const std::string good = rgba_png(pic);
    const std::string bad = good.substr(0, good.size() / 2);
    std::atomic<int> failures{0};
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; i++) {
                const bool want_good = (i + t) % 2 == 0;
                const std::string &png = want_good ? good : bad;
                TexturePtr tex = parse_png_shown(png);
                if (bool(tex) != want_good) {
                    failures++;
                    continue;
                }
                if (!tex) continue;
                if (picture_of(tex.get()).pixels != pic.pixels) failures++;
                uint8_t *data = nullptr;
                uint32_t size = 0;
                if (!create_png(tex.get(), &data, &size).ok()) failures++;
                std::free(data);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
}

/* ---- Conformance sets ---- */

struct Row {
    std::map<std::string, std::string> fields;
    // Uses at(), so a missing column throws instead of quietly yielding an empty value.
    const std::string &operator[](const std::string &key) const { return fields.at(key); }
};

// The first line names the columns. Blank lines are skipped, surplus cells are ignored, and a
// short line leaves its last columns unset. A file that cannot be opened gives an empty list, not
// an error.
std::vector<Row> read_tsv(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> names;
    std::vector<Row> rows;
    // An empty cell between two tabs is kept, but one at the very end is lost: "a\t\tb" gives
    // three parts and "a\t" only one.
    auto split = [](const std::string &text) {
        std::vector<std::string> parts;
        std::stringstream ss(text);
        std::string part;
        while (std::getline(ss, part, '\t')) parts.push_back(part);
        return parts;
    };
    if (std::getline(in, line)) names = split(line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> parts = split(line);
        Row row;
        for (size_t i = 0; i < names.size() && i < parts.size(); i++)
            row.fields[names[i]] = parts[i];
        rows.push_back(row);
    }
    return rows;
}

/* Runs every file of a set and checks its outcome.  Files that decode in
 * libpng but are too large for the texture record, or whose header promises
 * more image data than the file can hold, are refused before libpng reads
 * their pixels. */
void check_set(const std::filesystem::path &dir, const std::map<std::string, std::string> &hashes) {
    const std::vector<Row> rows = read_tsv(dir / "EXPECTED.tsv");
    // Without this a missing or empty table would let the whole set pass with nothing checked.
    ASSERT_FALSE(rows.empty());
    int checked = 0;
    for (const Row &row : rows) {
        const std::string &file = row["file"];
        SCOPED_TRACE(file);
        const std::string png = read_file(dir / file);
        // A copy, because the outcome listed in the table is replaced below for images that exceed
        // the texture limits.
        std::string expected = row["expected"];
        std::string want_message;
        // The "-" test must come first, since std::stoul throws on text that is not a number.
        if (expected == "ok" && row["width"] != "-" && std::stoul(row["width"]) > 32764) {
            expected = "reject-size";
            want_message =
                parse_msg("Image size " + row["width"] + "x" + row["height"] + " not supported");
        } else if (file == "huge-header-short-idat.png") {
            want_message = parse_msg("PNG data too short for a 20000x20000 image");
        } else if (expected == "reject-interlaced") {
            want_message = parse_msg("Interlaced images not supported\n");
        } else if (expected == "reject-depth") {
            want_message = parse_msg("Bit depth " + row["bit_depth"] + " not supported\n");
        } else if (expected == "reject-corrupt") {
            want_message = "libpng error: " + row["libpng_message"] + "\n";
        }
        Decoded d = decode(png);
        if (expected == "ok") {
            ASSERT_TRUE(d.tex) << d.messages;
            EXPECT_EQ(d.messages, "");
            EXPECT_EQ(std::to_string(d.tex->width), row["width"]);
            EXPECT_EQ(std::to_string(d.tex->height), row["height"]);
            // The hash comes from the row itself when the table has that column, otherwise from
            // the map passed in. at() throws if the file is in neither.
            const std::string want_hash =
                row.fields.count("sha256_rgba") ? row["sha256_rgba"] : hashes.at(file);
            EXPECT_EQ(rgba_sha256(d.tex.get()), want_hash);
        } else {
            EXPECT_FALSE(d.tex);
            EXPECT_NE(d.messages.find(want_message), std::string::npos)
                << "expected " << want_message << " got " << d.messages;
            // A refusal must print exactly one line, so a message reported twice fails too.
            EXPECT_EQ(std::count(d.messages.begin(), d.messages.end(), '\n'), 1) << d.messages;
        }
        checked++;
    }
    EXPECT_EQ(checked, int(rows.size()));
}

TEST(Conformance, PngSuite) {
    REQUIRE_TESTDATA("pngsuite/EXPECTED.tsv");
    const std::filesystem::path dir = testdata_dir() / "pngsuite";
    std::map<std::string, std::string> hashes;
    // This set keeps its pixel hashes in a second table, so they are gathered by file name first.
    for (const Row &row : read_tsv(dir / "EXPECTED-RGBA.tsv"))
        hashes[row["file"]] = row["sha256_rgba"];
    check_set(dir, hashes);
}

TEST(Conformance, DamagedFiles) {
    REQUIRE_TESTDATA("png-bad/EXPECTED.tsv");
    // No separate hashes are passed, so each file expected to decode needs a sha256_rgba cell in
    // its own row.
    check_set(testdata_dir() / "png-bad", {});
}

}  // namespace

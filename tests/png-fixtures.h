/*
 * Small PNG files made in the tests: a minimal encoder that writes exactly
 * the chunks asked for (any colour type, bit depth, interlace flag, extra
 * chunks), and helpers for RGBA pictures.
 */
#ifndef OSTEVIN_TESTS_PNG_FIXTURES_H
#define OSTEVIN_TESTS_PNG_FIXTURES_H

#include "common.h"
#include "failure-lines.h"
#include "png-bridge.h"
#include "texture-ptr.h"
#include "texture.h"

#include <glib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ostevin {

namespace fixtures {

inline void put_be32(std::string &out, uint32_t v) {
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}

inline std::string png_chunk(const char *type, const std::string &data) {
    std::string out;
    put_be32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out,
             uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
    return out;
}

inline const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

/* A PNG of raw (unfiltered) rows of the file's own sample format; each row
 * gets filter type 0.  before_idat / after_idat are whole chunks. */
inline std::string make_png(uint32_t width, uint32_t height, int bit_depth, int color_type,
                            const std::string &raw_rows, const std::string &before_idat = "",
                            int interlace = 0, const std::string &after_idat = "") {
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += char(bit_depth);
    ihdr += char(color_type);
    ihdr += '\0';
    ihdr += '\0';
    ihdr += char(interlace);
    const size_t rowbytes = height ? raw_rows.size() / height : 0;
    std::string filtered;
    for (uint32_t y = 0; y < height; y++) {
        filtered += '\0';
        filtered.append(raw_rows, y * rowbytes, rowbytes);
    }
    uLongf zsize = compressBound(uLong(filtered.size()));
    std::string z(zsize, '\0');
    compress2(reinterpret_cast<Bytef *>(z.data()), &zsize,
              reinterpret_cast<const Bytef *>(filtered.data()), uLong(filtered.size()), 9);
    z.resize(zsize);
    return kSignature + png_chunk("IHDR", ihdr) + before_idat + png_chunk("IDAT", z) + after_idat +
           png_chunk("IEND", "");
}

/* An RGBA picture: texel (x, y) is pixels[y * width + x], bytes R, G, B, A
 * from the lowest byte up. */
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    Picture() = default;
    Picture(int w, int h, uint32_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
    uint32_t &at(int x, int y) { return pixels[size_t(y) * width + x]; }
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

constexpr uint32_t rgba(unsigned r, unsigned g, unsigned b, unsigned a) {
    return r | g << 8 | b << 16 | uint32_t(a) << 24;
}

inline std::string rgba_png(const Picture &pic) {
    std::string raw;
    for (uint32_t p : pic.pixels) {
        for (int c = 0; c < 4; c++) raw += char(p >> (8 * c));
    }
    return make_png(uint32_t(pic.width), uint32_t(pic.height), 8, 6, raw);
}

inline uint32_t texel(const Texture *tex, int x, int y) {
    const uint8_t *p = tex->pixels + (size_t(y) * tex->stride + x) * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

/* The texture's picture (padding left out). */
inline Picture picture_of(const Texture *tex) {
    Picture pic(tex->width, tex->height);
    for (int y = 0; y < tex->height; y++) {
        for (int x = 0; x < tex->width; x++) pic.at(x, y) = texel(tex, x, y);
    }
    return pic;
}

inline std::string sha256(const void *data, size_t size) {
    gchar *hex =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, static_cast<const guchar *>(data), size);
    std::string out(hex);
    g_free(hex);
    return out;
}

/* SHA-256 of the texture's RGBA rows, width * 4 bytes each, no padding. */
inline std::string rgba_sha256(const Texture *tex) {
    std::string rows;
    for (int y = 0; y < tex->height; y++) {
        rows.append(reinterpret_cast<const char *>(tex->pixels + size_t(y) * tex->stride * 4),
                    size_t(tex->width) * 4);
    }
    return sha256(rows.data(), rows.size());
}

/* A linear texture file of one level, height 1, whose texel data is all
 * there: only the width and stride decide whether it can be read. */
inline std::string linear_texfile(int width, int stride, bool indexed) {
    TexFileHeader h{};
    std::memcpy(h.magic, "TEX\n", 4);
    h.width = be_to_s16(int16_t(width));
    h.height = be_to_s16(1);
    h.stride = be_to_s16(int16_t(stride));
    h.indexed = indexed;
    const uint32_t pixels_offset = indexed ? 1088 : 64;
    h.pixels_offset = be_to_u32(pixels_offset);
    h.palette_offset = be_to_u32(indexed ? 64 : 0);
    std::string file(pixels_offset + size_t(stride) * 8 * (indexed ? 1 : 4), '\x7F');
    std::memcpy(file.data(), &h, sizeof(h));
    return file;
}

inline const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

/* What parse_png makes of png: the texture, or null with the failure's
 * lines written as its callers write them (failure-lines.h). */
inline TexturePtr parse_png_shown(const std::string &png) {
    Texture *tex = nullptr;
    const Result parsed = parse_png(bytes(png), uint32_t(png.size()), &tex);
    if (!parsed.ok()) write_failure_lines(parsed);
    return TexturePtr(tex);
}

}  // namespace fixtures

}  // namespace ostevin

#endif

/*
 * Reading texture files back, the way the engine loads them.
 */
#include "texture-reader.h"

#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

constexpr size_t kPaletteSize = 256 * 4;

/* A decoded level must fit the record, as a decoded PNG image does. */
constexpr int kMaxWidth = TEXTURE_MAX_WIDTH;

size_t round_up(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

std::string format(const char *fmt, long long a, long long b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), fmt, a, b);
    return buf;
}

/* Offset of byte column c of row y inside a level of pitch bytes per row. */
inline size_t texel_byte(bool swizzled, size_t pitch, size_t y, size_t c) {
    if (!swizzled) return y * pitch + c;
    return (y / 8) * 8 * pitch + (c / 16) * 128 + (y % 8) * 16 + (c % 16);
}

}  // namespace

TexFileLevel texfile_level(const TexFileInfo &info, int level) {
    const size_t texel_size = info.indexed ? 1 : 4;
    const int stride_multiple = info.indexed ? 16 : 4;
    TexFileLevel l;
    l.width = info.width;
    l.height = info.height;
    l.stride = info.stride;
    l.offset = info.pixels_offset;
    for (int i = 0;; i++) {
        l.rows = int(round_up(size_t(l.height), 8));
        l.size = size_t(l.stride) * l.rows * texel_size;
        if (i == level) return l;
        l.offset += l.size;
        l.width = (l.width + 1) / 2;
        l.height = (l.height + 1) / 2;
        l.stride = int(round_up(size_t(l.stride / 2), stride_multiple));
    }
}

bool read_texfile_info(const uint8_t *data, size_t size, TexFileInfo *info, std::string *error) {
    TexFileHeader header;
    if (size < sizeof(header)) {
        *error = format("file too short for a texture header (%lld bytes)", (long long)size);
        return false;
    }
    std::memcpy(&header, data, sizeof(header));
    if (std::memcmp(header.magic, "TEX\n", 4) != 0) {
        *error = "not a texture file (no TEX signature)";
        return false;
    }
    TexFileInfo i;
    i.width = be_to_s16(header.width);
    i.height = be_to_s16(header.height);
    i.stride = be_to_s16(header.stride);
    i.indexed = header.indexed != 0;
    i.swizzled = header.swizzled != 0;
    i.empty_l = be_to_s16(header.empty_l);
    i.empty_r = be_to_s16(header.empty_r);
    i.empty_t = be_to_s16(header.empty_t);
    i.empty_b = be_to_s16(header.empty_b);
    i.mipmaps = header.mipmaps;
    i.pixels_offset = be_to_u32(header.pixels_offset);
    i.palette_offset = be_to_u32(header.palette_offset);

    if (header.indexed > 1 || header.swizzled > 1) {
        *error = format("bad flags (indexed=%lld swizzled=%lld)", header.indexed, header.swizzled);
        return false;
    }
    if (i.width < 1 || i.height < 1) {
        *error = format("bad size %lldx%lld", i.width, i.height);
        return false;
    }
    if (i.stride < i.width) {
        *error = format("stride %lld is less than the width %lld", i.stride, i.width);
        return false;
    }
    if (i.width > kMaxWidth) {
        *error = format("width %lld is more than a texture holds (%lld)", i.width, kMaxWidth);
        return false;
    }
    const int counts[4] = {i.empty_l, i.empty_r, i.empty_t, i.empty_b};
    for (int k = 0; k < 4; k++) {
        const int limit = k < 2 ? i.width : i.height;
        if (counts[k] < 0 || counts[k] >= limit) {
            *error = format("empty-border count %lld does not fit a side of %lld texels", counts[k],
                            limit);
            return false;
        }
    }
    if (i.pixels_offset < sizeof(header)) {
        *error = format("texel data offset %lld lies inside the header", i.pixels_offset);
        return false;
    }
    if (i.indexed) {
        if (i.palette_offset < sizeof(header) || i.palette_offset > size ||
            size - i.palette_offset < kPaletteSize) {
            *error = format("palette at %lld does not fit in the %lld-byte file", i.palette_offset,
                            (long long)size);
            return false;
        }
    }
    size_t end = i.pixels_offset;
    for (int level = 0; level <= i.mipmaps; level++) {
        const TexFileLevel l = texfile_level(i, level);
        if (l.width < 1 || l.height < 1 || l.stride < l.width) {
            *error =
                format("mipmap level %lld has a stride below its width (%lld)", level, l.stride);
            return false;
        }
        const size_t pitch = size_t(l.stride) * (i.indexed ? 1 : 4);
        if (i.swizzled && pitch % 16 != 0) {
            *error =
                format("swizzled level %lld has a row pitch of %lld bytes, not a multiple of 16",
                       level, (long long)pitch);
            return false;
        }
        end = l.offset + l.size;
    }
    if (end > size) {
        *error = format("texel data needs %lld bytes, the file has %lld", (long long)end,
                        (long long)size);
        return false;
    }
    i.data_end = end;
    *info = i;
    return true;
}

Texture *read_texfile(const uint8_t *data, size_t size, int level, std::string *error) {
    TexFileInfo info;
    if (!read_texfile_info(data, size, &info, error)) return nullptr;
    if (level < 0 || level > info.mipmaps) {
        *error = format("no mipmap level %lld (the file has %lld)", level, info.mipmaps);
        return nullptr;
    }
    const TexFileLevel l = texfile_level(info, level);

    const size_t struct_size = round_up(sizeof(Texture), 64);
    const size_t stride = round_up(size_t(l.width), 4);
    const size_t block_size = struct_size + stride * round_up(size_t(l.height), 8) * 4;
    Texture *tex = static_cast<Texture *>(std::calloc(1, block_size));
    if (!tex) {
        *error = format("out of memory for a %lld-byte texture", (long long)block_size);
        return nullptr;
    }
    tex->width = int16_t(l.width);
    tex->height = int16_t(l.height);
    tex->stride = int16_t(stride);
    tex->pixels = reinterpret_cast<uint8_t *>(tex) + struct_size;
    if (level == 0) {
        tex->empty_l = int16_t(info.empty_l);
        tex->empty_r = int16_t(info.empty_r);
        tex->empty_t = int16_t(info.empty_t);
        tex->empty_b = int16_t(info.empty_b);
    }

    const uint8_t *texels = data + l.offset;
    const uint8_t *palette = data + info.palette_offset;
    const size_t pitch = size_t(l.stride) * (info.indexed ? 1 : 4);
    for (size_t y = 0; y < size_t(l.height); y++) {
        uint8_t *out = tex->pixels + y * stride * 4;
        for (size_t x = 0; x < size_t(l.width); x++, out += 4) {
            if (info.indexed) {
                std::memcpy(
                    out, palette + size_t(texels[texel_byte(info.swizzled, pitch, y, x)]) * 4, 4);
            } else {
                for (size_t c = 0; c < 4; c++) {
                    out[c] = texels[texel_byte(info.swizzled, pitch, y, x * 4 + c)];
                }
            }
        }
    }
    return tex;
}

}  // namespace ostevin

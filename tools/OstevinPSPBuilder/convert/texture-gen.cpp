/*
 * PNG file bytes to texture file bytes.  Every stage works in place inside
 * the Texture block that parse_png allocated: that block is padded to rows
 * of 4 texels and to 8 rows, which is all the room the later layouts need.
 */
#include "texture-gen.h"

#include "build-trace.h"
#include "common.h"
#include "failure-lines.h"
#include "frontend.h"
#include "path-names.h"
#include "texture-ptr.h"
#include "png-bridge.h"
#include "quantize.h"
#include "zoom.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace ostevin {

namespace {

/* Images that are cut and scaled by their own rule instead of halved. */
struct TexSpecial {
    const char *path;
    int clip_x, clip_y, clip_w, clip_h;
    float scale;
};

const TexSpecial kTexSpecials[] = {
    {"gfx/gui/worldmap-ui.png", 109, 0, 806, 101, 0.6346667f},
};

constexpr uint32_t kHeaderAlignedSize = 64;
constexpr uint32_t kPaletteSize = 256 * 4;

int round_up(int value, int multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

/* The first entry of the table for the path, ASCII case ignored. */
const TexSpecial *find_special(const char *pngpath) {
    for (const TexSpecial &entry : kTexSpecials) {
        if (path_casecmp(pngpath, entry.path) == 0) return &entry;
    }
    return nullptr;
}

/* A stage's failure on the way through generate_tex: the stage's lines,
 * then the line that names the step, of the file pngpath. */
Result step_failed(const Result &stage, const char *line, const char *pngpath) {
    return on_path(followed_by(stage, line), pngpath);
}

/* The clip and scaling by the file's own rule, or the halving. */
/* A failure of the quantizer, told by its own line for the code (the colour
 * table is the only thing it allocates) and then the converter's line. */
Result quantize_failed(QuantizeError error, const char *line) {
    std::string lines;
    switch (error) {
        case QuantizeError::out_of_memory:
            lines = "Out of memory!\n";
            break;
        case QuantizeError::bad_size:  // the converter's line says it all
        case QuantizeError::none:
            break;
    }
    return failure_lines(lines + line);
}

Result scale_texture(Texture *tex, const TexSpecial *special) {
    if (special) {
        const long new_width = std::lroundf(float(special->clip_w) * special->scale);
        const long new_height = std::lroundf(float(special->clip_h) * special->scale);
        RETURN_IF_FAILED(
            clip_texture(tex, special->clip_x, special->clip_y, special->clip_w, special->clip_h));
        return shrink_texture(tex, int(new_width), int(new_height));
    }
    if (tex->width != 1 && tex->height != 1) {
        return shrink_texture(tex, tex->width / 2, tex->height / 2);
    }
    return Result();
}

/* The steps before the palette: decode, then clip and scale by the file's
 * own rule or halve, into *tex. */
Result prepare_texture(const char *pngpath, const void *pngdata, uint32_t pngsize,
                       const std::function<void(double)> &report, TexturePtr *tex) {
    TraceSpan decoding("decode");
    Texture *decoded = nullptr;
    const Result parsed = parse_png(static_cast<const uint8_t *>(pngdata), pngsize, &decoded);
    decoding.end();
    if (!parsed.ok()) return step_failed(parsed, "Failed to parse PNG file\n", pngpath);
    tex->reset(decoded);
    report(0.05);

    const TexSpecial *special = find_special(pngpath);
    TraceSpan scaling(special ? "clip and scale" : "halve");
    const Result scaled = scale_texture(tex->get(), special);
    scaling.end();
    if (!scaled.ok()) return step_failed(scaled, "Failed to shrink image\n", pngpath);
    report(0.35);
    return Result();
}

/* The row of indices, the texel stride rounded up to 16, must fit the
 * record's 16-bit stride.  A picture 1 texel high is not halved, so its
 * texel stride can be as wide as the decoder allows; rounded up it may no
 * longer fit, and the swizzle would then run off the block. */
Result indexed_stride_fits(const Texture *tex) {
    const int new_stride = round_up(tex->stride, 16);
    if (new_stride > INT16_MAX) {
        return failure_lines(
            DMSG_TEXT("Image %dx%d too wide for an indexed texture (row of %d bytes, at most %d)\n",
                      tex->width, tex->height, new_stride, INT16_MAX));
    }
    return Result();
}

}  // namespace

bool tex_special_applies(const char *pngpath) {
    return find_special(pngpath) != nullptr;
}

Result check_tex(const char *pngpath, const void *pngdata, uint32_t pngsize, int *width_ret,
                 int *height_ret) {
    const auto no_progress = [](double) {};
    TexturePtr tex;
    RETURN_IF_FAILED(prepare_texture(pngpath, pngdata, pngsize, no_progress, &tex));
    if (const Result fits = indexed_stride_fits(tex.get()); !fits.ok()) {
        return step_failed(fits, "Failed to quantize image\n", pngpath);
    }
    if (width_ret) *width_ret = tex->width;
    if (height_ret) *height_ret = tex->height;
    return Result();
}

Result generate_tex(const char *pngpath, const void *pngdata, uint32_t pngsize, void **texdata_ret,
                    uint32_t *texsize_ret, double progress_min, double progress_max) {
    const double progress_delta = progress_max - progress_min;
    auto report = [&](double share) { ui_set_progress(progress_min + progress_delta * share); };

    TexturePtr tex;
    RETURN_IF_FAILED(prepare_texture(pngpath, pngdata, pngsize, report, &tex));

    uint32_t palette[256] = {};
    TraceSpan choosing("palette");
    /* Without a colour table there is no palette: mapping against the
     * cleared one would turn the picture black. */
    const QuantizeError generated =
        generate_palette(reinterpret_cast<const uint32_t *>(tex->pixels), tex->width, tex->height,
                         tex->stride, palette, 0, genpal_callback);
    choosing.end();
    if (generated != QuantizeError::none) {
        return on_path(quantize_failed(generated, "Failed to generate palette\n"), pngpath);
    }
    report(0.8);

    tex->palette = palette;
    TraceSpan mapping("map");
    const Result mapped = quantize_texture(tex.get());
    mapping.end();
    if (!mapped.ok()) return step_failed(mapped, "Failed to quantize image\n", pngpath);
    report(0.99);

    TraceSpan swizzling("swizzle");
    if (const Result swizzled = swizzle_texture(tex.get()); !swizzled.ok()) {
        return step_failed(swizzled, "Failed to swizzle image\n", pngpath);
    }
    void *texdata;
    uint32_t texsize;
    if (const Result made = generate_texfile(tex.get(), &texdata, &texsize); !made.ok()) {
        return step_failed(made, "Failed to generate texture file\n", pngpath);
    }
    *texdata_ret = texdata;
    *texsize_ret = texsize;
    return Result();
}

Result clip_texture(Texture *tex, int left, int top, int width, int height) {
    PRECONDITION(!tex->indexed && !tex->swizzled);
    const int old_width = tex->width;
    const int old_height = tex->height;
    if (left < 0 || top < 0 || width < 1 || height < 1 || width > old_width - left ||
        height > old_height - top) {
        return failure_lines(
            DMSG_TEXT("Clip rectangle %dx%d at (%d,%d) does not fit in a %dx%d image\n", width,
                      height, left, top, old_width, old_height));
    }
    const int new_stride = round_up(width, 4);
    /* A destination row never lies after its source row, but they may
     * overlap. */
    for (int y = 0; y < height; y++) {
        std::memmove(tex->pixels + size_t(y) * new_stride * 4,
                     tex->pixels + (size_t(top + y) * tex->stride + left) * 4, size_t(width) * 4);
    }
    auto cut = [](int16_t count, int removed) {
        return static_cast<int16_t>(count > removed ? count - removed : 0);
    };
    tex->empty_l = cut(tex->empty_l, left);
    tex->empty_t = cut(tex->empty_t, top);
    tex->empty_r = cut(tex->empty_r, old_width - left - width);
    tex->empty_b = cut(tex->empty_b, old_height - top - height);
    tex->width = static_cast<int16_t>(width);
    tex->height = static_cast<int16_t>(height);
    tex->stride = static_cast<int16_t>(new_stride);
    return Result();
}

Result shrink_texture(Texture *tex, int new_width, int new_height) {
    PRECONDITION(!tex->indexed && !tex->swizzled);
    const int old_width = tex->width;
    const int old_height = tex->height;
    if (new_width < 1 || new_height < 1 || new_width > old_width || new_height > old_height) {
        return failure_lines(DMSG_TEXT("Cannot shrink a %dx%d image to %dx%d\n", old_width,
                                       old_height, new_width, new_height));
    }
    const int new_stride = round_up(new_width, 4);
    const size_t scratch_size = size_t(new_height) * new_stride * 4;
    MallocPtr<uint8_t> scratch(static_cast<uint8_t *>(std::malloc(scratch_size)));
    if (!scratch) {
        return failure_lines(format_text("Out of memory for shrink buffer (%d bytes)\n",
                                         new_width * 4 * new_height));
    }
    ZoomInfo *zi = zoom_init(old_width, old_height, new_width, new_height, 4, tex->stride * 4,
                             new_stride * 4, 1, ZoomFilter::cubic_keys4);
    if (!zi) return failure_lines("zoom_init() failed\n");
    zoom_process(zi, tex->pixels, scratch.get());
    zoom_free(zi);

    tex->width = static_cast<int16_t>(new_width);
    tex->height = static_cast<int16_t>(new_height);
    tex->stride = static_cast<int16_t>(new_stride);
    std::memcpy(tex->pixels, scratch.get(), scratch_size);

    /* Each halving step halves the counts, less the one column or row that
     * is always left outside them. */
    int16_t *counts[] = {&tex->empty_l, &tex->empty_r, &tex->empty_t, &tex->empty_b};
    for (int w = new_width, h = new_height; h < old_height || w < old_width; w *= 2, h *= 2) {
        for (int16_t *count : counts) {
            if (*count > 0) *count = static_cast<int16_t>((*count - 1) / 2);
        }
    }
    return Result();
}

Result quantize_texture(Texture *tex) {
    PRECONDITION(!tex->indexed && !tex->swizzled && tex->palette);
    RETURN_IF_FAILED(indexed_stride_fits(tex));
    const int new_stride = round_up(tex->stride, 16);
    /* Index rows are written over the start of the texel rows while later
     * texels are still to be read; the mapping runs row by row, top to
     * bottom, and an index row is never longer than a texel row. */
    const QuantizeError mapped =
        quantize_image(reinterpret_cast<const uint32_t *>(tex->pixels), tex->stride, tex->pixels,
                       new_stride, tex->width, tex->height, tex->palette, 256, 0);
    if (mapped != QuantizeError::none) {
        return quantize_failed(mapped,
                               format_text("quantize_image() failed for level %u\n", 0u).c_str());
    }
    /* The padding would otherwise carry leftovers of the texel data (or
     * never-written memory) into the file. */
    const int width = tex->width;
    const int height = tex->height;
    for (int y = 0; y < height; y++) {
        std::memset(tex->pixels + size_t(y) * new_stride + width, 0, size_t(new_stride - width));
    }
    std::memset(tex->pixels + size_t(height) * new_stride, 0,
                size_t(round_up(height, 8) - height) * new_stride);
    tex->stride = static_cast<int16_t>(new_stride);
    tex->indexed = 1;
    return Result();
}

Result swizzle_texture(Texture *tex) {
    PRECONDITION(!tex->swizzled);
    const uint32_t pitch_words = tex->indexed ? uint32_t(tex->stride) / 4 : uint32_t(tex->stride);
    const size_t pitch = size_t(pitch_words) * 4;
    PRECONDITION(pitch % 16 == 0);
    const uint32_t scratch_size = pitch_words * 32;
    MallocPtr<uint8_t> scratch(static_cast<uint8_t *>(std::malloc(scratch_size)));
    if (!scratch) {
        return failure_lines(
            format_text("Out of memory for temporary buffer (%u bytes)\n", scratch_size));
    }
    const size_t blocks = pitch / 16;
    for (int y = 0; y < tex->height; y += 8) {
        uint8_t *band = tex->pixels + size_t(y) * pitch;
        std::memcpy(scratch.get(), band, pitch * 8);
        uint8_t *out = band;
        for (size_t block = 0; block < blocks; block++) {
            const uint8_t *in = scratch.get() + block * 16;
            for (int row = 0; row < 8; row++, out += 16) {
                std::memcpy(out, in + row * pitch, 16);
            }
        }
    }
    tex->swizzled = 1;
    return Result();
}

Result generate_texfile(const Texture *tex, void **data_ret, uint32_t *size_ret) {
    PRECONDITION(!tex->indexed || tex->palette);
    TexFileHeader header;
    std::memset(&header, 0, sizeof(header));
    std::memcpy(header.magic, "TEX\n", 4);
    header.width = be_to_s16(tex->width);
    header.height = be_to_s16(tex->height);
    header.stride = be_to_s16(tex->stride);
    header.indexed = tex->indexed;
    header.swizzled = tex->swizzled;
    header.empty_l = be_to_s16(tex->empty_l);
    header.empty_r = be_to_s16(tex->empty_r);
    header.empty_t = be_to_s16(tex->empty_t);
    header.empty_b = be_to_s16(tex->empty_b);
    header.mipmaps = tex->mipmaps;
    const uint32_t pixels_offset =
        tex->indexed ? kHeaderAlignedSize + kPaletteSize : kHeaderAlignedSize;
    header.pixels_offset = be_to_u32(pixels_offset);
    header.palette_offset = be_to_u32(tex->indexed ? kHeaderAlignedSize : 0);
    uint8_t header_buf[kHeaderAlignedSize] = {};
    std::memcpy(header_buf, &header, sizeof(header));

    /* Each mipmap level follows the one before, half its height and half
     * its stride (kept to whole 16-byte blocks), padded to 8 rows. */
    const size_t texel_size = tex->indexed ? 1 : 4;
    const int stride_multiple = tex->indexed ? 16 : 4;
    size_t total_pixels = 0;
    int level_stride = tex->stride;
    int level_height = tex->height;
    for (int level = 0; level <= tex->mipmaps; level++) {
        total_pixels += size_t(level_stride) * round_up(level_height, 8);
        level_height = (level_height + 1) / 2;
        level_stride = round_up(level_stride / 2, stride_multiple);
    }
    const size_t size = pixels_offset + total_pixels * texel_size;
    if (size > UINT32_MAX) return failure_lines("Out of memory\n");
    uint8_t *data = static_cast<uint8_t *>(std::malloc(size));
    if (!data) return failure_lines("Out of memory\n");
    std::memcpy(data, header_buf, kHeaderAlignedSize);
    if (tex->indexed) std::memcpy(data + kHeaderAlignedSize, tex->palette, kPaletteSize);
    std::memcpy(data + pixels_offset, tex->pixels, total_pixels * texel_size);
    *data_ret = data;
    *size_ret = static_cast<uint32_t>(size);
    return Result();
}

}  // namespace ostevin

/*
 * PNG data in memory to and from the Texture record, through libpng.
 *
 * libpng reports errors by calling png_error_callback, which never returns:
 * it jumps back to the recovery point of the png structure that failed.
 * Each call sets the recovery point of its own structure, so decodes and
 * encodes on several threads do not disturb each other.  The functions that
 * set a recovery point hold only raw pointers in a state record of their
 * caller's frame; that caller releases whatever the record still holds, on
 * success and failure alike, so the jump never skips a destructor.
 *
 * A failure is told in a detail line carried by the result
 * (failure-lines.h): libpng's own message is kept in the record (without
 * taking memory, as the error callback runs inside libpng), the others as
 * they arise.
 */
#include "png-bridge.h"

#include "diagnostics.h"
#include "failure-lines.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

/* The read source handed to libpng as its I/O pointer. */
struct PngSource {
    const uint8_t *data; /* the PNG bytes */
    uint32_t size;       /* their count */
    uint32_t pos;        /* bytes consumed so far */
};

/* The growable write sink. */
struct PngSink {
    uint8_t *data; /* bytes written so far (heap), null while empty */
    uint32_t size; /* their count */
};

constexpr uint32_t kMaxWidth = TEXTURE_MAX_WIDTH;
constexpr uint32_t kMaxHeight = TEXTURE_MAX_HEIGHT;
/* The largest chunk that libpng may hold in memory at once (the image data
 * is read in pieces whatever its chunk size), and how many ancillary chunks
 * it may keep. */
constexpr png_alloc_size_t kMaxChunkMalloc = 1 << 20;
constexpr png_uint_32 kMaxChunkCache = 32;

/* Deflate cannot expand data by more than 1032 to 1; an image whose raw rows
 * would need more than that from the whole file cannot be complete, and is
 * refused before its texture is allocated. */
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kDeflateSlack = 4096;

/* Failure lines of the decoder name the public function. */
#define PARSE_MSG(...) debug_text(__FILE_NAME__, __LINE__, "parse_png", __VA_ARGS__)

/* Where libpng's error callback leaves the failure line: a record's own
 * buffer (the callback may not take memory nor throw), handed to libpng as
 * its error pointer.  libpng's messages are far shorter. */
struct PngErrorText {
    char line[512] = "";
};

/* The failure of a decode or encode: libpng's line when it gave one, else
 * failure's. */
Result png_failure(const PngErrorText &error, std::string failure) {
    return failure_lines(error.line[0] ? std::string(error.line) : std::move(failure));
}

constexpr size_t struct_size() {
    return (sizeof(Texture) + 63) & ~size_t{63};
}

/* libpng does not check how many bytes a read callback delivered: a short
 * read would leave stale bytes in its buffer (which can make it loop on a
 * file cut after the image data), so running out of data is an error. */
void png_read(png_structp png, png_bytep data, png_size_t length) {
    PngSource *src = static_cast<PngSource *>(png_get_io_ptr(png));
    const uint32_t left = src->size - src->pos;
    if (length > left) png_error(png, "read past end of data");
    if (length > 0) std::memcpy(data, src->data + src->pos, length);
    src->pos += static_cast<uint32_t>(length);
}

void png_write(png_structp png, png_bytep data, png_size_t length) {
    PngSink *sink = static_cast<PngSink *>(png_get_io_ptr(png));
    if (length > UINT32_MAX - sink->size) png_error(png, "Out of memory");
    uint8_t *grown = static_cast<uint8_t *>(std::realloc(sink->data, sink->size + length));
    if (!grown) png_error(png, "Out of memory");
    std::memcpy(grown + sink->size, data, length);
    sink->data = grown;
    sink->size += static_cast<uint32_t>(length);
}

void png_flush(png_structp) {}

[[noreturn]] void png_error_callback(png_structp png, png_const_charp message) {
    auto *error = static_cast<PngErrorText *>(png_get_error_ptr(png));
    if (error) std::snprintf(error->line, sizeof(error->line), "libpng error: %s\n", message);
    png_longjmp(png, 1);
}

void png_warning_callback(png_structp, png_const_charp) {}

/*------------------------------------------------------------------------*/

/* What a decode has taken so far; the caller's frame releases it. */
struct DecodeState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Texture *texture = nullptr;
    uint8_t *row_buffer = nullptr;
    PngSource src = {};
    PngErrorText error;
    std::string failure; /* the line of a failure found by the steps */

    DecodeState() = default;
    DecodeState(const DecodeState &) = delete;
    DecodeState &operator=(const DecodeState &) = delete;
    ~DecodeState() {
        std::free(row_buffer);
        std::free(texture);
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

/* Finds the first and last texel of a row with nonzero alpha; false when
 * the whole row is transparent. */
bool visible_span(const uint8_t *row, int width, int *first, int *last) {
    int x = 0;
    while (x < width && row[x * 4 + 3] == 0) x++;
    if (x == width) return false;
    int y = width - 1;
    while (row[y * 4 + 3] == 0) y--;
    *first = x;
    *last = y;
    return true;
}

/* The steps of the decode below.  libpng may jump out of any of them back
 * to the decode's recovery point, so they hold nothing that needs
 * releasing: what they take goes into *s at once. */

/* A picture the texture can hold, and whose image data can be in the file
 * at all; false with the line in s->failure. */
bool supported_picture(DecodeState *s, png_uint_32 width, png_uint_32 height, int bit_depth,
                       int interlace_type) {
    if (interlace_type != PNG_INTERLACE_NONE) {
        s->failure = PARSE_MSG("Interlaced images not supported\n");
        return false;
    }
    if (bit_depth < 8) {
        s->failure = PARSE_MSG("Bit depth %d not supported\n", bit_depth);
        return false;
    }
    if (width > kMaxWidth || height > kMaxHeight) {
        s->failure = PARSE_MSG("Image size %ux%u not supported (at most %ux%u)\n",
                               static_cast<unsigned>(width), static_cast<unsigned>(height),
                               static_cast<unsigned>(kMaxWidth), static_cast<unsigned>(kMaxHeight));
        return false;
    }
    const uint64_t raw_size = uint64_t{height} * (1 + png_get_rowbytes(s->png, s->info));
    if (raw_size > uint64_t{s->src.size} * kMaxDeflateRatio + kDeflateSlack) {
        s->failure = PARSE_MSG("PNG data too short for a %ux%u image (%u bytes)\n",
                               static_cast<unsigned>(width), static_cast<unsigned>(height),
                               static_cast<unsigned>(s->src.size));
        return false;
    }
    return true;
}

/* Every colour type and depth is read as 8-bit RGBA: palettes and grey
 * expanded, 16 bits cut to 8, alpha from tRNS or else opaque. */
void set_rgba_transforms(DecodeState *s, int bit_depth, int color_type) {
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(s->png);
    } else if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(s->png);
    }
    if (bit_depth == 16) png_set_strip_16(s->png);
    if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(s->png);
    } else if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_RGB ||
               color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_add_alpha(s->png, 0xFF, PNG_FILLER_AFTER);
    }
    png_read_update_info(s->png, s->info);
}

/* The record and its pixels in one block, the stride rounded up to 4 and
 * the rows to 8 (as the swizzle wants them), and the row buffer; false
 * with the line in s->failure. */
bool allocate_texture(DecodeState *s, png_uint_32 width, png_uint_32 height) {
    const uint32_t alloc_width = (width + 3) & ~3u;
    const uint32_t alloc_height = (height + 7) & ~7u;
    const size_t block_size = struct_size() + size_t{alloc_width} * alloc_height * 4;
    s->texture = static_cast<Texture *>(std::malloc(block_size));
    if (!s->texture) {
        s->failure =
            PARSE_MSG("Out of memory for texture (%ux%u, %u bytes)\n", static_cast<unsigned>(width),
                      static_cast<unsigned>(height), static_cast<unsigned>(block_size));
        return false;
    }
    Texture *tex = s->texture;
    tex->width = static_cast<int16_t>(width);
    tex->height = static_cast<int16_t>(height);
    tex->stride = static_cast<int16_t>(alloc_width);
    tex->indexed = 0;
    tex->swizzled = 0;
    tex->empty_l = tex->empty_r = static_cast<int16_t>(width);
    tex->empty_t = tex->empty_b = static_cast<int16_t>(height);
    tex->mipmaps = 0;
    tex->pixels = reinterpret_cast<uint8_t *>(tex) + struct_size();
    tex->palette = nullptr;

    const size_t rowbytes = png_get_rowbytes(s->png, s->info);
    s->row_buffer = static_cast<uint8_t *>(std::malloc(rowbytes));
    if (!s->row_buffer) {
        s->failure = PARSE_MSG("Out of memory for pixel read buffer (%u bytes)\n",
                               static_cast<unsigned>(rowbytes));
        return false;
    }
    /* The transforms always give 8-bit RGBA. */
    PRECONDITION(rowbytes == size_t{width} * 4);
    return true;
}

/* Reads the rows into the texture and counts the fully transparent border
 * columns and rows on each side (stored less one, as the record keeps
 * them). */
void read_rows(DecodeState *s) {
    Texture *tex = s->texture;
    const size_t rowbytes = png_get_rowbytes(s->png, s->info);
    const int w = tex->width;
    const int h = tex->height;
    int empty_l = w, empty_r = w, empty_t = h, empty_b = h;
    for (int y = 0; y < h; y++) {
        png_read_row(s->png, s->row_buffer, nullptr);
        uint8_t *row = tex->pixels + size_t(y) * tex->stride * 4;
        std::memcpy(row, s->row_buffer, rowbytes);
        int first, last;
        if (visible_span(row, w, &first, &last)) {
            if (first < empty_l) empty_l = first;
            if (w - 1 - last < empty_r) empty_r = w - 1 - last;
            if (y < empty_t) empty_t = y;
            if (h - 1 - y < empty_b) empty_b = h - 1 - y;
        }
    }
    std::free(s->row_buffer);
    s->row_buffer = nullptr;
    tex->empty_l = static_cast<int16_t>(empty_l > 0 ? empty_l - 1 : 0);
    tex->empty_r = static_cast<int16_t>(empty_r > 0 ? empty_r - 1 : 0);
    tex->empty_t = static_cast<int16_t>(empty_t > 0 ? empty_t - 1 : 0);
    tex->empty_b = static_cast<int16_t>(empty_b > 0 ? empty_b - 1 : 0);
}

/* The decode proper.  Sets the recovery point, so it keeps nothing of its
 * own that needs releasing: everything lives in *s.  On success the texture
 * is left in s->texture. */
__attribute__((noinline)) bool decode_png(DecodeState *s) {
    if (setjmp(png_jmpbuf(s->png))) return false;

    png_set_read_fn(s->png, &s->src, png_read);
    /* Hostile files: no chunk larger than any the conversion needs, and
     * none of the ancillary chunks at all (text, profiles, suggested
     * palettes...): they are skipped without being read into memory.  Only
     * IHDR, PLTE, tRNS, IDAT and IEND are kept.  The picture's size is
     * checked next, before libpng allocates anything by it (its own size
     * limits would only say "Invalid IHDR data"). */
    png_set_chunk_malloc_max(s->png, kMaxChunkMalloc);
    png_set_chunk_cache_max(s->png, kMaxChunkCache);
    png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(s->png, s->info);
    png_uint_32 width, height;
    int bit_depth, color_type, interlace_type;
    png_get_IHDR(s->png, s->info, &width, &height, &bit_depth, &color_type, &interlace_type,
                 nullptr, nullptr);
    if (!supported_picture(s, width, height, bit_depth, interlace_type)) return false;
    set_rgba_transforms(s, bit_depth, color_type);
    if (!allocate_texture(s, width, height)) return false;
    read_rows(s);
    png_read_end(s->png, nullptr);
    return true;
}

/*------------------------------------------------------------------------*/

/* What an encode has taken so far; the caller's frame releases it. */
struct EncodeState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSink sink = {};
    png_bytep *rows = nullptr;
    PngErrorText error;
    std::string failure; /* the line of a failure found by the steps */

    EncodeState() = default;
    EncodeState(const EncodeState &) = delete;
    EncodeState &operator=(const EncodeState &) = delete;
    ~EncodeState() {
        std::free(rows);
        std::free(sink.data);
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

/* The encode proper; like decode_png it keeps everything in *s.  On success
 * the PNG bytes are left in s->sink. */
__attribute__((noinline)) bool encode_png(EncodeState *s, const Texture *texture) {
    if (setjmp(png_jmpbuf(s->png))) return false;

    png_set_write_fn(s->png, &s->sink, png_write, png_flush);
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(texture->width),
                 static_cast<png_uint_32>(texture->height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(s->png, 9);
    png_set_compression_mem_level(s->png, 9);
    png_set_compression_window_bits(s->png, 15);

    const int height = texture->height;
    s->rows = static_cast<png_bytep *>(std::malloc(sizeof(png_bytep) * size_t(height)));
    if (!s->rows) {
        s->failure = format_text("Out of memory for %d row pointers\n", height);
        return false;
    }
    for (int y = 0; y < height; y++) {
        s->rows[y] = texture->pixels + size_t(y) * texture->stride * 4;
    }
    png_set_rows(s->png, s->info, s->rows);
    png_write_png(s->png, s->info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

Result parse_png(const uint8_t *data, uint32_t size, Texture **texture_ret) {
    DecodeState state;
    state.src.data = data;
    state.src.size = size;
    state.src.pos = 0;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state.error, png_error_callback,
                                       png_warning_callback);
    if (!state.png) return failure_lines(std::string());
    state.info = png_create_info_struct(state.png);
    if (!state.info) return failure_lines(std::string());
    if (!decode_png(&state)) return png_failure(state.error, std::move(state.failure));
    *texture_ret = state.texture;
    state.texture = nullptr;
    return Result();
}

Result create_png(const Texture *texture, uint8_t **data_ret, uint32_t *size_ret) {
    if (texture->indexed || texture->swizzled) {
        return failure_lines(format_text("Invalid texture flags (indexed=%d swizzled=%d)\n",
                                         texture->indexed, texture->swizzled));
    }
    EncodeState state;
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.error, png_error_callback,
                                        png_warning_callback);
    if (!state.png) return failure_lines(std::string());
    state.info = png_create_info_struct(state.png);
    if (!state.info) return failure_lines(std::string());
    if (!encode_png(&state, texture)) return png_failure(state.error, std::move(state.failure));
    *data_ret = state.sink.data;
    *size_ret = state.sink.size;
    state.sink.data = nullptr;
    return Result();
}

}  // namespace ostevin

/*
 * The texture-file reader and tex2png's encoding: every level of a file
 * that reads, as a PNG.
 *
 * Random bytes seldom make a header whose width, stride and size agree
 * with a file large enough to hold the texels, and the faults live just
 * there (a width of 32765 rounds up to a stride past 16 bits).  So besides
 * plain files (first byte even) the harness takes a compact form (first
 * byte odd): a 32-byte header, a 4-byte big-endian file length of up to
 * 1 MiB and a bit more, and a pattern that fills the file after the header.  The custom
 * mutator walks the header's width, height, stride, offsets and the length
 * around the limits and around the size the header asks for.
 */
#include "common.h"
#include "fuzz-common.h"
#include "png-bridge.h"
#include "texture-reader.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ostevin;

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

constexpr size_t kCompactHeader = 1 + 32 + 4;             /* mode, header, length */
constexpr uint32_t kMaxCompactLength = (1u << 20) + 4096; /* 32767 x 8 RGBA texels */
constexpr size_t kMaxEncoded = 128 * 128; /* texels of the largest level encoded as PNG */

/* The file a compact input stands for. */
std::vector<uint8_t> expand(const uint8_t *data, size_t size) {
    uint8_t header[32] = {};
    std::memcpy(header, data + 1, std::min<size_t>(32, size - 1));
    std::memcpy(header, "TEX\n", 4);
    uint32_t length = 0;
    for (size_t k = 33; k < 37 && k < size; k++) length = length << 8 | data[k];
    length %= kMaxCompactLength + 1;
    std::vector<uint8_t> file(std::max<size_t>(length, 32), 0);
    std::memcpy(file.data(), header, 32);
    const uint8_t *pattern = data + std::min(size, kCompactHeader);
    const size_t pattern_size = size - std::min(size, kCompactHeader);
    if (pattern_size > 0 && file.size() > 32) {
        /* The pattern once, then the filled part copied onto the rest. */
        size_t filled = std::min(pattern_size, file.size() - 32);
        std::memcpy(file.data() + 32, pattern, filled);
        while (32 + filled < file.size()) {
            const size_t n = std::min(filled, file.size() - 32 - filled);
            std::memcpy(file.data() + 32 + filled, file.data() + 32, n);
            filled += n;
        }
    }
    return file;
}

void read_all_levels(const uint8_t *file, size_t size) {
    TexFileInfo info;
    std::string error;
    if (!read_texfile_info(file, size, &info, &error)) return;
    for (int level = 0; level <= info.mipmaps; level++) {
        Texture *tex = read_texfile(file, size, level, &error);
        if (!tex) std::abort(); /* a checked header must read */
        if (size_t(tex->width) * tex->height <= kMaxEncoded) {
            uint8_t *png = nullptr;
            uint32_t png_size = 0;
            if (!create_png(tex, &png, &png_size).ok()) std::abort();
            std::free(png);
        } else {
            /* Encoding a large picture at the highest compression would
             * take most of the time: the rows it would read are read here,
             * which the sanitizer checks the same way. */
            uint32_t sum = 0;
            for (int y = 0; y < tex->height; y++) {
                const uint8_t *row = tex->pixels + ptrdiff_t(y) * tex->stride * 4;
                for (int x = 0; x < tex->width * 4; x += 61) sum += row[x];
                sum += row[tex->width * 4 - 1];
            }
            volatile uint32_t sink = sum;
            (void)sink;
        }
        std::free(tex);
    }
}

void put16(uint8_t *p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    for (int b = 0; b < 4; b++) p[b] = static_cast<uint8_t>(v >> (24 - 8 * b));
}

int get16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

/* Sizes on both sides of every limit a texture has. */
int interesting_size(std::mt19937 &rng) {
    static const int kSizes[] = {0,     1,     2,     3,     4,     5,     7,      8,
                                 15,    16,    17,    31,    32,    33,    255,    256,
                                 8191,  8192,  16383, 16384, 16385, 32760, 32763,  32764,
                                 32765, 32766, 32767, -1,    -2,    -16,   -32767, -32768};
    const int v = kSizes[rng() % (sizeof(kSizes) / sizeof(kSizes[0]))];
    return rng() % 4 == 0 ? v + static_cast<int>(rng() % 9) - 4 : v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        const std::vector<uint8_t> file = expand(data, size);
        read_all_levels(file.data(), file.size());
    } else {
        read_all_levels(data + 1, size - 1);
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::mt19937 rng(seed);
    if (rng() % 3 == 0 || max_size < kCompactHeader) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    /* A compact input, its header walked around the limits. */
    if (size < kCompactHeader) {
        std::memset(data + size, 0, kCompactHeader - size);
        size = kCompactHeader;
    }
    data[0] |= 1;
    uint8_t *h = data + 1;
    const int rounds = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < rounds; r++) {
        switch (rng() % 8) {
            case 0:
                put16(h + 4, interesting_size(rng));
                break; /* width */
            case 1:
                put16(h + 6, interesting_size(rng));
                break; /* height */
            case 2:
                put16(h + 8, interesting_size(rng));
                break; /* stride */
            case 3:
                put16(h + 8, get16(h + 4) + static_cast<int>(rng() % 20) - 2);
                break;
            case 4:
                h[10] = rng() % 4 ? rng() % 2 : rng();
                h[11] = rng() % 4 ? rng() % 2 : rng();
                break;
            case 5:
                h[20] = rng() % 4 ? rng() % 4 : rng();
                break; /* mipmaps */
            case 6:    /* offsets: the usual ones, or anywhere */
                put32(h + 24, rng() % 2 ? (h[10] ? 1088 : 64) : rng());
                put32(h + 28, rng() % 2 ? 64 : rng());
                break;
            default:
                break;
        }
    }
    /* The length: what the header's base level needs, give or take. */
    const uint64_t texel = h[10] ? 1 : 4;
    const int stride = get16(h + 8), height = get16(h + 6);
    uint64_t need = get32(h + 24);
    if (stride > 0 && height > 0) need += uint64_t(stride) * ((height + 7) / 8 * 8) * texel;
    const int64_t delta = rng() % 2 ? 0 : static_cast<int64_t>(rng() % 64) - 32;
    const uint64_t length = std::min<uint64_t>(kMaxCompactLength, need + delta);
    put32(data + 33, static_cast<uint32_t>(length));
    return size;
}

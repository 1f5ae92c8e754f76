/*
 * Stage figures of the texture pipeline's two numeric steps: the resampler
 * (halving with the six-point cubic in alpha mode) and the palette quantizer
 * (colour table and median cut, then the nearest-entry mapping), each beside
 * the plain algorithm it replaces, measured in the same run.
 *
 *   quantize_bench [size]     (default 512: a size x size image)
 */
#include "quantize-internal.h"
#include "quantize-reference.h"
#include "quantize.h"
#include "zoom.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_set>
#include <vector>

using namespace ostevin;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* A photograph-like image: smooth gradients with noise, partly transparent. */
std::vector<uint32_t> make_image(uint32_t w, uint32_t h) {
    // The seed is fixed and the standard defines this generator's output, so a given size yields
    // the same image on every run.
    std::mt19937 rng(7);
    std::vector<uint32_t> img(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            // The mask wraps instead of clamping: at w = 512, x = 511 gives 254, and noise of 9
            // makes 263, which is stored as 7.
            const uint32_t r = (x * 255 / w + rng() % 10) & 0xFF;
            const uint32_t g = (y * 255 / h + rng() % 10) & 0xFF;
            const uint32_t b = ((x + y) * 127 / w + rng() % 10) & 0xFF;
            // Alpha climbs from 0 over the left eighth: at w = 512, x = 32 gives 32 * 255 / 64 =
            // 127, and from x = 64 on it is 255. With w below 8 the first test fails for every x,
            // so the division by zero is not reached.
            const uint32_t a = x < w / 8 ? (x * 255 / (w / 8)) : 255;
            // Red sits in the lowest byte, so on a little-endian machine the bytes in memory run
            // R, G, B, A.
            img[static_cast<size_t>(y) * w + x] = a << 24 | b << 16 | g << 8 | r;
        }
    }
    return img;
}

/* Ends the benchmark when a quantizer call did not do its work. */
void must_succeed(QuantizeError error, const char *what) {
    if (error == QuantizeError::none) return;
    std::fprintf(stderr, "quantize_bench: %s failed\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    const uint32_t size = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 512;
    if (size < 16) {
        std::fprintf(stderr, "Usage: %s [size >= 16]\n", argv[0]);
        return 2;
    }
    const uint32_t w = size, h = size;
    const std::vector<uint32_t> img = make_image(w, h);
    const size_t pixels = img.size();
    const size_t distinct = std::unordered_set<uint32_t>(img.begin(), img.end()).size();
    std::printf("image %ux%u, %zu distinct colours\n", w, h, distinct);

    /* Resampler: the image (as RGBA bytes) at twice the size, halved. */
    {
        const int big = static_cast<int>(2 * size);
        std::vector<uint8_t> src(static_cast<size_t>(big) * big * 4);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        std::vector<uint8_t> dest(pixels * 4);
        auto t0 = std::chrono::steady_clock::now();
        ZoomInfo *zi = zoom_init(big, big, static_cast<int>(w), static_cast<int>(h), 4, big * 4,
                                 static_cast<int>(w) * 4, 1, ZoomFilter::cubic_keys4);
        const double t_init = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        zoom_process(zi, src.data(), dest.data());
        const double t_zoom = seconds_since(t0);
        zoom_free(zi);
        std::printf("zoom %dx%d -> %ux%u (cubic, alpha): init %.2f ms, process %.1f ms\n", big, big,
                    w, h, t_init * 1e3, t_zoom * 1e3);
    }

    /* Palette. */
    std::vector<uint32_t> palette(256, 0);
    auto t0 = std::chrono::steady_clock::now();
    QuantizeContext ctx;
    ctx.colortable = static_cast<ColorInfo *>(std::calloc(pixels, sizeof(ColorInfo)));
    const uint32_t ncolors =
        generate_colortable(ctx, img.data(), w, h, w, palette.data(), 0, nullptr);
    const double t_table = seconds_since(t0);
    std::free(ctx.colortable);
    t0 = std::chrono::steady_clock::now();
    const QuantizeError generated =
        generate_palette(img.data(), w, h, w, palette.data(), 0, nullptr);
    const double t_palette = seconds_since(t0);
    must_succeed(generated, "generate_palette");
    std::printf("colour table (hashed): %u colours in %.1f ms; whole palette %.1f ms\n", ncolors,
                t_table * 1e3, t_palette * 1e3);

    /* The linear list on a crop small enough to finish. */
    {
        const uint32_t cw = std::min<uint32_t>(w, 128), ch = std::min<uint32_t>(h, 128);
        std::vector<uint32_t> crop(static_cast<size_t>(cw) * ch);
        for (uint32_t y = 0; y < ch; y++) {
            for (uint32_t x = 0; x < cw; x++)
                crop[y * cw + x] = img[static_cast<size_t>(y) * w + x];
        }
        t0 = std::chrono::steady_clock::now();
        const uint32_t n_lin =
            static_cast<uint32_t>(plain_colortable(crop, cw, ch, cw, palette.data(), 0).size());
        const double t_lin = seconds_since(t0);
        QuantizeContext c2;
        c2.colortable = static_cast<ColorInfo *>(std::calloc(crop.size(), sizeof(ColorInfo)));
        t0 = std::chrono::steady_clock::now();
        const uint32_t n_hash =
            generate_colortable(c2, crop.data(), cw, ch, cw, palette.data(), 0, nullptr);
        const double t_hash = seconds_since(t0);
        std::free(c2.colortable);
        std::printf("crop %ux%u (%u colours): linear list %.1f ms, hashed %.2f ms, ratio %.0fx\n",
                    cw, ch, n_lin == n_hash ? n_lin : 0, t_lin * 1e3, t_hash * 1e3, t_lin / t_hash);
    }

    /* Mapping: the cached mapping beside the plain search of every pixel. */
    std::vector<uint8_t> out(pixels), plain(pixels);
    t0 = std::chrono::steady_clock::now();
    const QuantizeError mapped =
        quantize_image(img.data(), static_cast<int32_t>(w), out.data(), static_cast<int32_t>(w),
                       static_cast<int32_t>(w), static_cast<int32_t>(h), palette.data(), 256, 0);
    const double t_map = seconds_since(t0);
    must_succeed(mapped, "quantize_image");
    t0 = std::chrono::steady_clock::now();
    for (size_t p = 0; p < pixels; p++) plain[p] = plain_nearest(palette.data(), img[p]);
    const double t_plain = seconds_since(t0);
    std::printf("mapping: %.1f ms (plain search %.1f ms, ratio %.1fx)%s\n", t_map * 1e3,
                t_plain * 1e3, t_plain / t_map, out == plain ? "" : "  RESULTS DIFFER");
    std::printf("palette + mapping: %.1f ms\n", (t_palette + t_map) * 1e3);
    return out == plain ? 0 : 1;
}

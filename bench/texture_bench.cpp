/*
 * The texture conversion on made-up images, stage by stage and whole, beside
 * ImageMagick doing the same job on the same files in the same run:
 *
 *   convert IN.png -filter Catrom -resize 50% +dither -colors 256 PNG8:OUT.png
 *
 * run on one thread (-limit thread 1, MAGICK_THREAD_LIMIT=1), one process
 * per file.  Ours runs on one thread too, in memory (no files).  Each figure
 * is the best of several runs.
 *
 *   texture_bench [--runs N] [--convert PROGRAM]
 */
#include "frontend.h"
#include "png-bridge.h"
#include "quantize.h"
#include "texture-gen.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace ostevin;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows are packed with no padding, so texel (x, y) is pixels[y * width + x]; encode adds the
// padding that Texture gets.
struct Image {
    int width, height;
    std::vector<uint32_t> pixels; /* bytes R, G, B, A */
};

// Clamps each channel to 0..255 first, so callers may overshoot: pack(-8, 300, 10, 255) gives
// 0xFF0AFF00.
uint32_t pack(int r, int g, int b, int a) {
    auto c = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    return c(r) | c(g) << 8 | c(b) << 16 | c(a) << 24;
}

/* Smooth light and colour with fine grain: nearly every texel distinct. */
Image photo(int w, int h) {
    std::mt19937 rng(1);
    Image img{w, h, std::vector<uint32_t>(size_t(w) * h)};
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const double u = double(x) / w, v = double(y) / h;
            const double light = 0.6 + 0.4 * std::sin(6.0 * u + 3.0 * std::sin(4.0 * v));
            // The remainder 0..16 becomes -8..8. One value serves all three channels, so the grain
            // changes brightness and leaves hue mostly alone.
            const int grain = int(rng() % 17) - 8;
            img.pixels[size_t(y) * w + x] =
                pack(int(255 * light * (0.5 + 0.5 * std::sin(9 * u))) + grain,
                     int(255 * light * (0.5 + 0.5 * std::cos(7 * v + 2 * u))) + grain,
                     int(255 * light * (0.4 + 0.3 * std::sin(5 * (u + v)))) + grain, 255);
        }
    }
    return img;
}

/* A shaded blob with a soft edge, centred in a w x h cell at (x0, y0). */
void draw_sprite(Image &img, int x0, int y0, int w, int h, std::mt19937 &rng) {
    const double cx = x0 + w / 2.0, cy = y0 + h / 2.0;
    // The radius is 0.25 to 0.448 of the cell, 32 to about 57 texels in a 128 cell, so the blob
    // stays clear of the cell's border.
    const double rx = w * (0.25 + 0.2 * (rng() % 100) / 100.0);
    const double ry = h * (0.25 + 0.2 * (rng() % 100) / 100.0);
    const int base_r = int(rng() % 256), base_g = int(rng() % 256), base_b = int(rng() % 256);
    for (int y = y0; y < y0 + h; y++) {
        for (int x = x0; x < x0 + w; x++) {
            // Adding 0.5 measures from the texel's centre. Dividing by the radii makes d 0 in the
            // middle and 1 on the ellipse's edge; texels beyond it are left as the caller made
            // them, transparent here.
            const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
            const double d = std::sqrt(dx * dx + dy * dy);
            if (d >= 1.0) continue;
            const double shade = 1.0 - 0.6 * d;
            // The outer 15% of the radius fades out: d = 0.925 gives 255 * 0.075 / 0.15, about
            // 127.
            const int alpha = d > 0.85 ? int(255 * (1.0 - d) / 0.15) : 255;
            img.pixels[size_t(y) * img.width + x] =
                pack(int(base_r * shade + 40 * dx), int(base_g * shade + 40 * dy),
                     int(base_b * shade), alpha);
        }
    }
}

Image sprite_sheet(int w, int h) {
    std::mt19937 rng(2);
    Image img{w, h, std::vector<uint32_t>(size_t(w) * h, 0)};
    // Only whole 128 cells are visited, 8 x 4 of them in a 1024 x 512 sheet. The skip test and
    // draw_sprite draw from one generator, so changing how many numbers either takes alters the
    // later cells.
    for (int y = 0; y + 128 <= h; y += 128) {
        for (int x = 0; x + 128 <= w; x += 128) {
            if (rng() % 3 == 0) continue; /* empty cells */
            draw_sprite(img, x, y, 128, 128, rng);
        }
    }
    return img;
}

std::vector<Image> small_sprites(int count) {
    std::mt19937 rng(3);
    std::vector<Image> out;
    for (int i = 0; i < count; i++) {
        // Sides run from 16 to 96, so widths need not be multiples of 4 and the stride rounding in
        // encode comes into play.
        const int w = 16 + int(rng() % 81), h = 16 + int(rng() % 81);
        Image img{w, h, std::vector<uint32_t>(size_t(w) * h, 0)};
        draw_sprite(img, 0, 0, w, h, rng);
        out.push_back(std::move(img));
    }
    return out;
}

std::string encode(const Image &img) {
    const size_t stride = (size_t(img.width) + 3) / 4 * 4;
    std::vector<uint8_t> pixels(stride * img.height * 4);
    for (int y = 0; y < img.height; y++) {
        std::memcpy(&pixels[size_t(y) * stride * 4], &img.pixels[size_t(y) * img.width],
                    size_t(img.width) * 4);
    }
    Texture tex{};
    tex.width = int16_t(img.width);
    tex.height = int16_t(img.height);
    tex.stride = int16_t(stride);
    tex.pixels = pixels.data();
    uint8_t *data = nullptr;
    uint32_t size = 0;
    if (!create_png(&tex, &data, &size).ok()) {
        std::fprintf(stderr, "texture_bench: cannot encode a test image\n");
        std::exit(1);
    }
    std::string png(reinterpret_cast<char *>(data), size);
    std::free(data);
    return png;
}

// pngs and files run in parallel, and megapixels counts source texels before halving, the basis of
// the throughput figures.
struct Set {
    const char *name;
    std::vector<std::string> pngs;
    std::vector<std::string> files; /* the same PNGs on disk, for convert */
    double megapixels = 0;
};

// STAGES is the count and sizes the arrays; kStageNames must keep the same order.
enum Stage { DECODE, SHRINK, PALETTE, MAPPING, SWIZZLE, STAGES };
const char *const kStageNames[STAGES] = {"decode", "shrink", "palette", "mapping", "swizzle"};

/* A stage of the set's conversion failed: the figures would mean nothing. */
void stage_must_succeed(const Result &stage) {
    if (stage.ok()) return;
    std::fprintf(stderr, "texture_bench: a stage failed:\n%s", stage.message().c_str());
    std::exit(1);
}

/* One pass of the pipeline's stages over a set, timed stage by stage (the
 * same steps and arguments as generate_tex). */
void time_stages(const Set &set, double seconds[STAGES]) {
    for (int s = 0; s < STAGES; s++) seconds[s] = 0;
    for (const std::string &png : set.pngs) {
        Clock::time_point t = Clock::now();
        Texture *tex = nullptr;
        const Result parsed =
            parse_png(reinterpret_cast<const uint8_t *>(png.data()), uint32_t(png.size()), &tex);
        seconds[DECODE] += seconds_since(t);
        stage_must_succeed(parsed);
        t = Clock::now();
        if (tex->width != 1 && tex->height != 1)
            stage_must_succeed(shrink_texture(tex, tex->width / 2, tex->height / 2));
        seconds[SHRINK] += seconds_since(t);
        uint32_t palette[256] = {};
        t = Clock::now();
        const QuantizeError generated =
            generate_palette(reinterpret_cast<const uint32_t *>(tex->pixels), tex->width,
                             tex->height, tex->stride, palette, 0, genpal_callback);
        seconds[PALETTE] += seconds_since(t);
        if (generated != QuantizeError::none) {
            std::fprintf(stderr, "texture_bench: no memory for the palette\n");
            std::exit(1);
        }
        tex->palette = palette;
        t = Clock::now();
        stage_must_succeed(quantize_texture(tex));
        seconds[MAPPING] += seconds_since(t);
        t = Clock::now();
        stage_must_succeed(swizzle_texture(tex));
        void *file = nullptr;
        uint32_t size = 0;
        stage_must_succeed(generate_texfile(tex, &file, &size));
        seconds[SWIZZLE] += seconds_since(t);
        std::free(file);
        std::free(tex);
    }
}

double time_whole(const Set &set) {
    const Clock::time_point t = Clock::now();
    for (const std::string &png : set.pngs) {
        void *file = nullptr;
        uint32_t size = 0;
        stage_must_succeed(
            generate_tex("gfx/bench.png", png.data(), uint32_t(png.size()), &file, &size, 0, 1));
        std::free(file);
    }
    return seconds_since(t);
}

// The time includes starting a shell and a convert process per file. Each output overwrites the
// last, and the first failure ends the pass with -1 so that a partial time is not used.
double time_convert(const Set &set, const std::string &convert, const std::string &out_dir) {
    const Clock::time_point t = Clock::now();
    for (const std::string &file : set.files) {
        const std::string cmd =
            "MAGICK_THREAD_LIMIT=1 '" + convert + "' -limit thread 1 '" + file +
            "' -filter Catrom -resize 50% +dither -colors 256 'PNG8:" + out_dir + "/out.png'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "texture_bench: failed: %s\n", cmd.c_str());
            return -1;
        }
    }
    return seconds_since(t);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 5;
    std::string convert =
        std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--convert") && i + 1 < argc) {
            convert = argv[++i];
        } else {
            std::fprintf(stderr, "Usage: texture_bench [--runs N] [--convert PROGRAM]\n");
            return 2;
        }
    }
    // atoi turns unreadable text into 0; with no run at all the best times would stay at their
    // 1e30 start.
    if (runs < 1) runs = 1;

    char tmpl[] = "/tmp/texture-bench-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array and dir is
    // copied afterwards.
    if (!mkdtemp(tmpl)) {
        std::perror("texture_bench: mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;

    std::fprintf(stderr, "Making the test images...\n");
    std::vector<Set> sets;
    auto add_set = [&](const char *name, const std::vector<Image> &images) {
        Set set{name, {}, {}, 0};
        for (const Image &img : images) {
            set.pngs.push_back(encode(img));
            set.files.push_back(dir + "/" + name + "-" + std::to_string(set.files.size()) + ".png");
            // The temporary stream closes at the end of this statement, so the file is written out
            // before convert reads it.
            std::ofstream(set.files.back(), std::ios::binary) << set.pngs.back();
            set.megapixels += img.width * double(img.height) / 1e6;
        }
        sets.push_back(std::move(set));
    };
    add_set("photo-1024x1024", {photo(1024, 1024)});
    add_set("sheet-1024x512", {sprite_sheet(1024, 512)});
    add_set("100-sprites", small_sprites(100));

    std::printf(
        "Texture conversion, one thread; best of %d runs.  Stage figures are megapixels\n"
        "of the source images per second (so they add up like times).  ImageMagick:\n"
        "%s -limit thread 1 (MAGICK_THREAD_LIMIT=1) IN.png -filter Catrom -resize 50%%\n"
        "+dither -colors 256 PNG8:OUT.png, one process per file.\n\n",
        runs, convert.c_str());
    std::printf("%-16s %7s |", "images", "Mpx");
    for (const char *name : kStageNames) std::printf(" %8s", name);
    std::printf(" | %8s %9s %10s %7s\n", "whole", "ours ms", "convert ms", "ratio");

    bool all_fast = true;
    for (const Set &set : sets) {
        double best[STAGES];
        for (int s = 0; s < STAGES; s++) best[s] = 1e30;
        double whole = 1e30, theirs = 1e30;
        for (int r = 0; r < runs; r++) {
            // Each minimum is kept on its own, so the best stage times can come from different
            // runs and need not sum to the best whole time.
            double seconds[STAGES];
            time_stages(set, seconds);
            for (int s = 0; s < STAGES; s++) best[s] = std::min(best[s], seconds[s]);
            whole = std::min(whole, time_whole(set));
            const double t = time_convert(set, convert, dir);
            // A failed pass returns -1, which would otherwise win the minimum.
            if (t >= 0) theirs = std::min(theirs, t);
        }
        std::printf("%-16s %7.3f |", set.name, set.megapixels);
        // Megapixels over seconds: 1.048576 megapixels in 10 ms prints 104.9.
        for (int s = 0; s < STAGES; s++) std::printf(" %8.1f", set.megapixels / best[s]);
        std::printf(" | %8.1f %9.2f", set.megapixels / whole, whole * 1e3);
        if (theirs < 1e30) {
            std::printf(" %10.2f %6.1fx\n", theirs * 1e3, theirs / whole);
            // 30 ms against 15 ms is exactly 2.0 and still meets the goal. The verdict is only
            // printed; the exit status stays 0.
            if (theirs / whole < 2.0) all_fast = false;
        } else {
            std::printf(" %10s %7s\n", "-", "-");
        }
    }
    std::printf("\nratio = convert time / our time (goal: at least 2x on every set): %s\n",
                all_fast ? "met" : "NOT met");
    std::filesystem::remove_all(dir);
    return 0;
}

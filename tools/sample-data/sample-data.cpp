/*
 * Sample PC data folders of our own making.  A folder has the layout the
 * builder checks (data, gfx, mus, scripts, sfx, vox and the title logo) and
 * holds every kind of file a build meets: PNG images in every form the
 * builder converts and in odd sizes, the world-map strip the texture step
 * cuts specially, Ogg Vorbis at several rates and channel counts, data files
 * that are copied as they are, decoys that only look like images, and
 * scripts that the build leaves out.
 */
#include "sample-data.h"

#include "data-folder.h"
#include "sample-media.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>

namespace ostevin {

namespace fs = std::filesystem;
using namespace sample;

namespace {

/* Makes one file's bytes from its own random source. */
using Maker = std::function<bool(Rng &, Bytes *, std::string *)>;

struct Job {
    std::string path; /* relative, "/"-separated */
    Maker make;
    std::string seed_path; /* whose seed the content uses (a copy uses its original's) */
};

/* Compression level for the sample PNGs: fast, since large folders hold
 * hundreds of MB of them. */
constexpr int kPngLevel = 2;
constexpr float kOggQuality = 0.3f;

/* ---------------------------------------------------------------- images */

/* A rounded rectangle filled with a vertical gradient and a noise texture. */
void draw_panel(Canvas &cv, float x0, float y0, float x1, float y1, float radius, const Rgba &top,
                const Rgba &bottom, uint64_t seed, float texture) {
    int ix0 = std::max(0, static_cast<int>(x0)), ix1 = std::min(cv.width, static_cast<int>(x1) + 1);
    int iy0 = std::max(0, static_cast<int>(y0)),
        iy1 = std::min(cv.height, static_cast<int>(y1) + 1);
    for (int y = iy0; y < iy1; y++) {
        float t = (y + 0.5f - y0) / std::max(1.0f, y1 - y0);
        Rgba row = mix(top, bottom, std::clamp(t, 0.0f, 1.0f));
        for (int x = ix0; x < ix1; x++) {
            float px = x + 0.5f, py = y + 0.5f;
            float qx = std::max({x0 + radius - px, px - (x1 - radius), 0.0f});
            float qy = std::max({y0 + radius - py, py - (y1 - radius), 0.0f});
            float dist = std::sqrt(qx * qx + qy * qy) - radius; /* < 0 inside */
            float cover = std::clamp(0.5f - dist, 0.0f, 1.0f);
            if (cover <= 0) continue;
            float n = texture > 0 ? 1 + texture * (fbm(seed, px / 24, py / 24, 4) - 0.5f) : 1.0f;
            cv.blend(x, y, shade(row, n), cover);
        }
    }
}

void draw_text_shadowed(Canvas &cv, std::string_view text, float x, float y, float cell,
                        const Rgba &c) {
    draw_text(cv, text, x + cell * 0.5f, y + cell * 0.5f, cell, Rgba{0, 0, 0, 0.55f});
    draw_text(cv, text, x, y, cell, c);
}

/* The title logo: a panel over the region the menu icon is cut from
 * (x 210..839, y 89..438), the game's name, a glow around it. */
Canvas draw_logo(Rng &rng, int w, int h) {
    Canvas cv(w, h);
    float hue = static_cast<float>(rng.uniform());
    draw_ellipse(cv, 525, 264, 430, 235, hsv(hue, 0.5f, 1.0f, 0.45f), 70);
    draw_panel(cv, 196, 78, 854, 450, 28, hsv(hue, 0.4f, 0.9f), hsv(hue, 0.5f, 0.6f), 0, 0);
    draw_panel(cv, 202, 84, 848, 444, 23, hsv(hue, 0.7f, 0.35f), hsv(hue + 0.08f, 0.8f, 0.12f),
               rng.next(), 0.5f);
    for (int i = 0; i < 60; i++) { /* stars */
        float r = static_cast<float>(rng.uniform(1.0, 4.5));
        draw_ellipse(cv, static_cast<float>(rng.uniform(215, 835)),
                     static_cast<float>(rng.uniform(95, 430)), r, r,
                     hsv(hue + 0.5f, 0.2f, 1.0f, static_cast<float>(rng.uniform(0.4, 1.0))), 1.5f);
    }
    const char *name = "OSTEVIN";
    float cell = 13;
    float x = 525 - text_width(name, cell) / 2;
    for (int i = 0; name[i]; i++) {
        char one[2] = {name[i], 0};
        draw_text_shadowed(cv, one, x + i * 6 * cell, 150, cell,
                           hsv(hue + 0.12f + 0.03f * i, 0.55f, 1.0f));
    }
    const char *sub = "PORTABLE EDITION";
    draw_text_shadowed(cv, sub, 525 - text_width(sub, 5) / 2, 290, 5, hsv(hue, 0.1f, 0.95f));
    draw_ellipse(cv, 525, 390, 150, 6, hsv(hue + 0.12f, 0.6f, 1.0f, 0.8f), 4);
    return cv;
}

/* The world-map strip: the part the texture step keeps (x 109..914,
 * y 0..100) is a parchment map; the rest is transparent but for a shadow. */
Canvas draw_worldmap_ui(Rng &rng) {
    Canvas cv(1024, 128);
    draw_panel(cv, 112, 103, 918, 114, 6, Rgba{0, 0, 0, 0.35f}, Rgba{0, 0, 0, 0.0f}, 0, 0);
    Rgba paper = hsv(0.1f + static_cast<float>(rng.uniform(-0.03, 0.03)), 0.35f, 0.9f);
    draw_panel(cv, 109, 0, 915, 101, 8, shade(paper, 0.7f), shade(paper, 0.55f), 0, 0);
    draw_panel(cv, 113, 4, 911, 97, 6, paper, shade(paper, 0.85f), rng.next(), 0.35f);
    float prev_x = 0, prev_y = 0;
    for (int i = 0; i < 9; i++) {
        float x = 150 + i * 90 + static_cast<float>(rng.uniform(-20, 20));
        float y = static_cast<float>(rng.uniform(30, 80));
        if (i > 0) {
            for (int d = 1; d < 12; d++) {
                float t = d / 12.0f;
                draw_ellipse(cv, prev_x + (x - prev_x) * t, prev_y + (y - prev_y) * t, 1.6f, 1.6f,
                             Rgba{0.35f, 0.2f, 0.1f, 0.8f});
            }
        }
        draw_ellipse(cv, x, y, 7, 7, hsv(static_cast<float>(rng.uniform()), 0.7f, 0.8f), 1.2f);
        draw_ellipse(cv, x - 2, y - 2, 2.5f, 2.5f, Rgba{1, 1, 1, 0.7f}, 1.0f);
        prev_x = x;
        prev_y = y;
    }
    draw_text(cv, "WORLD MAP", 512 - text_width("WORLD MAP", 2) / 2, 8, 2,
              Rgba{0.3f, 0.18f, 0.08f, 1});
    return cv;
}

/* A creature on a transparent ground, kept off the edges so its empty
 * borders are counted; soft gives it a blurred, semi-transparent rim. */
Canvas draw_sprite(Rng &rng, int w, int h, bool soft) {
    Canvas cv(w, h);
    float s = std::min(w, h);
    float edge = soft ? std::max(2.0f, s / 8) : 1.0f;
    float margin = std::max(1.0f, std::round(s * 0.08f)) + edge / 2;
    float hue = static_cast<float>(rng.uniform());
    Rgba body = hsv(hue, static_cast<float>(rng.uniform(0.4, 0.9)),
                    static_cast<float>(rng.uniform(0.5, 0.95)));
    float bx = w / 2.0f, by = h * 0.62f;
    float brx = w / 2.0f - margin, bry = h * 0.38f - margin;
    float hr = std::min(w / 2.0f - margin, h * 0.62f - bry - margin) * 0.8f;
    if (brx < 0.5f || bry < 0.5f) { /* tiny: one dot */
        draw_ellipse(cv, w / 2.0f, h / 2.0f, std::max(0.5f, w / 2.0f - 0.5f),
                     std::max(0.5f, h / 2.0f - 0.5f), body, 1.0f);
        return cv;
    }
    draw_ellipse(cv, bx, by + bry * 0.15f, brx, bry * 0.85f, shade(body, 0.5f), edge);
    draw_ellipse(cv, bx, by, brx * 0.95f, bry * 0.9f, body, edge);
    if (hr > 1) {
        float hy = by - bry * 0.9f - hr * 0.4f;
        hy = std::max(hy, margin + hr);
        draw_ellipse(cv, bx, hy, hr, hr, shade(body, 1.15f), edge);
        float eye = std::max(0.6f, hr * 0.22f);
        for (int side = -1; side <= 1; side += 2) {
            draw_ellipse(cv, bx + side * hr * 0.4f, hy - hr * 0.1f, eye, eye * 1.2f,
                         Rgba{1, 1, 1, 1}, 1.0f);
            draw_ellipse(cv, bx + side * hr * 0.4f, hy - hr * 0.05f, eye * 0.5f, eye * 0.6f,
                         Rgba{0.05f, 0.05f, 0.1f, 1}, 1.0f);
        }
    }
    draw_ellipse(cv, bx - brx * 0.3f, by - bry * 0.3f, brx * 0.25f, bry * 0.2f,
                 Rgba{1, 1, 1, 0.35f}, std::max(1.0f, edge));
    int spots = rng.range(0, 5);
    for (int i = 0; i < spots; i++) {
        float r = static_cast<float>(rng.uniform(0.05, 0.15)) * brx;
        draw_ellipse(cv, bx + static_cast<float>(rng.uniform(-0.5, 0.5)) * brx,
                     by + static_cast<float>(rng.uniform(-0.3, 0.5)) * bry, r, r, shade(body, 0.7f),
                     1.0f);
    }
    return cv;
}

/* An opaque scene: sky gradient, clouds, layered hills and fine grain. */
Canvas draw_background(Rng &rng, int w, int h) {
    Canvas cv(w, h);
    float hue = static_cast<float>(rng.uniform());
    fill_gradient(cv, hsv(hue, 0.6f, 0.45f), hsv(hue + 0.05f, 0.3f, 0.95f), false);
    uint64_t clouds = rng.next();
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float n = fbm(clouds, x / 90.0f, y / 45.0f, 5);
            float c = std::clamp((n - 0.55f) * 4, 0.0f, 1.0f) * (1 - static_cast<float>(y) / h);
            if (c > 0) cv.blend(x, y, Rgba{1, 1, 1, 0.8f}, c);
        }
    }
    int layers = rng.range(2, 4);
    for (int l = 0; l < layers; l++) {
        float base = h * (0.45f + 0.15f * l), amp = h * 0.08f;
        double f1 = rng.uniform(1.5, 3.5), f2 = rng.uniform(5, 11), p1 = rng.uniform(0, 6.28),
               p2 = rng.uniform(0, 6.28);
        Rgba ground = hsv(hue + 0.3f + 0.05f * l, 0.5f, 0.55f - 0.12f * l);
        uint64_t tex = rng.next();
        for (int x = 0; x < w; x++) {
            double u = static_cast<double>(x) / w;
            float top = base + amp * static_cast<float>(std::sin(u * f1 * 6.2832 + p1) +
                                                        0.35 * std::sin(u * f2 * 6.2832 + p2));
            for (int y = std::max(0, static_cast<int>(top)); y < h; y++) {
                float cover = std::clamp(y + 1 - top, 0.0f, 1.0f);
                float n = 0.75f + 0.5f * fbm(tex, x / 12.0f, y / 12.0f, 3);
                cv.blend(x, y, shade(ground, n), cover);
            }
        }
    }
    add_grain(cv, rng.next(), 0.025f);
    return cv;
}

enum class TileKind { brick, stone, grass };

Canvas draw_tile(Rng &rng, int w, int h, TileKind kind) {
    Canvas cv(w, h, Rgba{0, 0, 0, 1});
    float hue = static_cast<float>(rng.uniform());
    switch (kind) {
        case TileKind::brick: {
            Rgba mortar = hsv(0.1f, 0.1f, 0.75f);
            draw_rect(cv, 0, 0, w, h, mortar);
            int rows = std::max(1, h / 8), bw = std::max(4, w / 2);
            float rh = static_cast<float>(h) / rows;
            for (int r = 0; r < rows; r++) {
                int offset = (r % 2) * bw / 2;
                for (int bx = -bw; bx < w + bw; bx += bw) {
                    Rgba c = hsv(0.02f + static_cast<float>(rng.uniform(0, 0.05)), 0.65f,
                                 static_cast<float>(rng.uniform(0.45, 0.7)));
                    draw_rect(cv, bx + offset + 1, r * rh + 1, bx + offset + bw - 1,
                              (r + 1) * rh - 1, c);
                }
            }
            add_noise(cv, rng.next(), 6, 0.3f, 3);
            break;
        }
        case TileKind::stone:
            fill_gradient(cv, hsv(hue, 0.1f, 0.6f), hsv(hue, 0.15f, 0.45f), false);
            add_noise(cv, rng.next(), 20, 0.8f, 5);
            add_grain(cv, rng.next(), 0.03f);
            break;
        case TileKind::grass: {
            fill_gradient(cv, hsv(0.3f, 0.7f, 0.55f), hsv(0.28f, 0.7f, 0.45f), true);
            add_noise(cv, rng.next(), 10, 0.5f, 4);
            int blades = w * h / 12;
            for (int i = 0; i < blades; i++) {
                float x = static_cast<float>(rng.uniform(0, w)),
                      y = static_cast<float>(rng.uniform(0, h));
                draw_rect(cv, x, y, x + 1, y + static_cast<float>(rng.uniform(1, 3)),
                          hsv(0.25f + static_cast<float>(rng.uniform(0, 0.1)), 0.8f,
                              static_cast<float>(rng.uniform(0.3, 0.8))));
            }
            break;
        }
    }
    return cv;
}

/* Lays src over dst with its top left corner at (x, y). */
void paste(Canvas &dst, const Canvas &src, int x, int y) {
    for (int sy = 0; sy < src.height; sy++) {
        for (int sx = 0; sx < src.width; sx++) {
            const float *p = src.at(sx, sy);
            dst.blend(x + sx, y + sy, Rgba{p[0], p[1], p[2], p[3]}, 1.0f);
        }
    }
}

/* A sheet of tiles and props in cells, some cells left empty. */
Canvas draw_tile_sheet(Rng &rng, int side, int cell) {
    Canvas cv(side, side);
    for (int y = 0; y + cell <= side; y += cell) {
        for (int x = 0; x + cell <= side; x += cell) {
            double kind = rng.uniform();
            if (kind < 0.15) continue;
            if (kind < 0.4) {
                paste(cv, draw_sprite(rng, cell, cell, rng.chance(0.3)), x, y);
            } else {
                TileKind tk =
                    kind < 0.6 ? TileKind::brick : (kind < 0.8 ? TileKind::stone : TileKind::grass);
                paste(cv, draw_tile(rng, cell, cell, tk), x, y);
            }
        }
    }
    return cv;
}

/* A gradient strip (one texel wide or high) for frames and bars. */
Canvas draw_strip(Rng &rng, int w, int h, bool alpha) {
    Canvas cv(w, h);
    float hue = static_cast<float>(rng.uniform());
    fill_gradient(cv, hsv(hue, 0.7f, 0.9f, alpha ? 0.2f : 1.0f), hsv(hue + 0.1f, 0.8f, 0.3f),
                  h == 1);
    return cv;
}

/* The characters of the built-in font, in its order. */
constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !?.,-:";

/* The glyph sheet of the built-in font: 16 columns of 8 x 8 cells. */
Canvas draw_font_sheet(Rng &rng) {
    Canvas cv(128, 64, Rgba{0, 0, 0, 1});
    float grey = static_cast<float>(rng.uniform(0.85, 1.0));
    for (int i = 0; kChars[i]; i++) {
        char one[2] = {kChars[i], 0};
        draw_text(cv, one, (i % 16) * 8 + 1.0f, (i / 16) * 8 + 0.5f, 1, Rgba{grey, grey, grey, 1});
    }
    return cv;
}

/* A pointer or a glow on a transparent ground: grey with alpha. */
Canvas draw_soft_blob(Rng &rng, int w, int h) {
    Canvas cv(w, h);
    float v = static_cast<float>(rng.uniform(0.6, 1.0));
    draw_ellipse(cv, w / 2.0f, h / 2.0f, w / 2.0f - 2, h / 2.0f - 2, Rgba{v, v, v, 0.9f},
                 std::max(2.0f, std::min(w, h) / 3.0f));
    draw_ellipse(cv, w / 2.0f, h / 2.0f, w / 6.0f, h / 6.0f, Rgba{1, 1, 1, 1}, 1.5f);
    return cv;
}

/* A black and white mask: a few discs and bars. */
Canvas draw_mask(Rng &rng, int w, int h) {
    Canvas cv(w, h, Rgba{0, 0, 0, 1});
    for (int i = 0; i < 6; i++) {
        float r = static_cast<float>(rng.uniform(3, w / 4.0));
        draw_ellipse(cv, static_cast<float>(rng.uniform(0, w)),
                     static_cast<float>(rng.uniform(0, h)), r, r, Rgba{1, 1, 1, 1});
    }
    draw_rect(cv, 0, h / 2.0f - 2, w, h / 2.0f + 2, Rgba{1, 1, 1, 1});
    return cv;
}

/* A palette tile: fractal noise in n bands of a colour ramp. */
IndexedImage indexed_tile(Rng &rng, int w, int h, int colors) {
    IndexedImage img;
    img.width = w;
    img.height = h;
    float hue = static_cast<float>(rng.uniform());
    for (int i = 0; i < colors; i++) {
        float t = static_cast<float>(i) / std::max(1, colors - 1);
        img.palette.push_back(hsv(hue + 0.15f * t, 0.7f - 0.3f * t, 0.25f + 0.7f * t));
    }
    uint64_t seed = rng.next();
    float period = static_cast<float>(rng.uniform(8, 24));
    img.index.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float n = fbm(seed, x / period, y / period, 4);
            int v = std::clamp(static_cast<int>((n - 0.2f) / 0.6f * colors), 0, colors - 1);
            img.index[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
        }
    }
    return img;
}

/* A palette sprite with transparency: entry 0 is clear, entry 1 half
 * transparent (the rim), the rest a shaded disc. */
IndexedImage indexed_disc(Rng &rng, int w, int h, int colors) {
    IndexedImage img;
    img.width = w;
    img.height = h;
    float hue = static_cast<float>(rng.uniform());
    img.palette.push_back(Rgba{0, 0, 0, 0});
    img.palette.push_back(hsv(hue, 0.8f, 0.5f, 0.5f));
    for (int i = 2; i < colors; i++) {
        float t = static_cast<float>(i - 2) / std::max(1, colors - 3);
        img.palette.push_back(hsv(hue, 0.9f - 0.5f * t, 0.5f + 0.5f * t));
    }
    img.index.resize(static_cast<size_t>(w) * h);
    float cx = w / 2.0f, cy = h / 2.0f, r = std::min(w, h) / 2.0f - 1;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            float d = std::sqrt(dx * dx + dy * dy);
            uint8_t v = 0;
            if (d < r - 1) {
                float light = std::clamp(
                    1 - std::sqrt((dx + r / 3) * (dx + r / 3) + (dy + r / 3) * (dy + r / 3)) /
                            (1.5f * r),
                    0.0f, 1.0f);
                v = static_cast<uint8_t>(
                    2 + std::min(colors - 3, static_cast<int>(light * (colors - 2))));
            } else if (d < r) {
                v = 1;
            }
            img.index[static_cast<size_t>(y) * w + x] = v;
        }
    }
    return img;
}

/* An icon sheet of 16 x 16 cells in 16 colours. */
IndexedImage indexed_icons(Rng &rng, int w, int h) {
    IndexedImage img;
    img.width = w;
    img.height = h;
    for (int i = 0; i < 16; i++) {
        img.palette.push_back(i == 0 ? Rgba{0.1f, 0.1f, 0.12f, 1}
                                     : hsv(static_cast<float>(rng.uniform()), 0.7f,
                                           static_cast<float>(rng.uniform(0.5, 1.0))));
    }
    img.index.assign(static_cast<size_t>(w) * h, 0);
    for (int cy = 0; cy + 16 <= h; cy += 16) {
        for (int cx = 0; cx + 16 <= w; cx += 16) {
            int shape = rng.range(0, 3);
            uint8_t fg = static_cast<uint8_t>(rng.range(1, 15));
            uint8_t hi = static_cast<uint8_t>(rng.range(1, 15));
            for (int y = 0; y < 16; y++) {
                for (int x = 0; x < 16; x++) {
                    int dx = std::abs(2 * x - 15), dy = std::abs(2 * y - 15);
                    bool in = false;
                    switch (shape) {
                        case 0:
                            in = dx * dx + dy * dy < 180;
                            break;
                        case 1:
                            in = dx < 11 && dy < 11;
                            break;
                        case 2:
                            in = dx + dy < 15;
                            break;
                        default:
                            in = dx < 4 || dy < 4;
                            break;
                    }
                    if (in) {
                        img.index[static_cast<size_t>(cy + y) * w + cx + x] =
                            (x + y) % 7 == 0 ? hi : fg;
                    }
                }
            }
        }
    }
    return img;
}

Maker png(std::function<Canvas(Rng &)> draw, PngFormat format) {
    return [draw = std::move(draw), format](Rng &rng, Bytes *out, std::string *error) {
        return encode_png(draw(rng), format, kPngLevel, out, error);
    };
}

Maker png_indexed(std::function<IndexedImage(Rng &)> draw) {
    return [draw = std::move(draw)](Rng &rng, Bytes *out, std::string *error) {
        return encode_png_indexed(draw(rng), kPngLevel, out, error);
    };
}

/* ----------------------------------------------------------------- sound */

Maker ogg(std::function<Pcm(Rng &)> synth, std::string title) {
    return [synth = std::move(synth), title = std::move(title)](Rng &rng, Bytes *out,
                                                                std::string *error) {
        uint32_t serial = static_cast<uint32_t>(rng.next());
        Pcm pcm = synth(rng);
        return encode_ogg(pcm, kOggQuality, serial,
                          {"TITLE=" + title, "ARTIST=Ostevin sample data"}, out, error);
    };
}

Maker chirp(int channels, int rate, double seconds, double f0, double f1, std::string title) {
    return ogg([=](Rng &rng) { return synth_chirp(channels, rate, seconds, f0, f1, rng.next()); },
               std::move(title));
}

Maker burst(int channels, int rate, double seconds, double brightness, std::string title) {
    return ogg(
        [=](Rng &rng) {
            return synth_noise_burst(channels, rate, seconds, brightness, rng.next());
        },
        std::move(title));
}

Maker tone(int channels, int rate, double seconds, double freq, double ratio, double step,
           std::string title) {
    return ogg(
        [=](Rng &rng) {
            return synth_tone(channels, rate, seconds, freq, ratio, step, rng.next());
        },
        std::move(title));
}

Maker voice(int channels, int rate, double seconds, std::string title) {
    return ogg([=](Rng &rng) { return synth_voice(channels, rate, seconds, rng.next()); },
               std::move(title));
}

Maker tune(int channels, int rate, double seconds, std::string title) {
    return ogg([=](Rng &rng) { return synth_tune(channels, rate, seconds, rng.next()); },
               std::move(title));
}

/* A random sound effect of any kind, rate and channel count. */
Maker any_effect(Rng &plan, const std::string &title) {
    static const int kRates[] = {22050, 32000, 44100, 48000};
    int rate = kRates[plan.range(0, 3)];
    int channels = plan.chance(0.35) ? 2 : 1;
    double seconds = plan.uniform(0.2, 2.0);
    switch (plan.range(0, 2)) {
        case 0: {
            double f0 = plan.uniform(150, 1500);
            return chirp(channels, rate, seconds, f0, f0 * plan.uniform(0.3, 3.0), title);
        }
        case 1:
            return burst(channels, rate, seconds, plan.uniform(0.1, 1.0), title);
        default:
            return tone(channels, rate, seconds, plan.uniform(300, 1800), plan.uniform(1.2, 2.0),
                        plan.chance(0.5) ? plan.uniform(0.05, 0.15) : 0.0, title);
    }
}

/* ------------------------------------------------------------- data files */

void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Maker bytes(std::function<Bytes(Rng &)> make) {
    return [make = std::move(make)](Rng &rng, Bytes *out, std::string *) {
        *out = make(rng);
        return true;
    };
}

Maker text(std::function<std::string(Rng &)> make) {
    return [make = std::move(make)](Rng &rng, Bytes *out, std::string *) {
        std::string t = make(rng);
        out->assign(t.begin(), t.end());
        return true;
    };
}

/* A tile map: "OMAP", version, width, height, layer count, the layers'
 * tile numbers (16-bit little-endian), then the objects on it. */
Bytes make_map(Rng &rng, int w, int h) {
    Bytes b = {'O', 'M', 'A', 'P'};
    put16(b, 1);
    put16(b, static_cast<unsigned>(w));
    put16(b, static_cast<unsigned>(h));
    put16(b, 2);
    uint64_t ground = rng.next();
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float n = fbm(ground, x / 10.0f, y / 10.0f, 3);
            put16(b, static_cast<unsigned>(n * 6) * 16 + static_cast<unsigned>(rng.range(0, 3)));
        }
    }
    for (int i = 0; i < w * h; i++)
        put16(b, rng.chance(0.06) ? static_cast<unsigned>(rng.range(100, 180)) : 0);
    int objects = rng.range(5, 40);
    put16(b, static_cast<unsigned>(objects));
    for (int i = 0; i < objects; i++) {
        b.push_back(static_cast<uint8_t>(rng.range(1, 12)));
        put16(b, static_cast<unsigned>(rng.range(0, w - 1) * 16));
        put16(b, static_cast<unsigned>(rng.range(0, h - 1) * 16));
    }
    return b;
}

/* The built-in font as a file: "OFNT", version, cell size, glyph count,
 * then per glyph its character, advance and seven row bitmaps. */
Bytes make_font(Rng &rng) {
    Bytes b = {'O', 'F', 'N', 'T', 1, 5, 7};
    put16(b, sizeof kChars - 1);
    for (const char *c = kChars; *c; c++) {
        const uint8_t *rows = font_glyph(*c);
        b.push_back(static_cast<uint8_t>(*c));
        b.push_back(static_cast<uint8_t>(rng.chance(0.1) ? 5 : 6));
        b.insert(b.end(), rows, rows + 7);
    }
    return b;
}

/* An animation table: frame count, then per frame a sprite number, a
 * duration in ms and an offset. */
Bytes make_anim(Rng &rng) {
    Bytes b = {'O', 'A', 'N', 'I'};
    int frames = rng.range(2, 24);
    put16(b, static_cast<unsigned>(frames));
    for (int i = 0; i < frames; i++) {
        put16(b, static_cast<unsigned>(rng.range(0, 400)));
        put16(b, static_cast<unsigned>(rng.range(40, 250)));
        b.push_back(static_cast<uint8_t>(rng.range(-8, 8)));
        b.push_back(static_cast<uint8_t>(rng.range(-8, 8)));
    }
    return b;
}

const std::vector<std::string> kSyllables = {"ka",  "ro",   "mi",  "tel", "van", "os",
                                             "dur", "ea",   "lin", "sha", "gor", "ith",
                                             "ul",  "bren", "ze",  "qua"};
const std::vector<std::string> kWords = {
    "the",   "gate",  "is",   "closed", "until", "dawn",  "you",    "must",  "find",    "a",
    "key",   "north", "of",   "river",  "old",   "tower", "beware", "of",    "wolves",  "gold",
    "coins", "for",   "sale", "come",   "back",  "later", "night",  "falls", "quickly", "here"};

std::string make_name(Rng &rng) {
    std::string name;
    int n = rng.range(2, 3);
    for (int i = 0; i < n; i++) name += rng.pick(kSyllables);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string make_sentence(Rng &rng) {
    std::string s;
    int n = rng.range(4, 12);
    for (int i = 0; i < n; i++) {
        if (i) s += ' ';
        s += rng.pick(kWords);
    }
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    s += rng.chance(0.2) ? "!" : ".";
    return s;
}

std::string make_items_json(Rng &rng, int count) {
    static const std::vector<std::string> kinds = {"weapon", "armor", "potion", "key", "scroll"};
    std::string t = "{\n  \"version\": 3,\n  \"items\": [\n";
    for (int i = 0; i < count; i++) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "    {\"id\": \"item_%03d\", \"name\": \"%s\", \"kind\": \"%s\", "
                      "\"price\": %d, \"weight\": %.1f, \"stackable\": %s}%s\n",
                      i + 1, make_name(rng).c_str(), rng.pick(kinds).c_str(), rng.range(1, 5000),
                      rng.uniform(0.1, 30.0), rng.chance(0.4) ? "true" : "false",
                      i + 1 < count ? "," : "");
        t += line;
    }
    return t + "  ]\n}\n";
}

std::string make_dialogue(Rng &rng, int scenes) {
    std::string t;
    for (int s = 0; s < scenes; s++) {
        t += "[scene_" + std::to_string(s + 1) + "]\n";
        int lines = rng.range(3, 9);
        std::string a = make_name(rng), b = make_name(rng);
        for (int l = 0; l < lines; l++) t += (l % 2 ? b : a) + ": " + make_sentence(rng) + "\n";
        t += "\n";
    }
    return t;
}

std::string make_strings_csv(Rng &rng, int rows) {
    std::string t = "key,en,de\n";
    for (int i = 0; i < rows; i++) {
        t += "str_" + std::to_string(i) + ",\"" + make_sentence(rng) + "\",\"" +
             make_sentence(rng) + "\"\n";
    }
    return t;
}

std::string make_lua(Rng &rng, const std::string &module) {
    std::string t = "-- " + module + "\nlocal M = {}\n\n";
    int functions = rng.range(2, 8);
    for (int f = 0; f < functions; f++) {
        std::string name = make_name(rng);
        for (char &c : name) c = static_cast<char>(c | 0x20);
        t += "function M." + name + "(self, dt)\n";
        int lines = rng.range(1, 6);
        for (int l = 0; l < lines; l++) {
            t += "  self.v" + std::to_string(l) + " = (self.v" + std::to_string(l) +
                 " or 0) + dt * " + std::to_string(rng.range(1, 99)) + "\n";
        }
        t += "  return self\nend\n\n";
    }
    return t + "return M\n";
}

/* ------------------------------------------------------------------ plans */

/* Places of the world map, one description file each.  Between them the
 * names hold every capital letter, so that a build stores and looks up
 * paths with each of A to Z. */
const char *const kPlaceNames[] = {
    "Ash-Lake",   "Black-Isle",  "Cinder-Moor", "Dusk-Vale", "Elder-Wood",
    "Frost-Keep", "Gloom-Tor",   "High-Quay",   "Jade-Run",  "North-Spire",
    "Old-Pass",   "Upper-Xanth", "Yarrow-Zone",
};

void add(std::vector<Job> &jobs, std::string path, Maker make) {
    jobs.push_back(Job{path, std::move(make), path});
}

/* The files of every folder: the required logo, the specially cut world
 * map, one image of each colour type and odd size, the decoys and the edge
 * cases of naming. */
void plan_core(std::vector<Job> &jobs, bool large) {
    add(jobs, kTitleLogoPath,
        png([](Rng &r) { return draw_logo(r, 1024, 512); }, PngFormat::rgba8));
    add(jobs, "gfx/title/press-start.png",
        png(
            [](Rng &r) {
                Canvas cv(256, 32);
                draw_text_shadowed(cv, "PRESS START", 128 - text_width("PRESS START", 3) / 2, 5, 3,
                                   hsv(static_cast<float>(r.uniform()), 0.3f, 1.0f));
                return cv;
            },
            PngFormat::rgba8));
    add(jobs, "gfx/gui/worldmap-ui.png", png(draw_worldmap_ui, PngFormat::rgba8));
    add(jobs, "gfx/gui/font.png", png(draw_font_sheet, PngFormat::grey8));
    add(jobs, "gfx/gui/panel.png",
        png(
            [](Rng &r) {
                Canvas cv(200, 120);
                float hue = static_cast<float>(r.uniform());
                draw_panel(cv, 6, 6, 194, 114, 14, hsv(hue, 0.5f, 0.5f, 0.85f),
                           hsv(hue, 0.6f, 0.25f, 0.85f), r.next(), 0.2f);
                draw_ellipse(cv, 100, 60, 96, 56, hsv(hue, 0.3f, 1.0f, 0.25f), 12);
                return cv;
            },
            PngFormat::rgba8));
    add(jobs, "gfx/gui/bar-v.png",
        png([](Rng &r) { return draw_strip(r, 1, 64, true); }, PngFormat::rgba8));
    add(jobs, "gfx/gui/rule.png",
        png([](Rng &r) { return draw_strip(r, 64, 1, false); }, PngFormat::rgb8));
    add(jobs, "gfx/gui/dot.png",
        png([](Rng &r) { return draw_sprite(r, 2, 2, false); }, PngFormat::rgba8));
    add(jobs, "gfx/gui/pixel.png",
        png([](Rng &r) { return draw_strip(r, 1, 1, false); }, PngFormat::rgba8));
    add(jobs, "gfx/gui/icons.png", png_indexed([](Rng &r) { return indexed_icons(r, 64, 64); }));
    add(jobs, "gfx/gui/cursor.png",
        png([](Rng &r) { return draw_soft_blob(r, 24, 24); }, PngFormat::grey_alpha8));
    add(jobs, "gfx/gui/mask.png",
        png([](Rng &r) { return draw_mask(r, 48, 48); }, PngFormat::grey8));
    add(jobs, "gfx/sprites/Hero.PNG",
        png([](Rng &r) { return draw_sprite(r, 64, 96, false); }, PngFormat::rgba8));
    add(jobs, "gfx/sprites/slime.png",
        png([](Rng &r) { return draw_sprite(r, 48, 40, true); }, PngFormat::rgba8));
    add(jobs, "gfx/sprites/Old-Key.png",
        png([](Rng &r) { return draw_sprite(r, 36, 30, false); }, PngFormat::rgb8_keyed));
    add(jobs, "gfx/sprites/bat.png",
        png([](Rng &r) { return draw_sprite(r, 40, 28, false); }, PngFormat::rgba8));
    add(jobs, "gfx/sprites/ghost.png",
        png([](Rng &r) { return draw_sprite(r, 32, 48, true); }, PngFormat::grey_alpha8));
    add(jobs, "gfx/sprites/crystal.png",
        png([](Rng &r) { return draw_sprite(r, 48, 48, true); }, PngFormat::rgba16));
    add(jobs, "gfx/sprites/coin.png",
        png_indexed([](Rng &r) { return indexed_disc(r, 16, 16, 12); }));
    Maker brick =
        png([](Rng &r) { return draw_tile(r, 32, 32, TileKind::brick); }, PngFormat::rgb8);
    add(jobs, "gfx/tiles/tile.Png", brick);
    /* A backup copy that only looks like an image: copied as it is. */
    jobs.push_back(Job{"gfx/tiles/tile.png.bak", brick, "gfx/tiles/tile.Png"});
    add(jobs, "gfx/tiles/grass.png",
        png_indexed([](Rng &r) { return indexed_tile(r, 64, 64, 40); }));
    add(jobs, "gfx/tiles/odd.png",
        png([](Rng &r) { return draw_tile(r, 101, 57, TileKind::stone); }, PngFormat::rgb8));
    add(jobs, "gfx/tiles/meadow.png",
        png([](Rng &r) { return draw_tile(r, 64, 64, TileKind::grass); }, PngFormat::rgb8));
    add(jobs, "gfx/Backgrounds/forest.png",
        png([](Rng &r) { return draw_background(r, 480, 272); }, PngFormat::rgb8));
    add(jobs, "gfx/Backgrounds/cave.png",
        png([](Rng &r) { return draw_background(r, 960, 544); }, PngFormat::rgb8));
    add(jobs, "gfx/Backgrounds/Sky.png",
        png([](Rng &r) { return draw_background(r, 256, 128); }, PngFormat::rgb16));
    add(jobs, "data/maps/minimap.png",
        png_indexed([](Rng &r) { return indexed_tile(r, 96, 96, 200); }));

    /* Sound effects, voices and music at every rate and channel count. */
    add(jobs, "sfx/jump.ogg", chirp(1, 22050, 0.35, 300, 900, "jump"));
    add(jobs, "sfx/coin.ogg", tone(1, 44100, 0.6, 988, 1.335, 0.08, "coin"));
    add(jobs, "sfx/explosion.ogg", burst(2, 44100, 1.8, 0.8, "explosion"));
    add(jobs, "sfx/hit.ogg", burst(1, 32000, 0.2, 0.5, "hit"));
    add(jobs, "sfx/laser.ogg", chirp(2, 32000, 0.5, 1800, 200, "laser"));
    add(jobs, "sfx/ui/click.ogg", tone(1, 48000, 0.2, 1500, 1.0, 0.0, "click"));
    add(jobs, "sfx/ui/Select.ogg", chirp(2, 48000, 0.25, 600, 1200, "select"));
    add(jobs, "vox/intro.ogg", voice(1, 22050, 2.0, "intro"));
    add(jobs, "vox/npc/guard-01.ogg", voice(1, 44100, 1.2, "guard 1"));
    add(jobs, "vox/npc/guard-02.ogg", voice(1, 48000, 1.6, "guard 2"));
    add(jobs, "vox/npc/merchant.ogg", voice(2, 32000, 2.5, "merchant"));
    add(jobs, "mus/Theme.OGG", tune(2, 44100, large ? 110 : 12, "Theme"));
    add(jobs, "mus/dungeon.ogg", tune(2, 48000, large ? 75 : 8, "Dungeon"));
    add(jobs, "mus/calm.ogg", tune(1, 32000, large ? 60 : 6, "Calm"));
    add(jobs, "mus/playlist.txt",
        text([](Rng &) { return std::string("Theme.OGG\ndungeon.ogg\ncalm.ogg\n"); }));

    /* Data files, copied as they are. */
    add(jobs, "data/maps/level01.map", bytes([](Rng &r) { return make_map(r, 64, 48); }));
    add(jobs, "data/maps/level02.map", bytes([](Rng &r) { return make_map(r, 96, 64); }));
    add(jobs, "data/fonts/main.fnt", bytes(make_font));
    add(jobs, "data/anim/hero.anim", bytes(make_anim));
    add(jobs, "data/items.json", text([](Rng &r) { return make_items_json(r, 40); }));
    add(jobs, "data/dialogue/en.txt", text([](Rng &r) { return make_dialogue(r, 12); }));
    add(jobs, "data/strings.csv", text([](Rng &r) { return make_strings_csv(r, 60); }));
    add(jobs, "data/settings.ini", text([](Rng &r) {
            return "[video]\nwidth=480\nheight=272\nvsync=1\n[audio]\nvolume=" +
                   std::to_string(r.range(50, 100)) + "\n";
        }));
    add(jobs, "data/empty.dat", bytes([](Rng &) { return Bytes{}; }));
    add(jobs, "data/LICENSE", text([](Rng &) {
            return std::string(
                "Sample data made by the Ostevin PSP Builder for its demo and tests.\n"
                "It may be copied and changed freely.\n");
        }));
    add(jobs, "data/x.y", bytes([](Rng &r) {
            Bytes b(16);
            for (auto &v : b) v = static_cast<uint8_t>(r.next());
            return b;
        }));
    for (const char *place : kPlaceNames) {
        add(jobs, std::string("data/places/") + place + ".txt",
            text([place](Rng &r) { return std::string(place) + "\n" + make_sentence(r) + "\n"; }));
    }
    /* A script outside the scripts folder: the build leaves it out too. */
    add(jobs, "data/b.LUA",
        text([](Rng &r) { return make_lua(r, "b.LUA: left-over debug hooks"); }));

    /* Scripts: the build replaces them with its own set. */
    add(jobs, "scripts/main.lua", text([](Rng &r) { return make_lua(r, "main.lua"); }));
    add(jobs, "scripts/menu.lua", text([](Rng &r) { return make_lua(r, "menu.lua"); }));
    add(jobs, "scripts/ai/enemy.lua", text([](Rng &r) { return make_lua(r, "ai/enemy.lua"); }));
    add(jobs, "scripts/ai/Boss.Lua", text([](Rng &r) { return make_lua(r, "ai/Boss.Lua"); }));

    /* Beside the six folders: not part of a build. */
    add(jobs, "readme.txt", text([](Rng &) {
            return std::string(
                "Ostevin sample PC data folder (made by ostevin-psp sample-data).\n");
        }));
}

std::string numbered(const char *prefix, int i, const char *suffix) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%04d%s", prefix, i, suffix);
    return buf;
}

/* The bulk of a large folder: thousands of images in every form, hundreds
 * of effects and voice clips, long tunes and many data files.  Sizes come
 * from the plan's own random source, so they too follow the seed. */
void plan_bulk(std::vector<Job> &jobs, Rng &plan) {
    static const char *kSpriteSets[] = {"monsters", "npc", "items", "fx", "Heroes", "props"};
    for (int i = 0; i < 1300; i++) {
        std::string dir = std::string("gfx/sprites/") + kSpriteSets[i % 6] + "/";
        int w = plan.range(12, 160), h = plan.range(12, 160);
        double kind = plan.uniform();
        if (kind < 0.1) {
            int side = std::min(w, h);
            add(jobs, numbered(dir.c_str(), i, ".png"),
                png_indexed([side](Rng &r) { return indexed_disc(r, side, side, 64); }));
        } else if (kind < 0.2) {
            add(jobs, numbered(dir.c_str(), i, ".png"),
                png([w, h](Rng &r) { return draw_soft_blob(r, w, h); }, PngFormat::grey_alpha8));
        } else {
            bool soft = plan.chance(0.3);
            add(jobs, numbered(dir.c_str(), i, i % 17 == 0 ? ".PNG" : ".png"),
                png([w, h, soft](Rng &r) { return draw_sprite(r, w, h, soft); }, PngFormat::rgba8));
        }
    }
    static const char *kTileSets[] = {"town", "forest", "dungeon", "Castle"};
    for (int i = 0; i < 700; i++) {
        std::string dir = std::string("gfx/tiles/") + kTileSets[i % 4] + "/";
        int side = 32 << plan.range(0, 2);
        double kind = plan.uniform();
        if (kind < 0.25) {
            int colors = plan.range(16, 256);
            add(jobs, numbered(dir.c_str(), i, ".png"), png_indexed([side, colors](Rng &r) {
                    return indexed_tile(r, side, side, colors);
                }));
        } else {
            TileKind tk =
                kind < 0.5 ? TileKind::brick : (kind < 0.75 ? TileKind::stone : TileKind::grass);
            add(jobs, numbered(dir.c_str(), i, ".png"),
                png([side, tk](Rng &r) { return draw_tile(r, side, side, tk); }, PngFormat::rgb8));
        }
    }
    for (int i = 0; i < 250; i++) {
        int w = plan.range(480, 1024), h = plan.range(272, 1024);
        PngFormat format = i % 20 == 7 ? PngFormat::rgb16 : PngFormat::rgb8;
        add(jobs, numbered("gfx/Backgrounds/bg-", i, ".png"),
            png([w, h](Rng &r) { return draw_background(r, w, h); }, format));
    }
    for (int i = 0; i < 200; i++) {
        add(jobs, numbered("gfx/portraits/face-", i, ".png"),
            png(
                [](Rng &r) {
                    Canvas cv = draw_background(r, 384, 384);
                    paste(cv, draw_sprite(r, 300, 340, true), 42, 40);
                    return cv;
                },
                PngFormat::rgba8));
    }
    for (int i = 0; i < 60; i++) {
        int cell = plan.chance(0.5) ? 32 : 64;
        add(jobs, numbered("gfx/tiles/sheets/sheet-", i, ".png"),
            png([cell](Rng &r) { return draw_tile_sheet(r, 512, cell); }, PngFormat::rgba8));
    }
    for (int i = 0; i < 150; i++) {
        double kind = plan.uniform();
        std::string path = numbered("gfx/gui/piece-", i, ".png");
        if (kind < 0.15) {
            int len = plan.range(2, 256);
            bool tall = plan.chance(0.5);
            add(jobs, path,
                png([len,
                     tall](Rng &r) { return draw_strip(r, tall ? 1 : len, tall ? len : 1, true); },
                    PngFormat::rgba8));
        } else if (kind < 0.3) {
            add(jobs, path, png_indexed([](Rng &r) { return indexed_icons(r, 64, 32); }));
        } else if (kind < 0.4) {
            int w = plan.range(8, 128), h = plan.range(8, 128);
            add(jobs, path, png([w, h](Rng &r) { return draw_mask(r, w, h); }, PngFormat::grey8));
        } else {
            int w = plan.range(24, 320), h = plan.range(16, 200);
            add(jobs, path,
                png(
                    [w, h](Rng &r) {
                        Canvas cv(w, h);
                        float hue = static_cast<float>(r.uniform());
                        draw_panel(cv, 2, 2, w - 2.0f, h - 2.0f, std::min(w, h) / 6.0f,
                                   hsv(hue, 0.5f, 0.6f, 0.9f), hsv(hue, 0.6f, 0.3f, 0.9f), r.next(),
                                   0.3f);
                        return cv;
                    },
                    PngFormat::rgba8));
        }
    }

    for (int i = 0; i < 640; i++) {
        std::string path = numbered(i % 3 ? "sfx/battle/fx-" : "sfx/world/fx-", i, ".ogg");
        add(jobs, path, any_effect(plan, path));
    }
    static const int kVoiceRates[] = {22050, 32000, 44100, 48000};
    for (int i = 0; i < 420; i++) {
        std::string path = numbered("vox/lines/line-", i, ".ogg");
        add(jobs, path, voice(1, kVoiceRates[plan.range(0, 3)], plan.uniform(0.8, 4.0), path));
    }
    static const char *kTunes[] = {"overworld", "town", "battle", "boss", "credits"};
    for (int i = 0; i < 5; i++) {
        add(jobs, std::string("mus/") + kTunes[i] + ".ogg",
            tune(2, 44100, plan.uniform(60, 120), kTunes[i]));
    }

    for (int i = 0; i < 120; i++) {
        int w = plan.range(32, 256), h = plan.range(32, 256);
        add(jobs, numbered("data/maps/area-", i, ".map"),
            bytes([w, h](Rng &r) { return make_map(r, w, h); }));
    }
    for (int i = 0; i < 200; i++)
        add(jobs, numbered("data/anim/anim-", i, ".anim"), bytes(make_anim));
    for (int i = 0; i < 40; i++) {
        add(jobs, numbered("data/dialogue/chapter-", i, ".txt"),
            text([](Rng &r) { return make_dialogue(r, r.range(10, 60)); }));
    }
    for (int i = 0; i < 12; i++) {
        add(jobs, numbered("data/tables/items-", i, ".json"),
            text([](Rng &r) { return make_items_json(r, r.range(50, 400)); }));
    }
    for (int i = 0; i < 150; i++) {
        std::string module = numbered("scripts/levels/level-", i, ".lua");
        add(jobs, module, text([module](Rng &r) { return make_lua(r, module); }));
    }
}

std::vector<Job> make_plan(const SampleOptions &options) {
    std::vector<Job> jobs;
    plan_core(jobs, options.size == SampleSize::large);
    if (options.size == SampleSize::large) {
        Rng plan(mix_seed(options.seed, "plan"));
        plan_bulk(jobs, plan);
    }
    return jobs;
}

/* --------------------------------------------------------------- writing */

bool write_bytes(const fs::path &path, const Bytes &data, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    int saved = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) *error = "cannot write " + path.string() + ": " + std::strerror(saved);
    return ok;
}

}  // namespace

bool write_sample_data(const std::string &dir, const SampleOptions &options, SampleStats *stats,
                       std::string *error) {
    std::string scratch;
    if (!error) error = &scratch;
    SampleStats local;
    if (!stats) stats = &local;
    *stats = SampleStats{};
    if (dir.empty()) {
        *error = "no folder given";
        return false;
    }
    try {
        std::error_code ec;
        fs::path root(dir);
        fs::file_status st = fs::status(root, ec);
        if (fs::exists(st)) {
            if (!fs::is_directory(st)) {
                *error = dir + " exists and is not a folder";
                return false;
            }
            fs::directory_iterator it(root, ec);
            if (ec) {
                *error = "cannot read " + dir + ": " + ec.message();
                return false;
            }
            if (it != fs::directory_iterator() && !options.force) {
                *error = dir + " is not empty (use --force to write into it anyway)";
                return false;
            }
        }
        for (const char *sub : kDataSubfolders) {
            fs::create_directories(root / sub, ec);
            if (ec) {
                *error = "cannot create " + (root / sub).string() + ": " + ec.message();
                return false;
            }
        }
        std::vector<Job> jobs = make_plan(options);
        size_t next_report = 0;
        for (size_t i = 0; i < jobs.size(); i++) {
            const Job &job = jobs[i];
            if (options.progress && i >= next_report) {
                std::fprintf(stderr, "sample-data: %zu/%zu files, %.1f MB\n", i, jobs.size(),
                             stats->bytes / 1e6);
                next_report = i + std::max<size_t>(1, jobs.size() / 20);
            }
            Rng rng(mix_seed(options.seed, job.seed_path));
            Bytes data;
            std::string why;
            if (!job.make(rng, &data, &why)) {
                *error = job.path + ": " + why;
                return false;
            }
            fs::path path = root / job.path;
            fs::create_directories(path.parent_path(), ec);
            if (ec) {
                *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
                return false;
            }
            if (!write_bytes(path, data, error)) return false;
            stats->files++;
            stats->bytes += data.size();
        }
        return true;
    } catch (const std::bad_alloc &) {
        *error = "out of memory";
        return false;
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
}

}  // namespace ostevin

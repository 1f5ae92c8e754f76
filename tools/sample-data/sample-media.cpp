#include "sample-media.h"

#include <png.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace ostevin {

namespace sample {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Adds an odd constant, then mixes with shifts and odd multiplications. Every step can be undone,
// so two different inputs never give the same output, and neighbouring inputs give
// unrelated-looking ones.
uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

float clamp01(float v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

}  // namespace

/* ---- random source ---- */

uint64_t Rng::next() {
    // splitmix adds the same constant itself, so stepping the state by it afterwards makes the
    // calls walk one SplitMix64 sequence.
    const uint64_t z = splitmix(state_);
    state_ += 0x9E3779B97F4A7C15ull;
    return z;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
// can be 0 but never 1.
double Rng::uniform() {
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
}

double Rng::uniform(double lo, double hi) {
    return lo + (hi - lo) * uniform();
}

// Both ends are included: range(0, 4) has a span of 5 and gives 0 to 4. An empty or single-value
// range returns lo without a draw, so it does not move the sequence on. hi - lo must fit an int.
int Rng::range(int lo, int hi) {
    if (hi <= lo) return lo;
    uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(next() % span);
}

// Derives a separate seed for each text from one base seed. The base is scrambled before the hash
// is folded in, so that seeds 1 and 2 do not differ in just a few low bits.
uint64_t mix_seed(uint64_t seed, std::string_view text) {
    uint64_t h = 0xCBF29CE484222325ull; /* FNV-1a */
    for (char c : text) {
        // Without the cast, a byte above 127 would sign-extend where char is signed, and the hash
        // would depend on the platform.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ull;
    }
    return splitmix(splitmix(seed) ^ h);
}

/* ---- colours and canvas ---- */

Rgba hsv(float hue, float sat, float val, float alpha) {
    // Only the fraction of the hue counts, so it wraps: 1.25 and -0.75 both mean 0.25. At full
    // saturation and value, hue 0.5 gives h6 = 3, sector 3 and f = 0, hence (0, 1, 1), cyan.
    hue -= std::floor(hue);
    float h6 = hue * 6.0f;
    // A tiny negative hue can round up to exactly 1 in the line that wraps it, which makes h6
    // equal 6; the remainder brings that back to sector 0.
    int sector = static_cast<int>(h6) % 6;
    float f = h6 - std::floor(h6);
    float p = val * (1 - sat), q = val * (1 - sat * f), t = val * (1 - sat * (1 - f));
    switch (sector) {
        case 0:
            return {val, t, p, alpha};
        case 1:
            return {q, val, p, alpha};
        case 2:
            return {p, val, t, alpha};
        case 3:
            return {p, q, val, alpha};
        case 4:
            return {t, p, val, alpha};
        default:
            return {val, p, q, alpha};
    }
}

// t is not clamped: 0 gives x, 1 gives y, and values outside that range extrapolate.
Rgba mix(const Rgba &x, const Rgba &y, float t) {
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
            x.a + (y.a - x.a) * t};
}

// Alpha is left alone, so shading never changes how opaque a colour is.
Rgba shade(const Rgba &c, float factor) {
    return {clamp01(c.r * factor), clamp01(c.g * factor), clamp01(c.b * factor), c.a};
}

// The width is widened before the multiplication, so the product is computed in size_t and not in
// int. Both dimensions must not be negative.
Canvas::Canvas(int w, int h, Rgba fill) : width(w), height(h), px(static_cast<size_t>(w) * h * 4) {
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = fill.r;
        px[i + 1] = fill.g;
        px[i + 2] = fill.b;
        px[i + 3] = fill.a;
    }
}

// Source-over blending with colours not premultiplied by alpha. Points outside the canvas are
// ignored, so shapes may overhang it. Half coverage of an opaque colour on an opaque texel gives
// sa = 0.5, oa = 1 and equal weights of 0.5.
void Canvas::blend(int x, int y, const Rgba &c, float coverage) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    float sa = clamp01(c.a * coverage);
    if (sa <= 0) return;
    float *d = at(x, y);
    float da = d[3];
    float oa = sa + da * (1 - sa);
    if (oa <= 0) return;
    // The weights add up to 1. On a fully transparent texel wd is 0 and ws is 1, so the hidden
    // colour beneath does not bleed into a soft edge.
    float wd = da * (1 - sa) / oa, ws = sa / oa;
    d[0] = c.r * ws + d[0] * wd;
    d[1] = c.g * ws + d[1] * wd;
    d[2] = c.b * ws + d[2] * wd;
    d[3] = oa;
}

// Overwrites the texels, alpha included, instead of blending.
void fill_gradient(Canvas &cv, const Rgba &from, const Rgba &to, bool horizontal) {
    int n = horizontal ? cv.width : cv.height;
    for (int y = 0; y < cv.height; y++) {
        for (int x = 0; x < cv.width; x++) {
            // Dividing by n - 1 puts the end colours on the first and last texel: with n = 5 the
            // middle one, at 2, gets t = 0.5. A single row or column would divide by zero and
            // takes the from colour.
            float t = n > 1 ? static_cast<float>(horizontal ? x : y) / (n - 1) : 0.0f;
            Rgba c = mix(from, to, t);
            float *d = cv.at(x, y);
            d[0] = c.r;
            d[1] = c.g;
            d[2] = c.b;
            d[3] = c.a;
        }
    }
}

namespace {

// A repeatable value in 0..1, below 1, for one grid point. The casts through uint32_t stop a
// negative y from sign-extending into the half that holds x. The top 24 bits are used because a
// float holds them exactly.
float lattice(uint64_t seed, int x, int y) {
    uint64_t h = splitmix(
        seed ^ (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32 | static_cast<uint32_t>(y)));
    return static_cast<float>(h >> 40) * (1.0f / 16777216.0f);
}

// Blends the four grid values around the point. floor, unlike a plain cast, also picks the cell
// below for negative coordinates.
float value_noise(uint64_t seed, float x, float y) {
    float fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = x - fx, ty = y - fy;
    // Smoothstep: the slope is zero at both ends, so no creases show along the cell borders. For
    // example, 0.25 becomes 0.15625 while 0.5 stays 0.5.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    float a = lattice(seed, ix, iy), b = lattice(seed, ix + 1, iy);
    float c = lattice(seed, ix, iy + 1), d = lattice(seed, ix + 1, iy + 1);
    return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

}  // namespace

// Sums octaves of noise, each with half the weight of the one before, and divides by the total
// weight (1.75 for three octaves) to keep the result in 0..1. No octaves gives 0.5, which
// add_noise turns into no change.
float fbm(uint64_t seed, float x, float y, int octaves) {
    float sum = 0, amp = 1, norm = 0;
    for (int i = 0; i < octaves; i++) {
        sum += amp * value_noise(seed + static_cast<uint64_t>(i) * 0x51ED27ull, x, y);
        norm += amp;
        amp *= 0.5f;
        // A step of 2.03 and not 2 keeps the grid points of successive octaves from lining up away
        // from the origin.
        x *= 2.03f;
        y *= 2.03f;
    }
    return norm > 0 ? sum / norm : 0.5f;
}

// Multiplies the colour by a factor centred on 1: an amount of 0.4 gives factors from 0.8 to 1.2.
// Black therefore stays black, and alpha is kept. period is the size in texels of the coarsest
// noise cell.
void add_noise(Canvas &cv, uint64_t seed, float period, float amount, int octaves) {
    float inv = period > 0 ? 1.0f / period : 1.0f;
    for (int y = 0; y < cv.height; y++) {
        for (int x = 0; x < cv.width; x++) {
            float f = 1 + amount * (fbm(seed, x * inv, y * inv, octaves) - 0.5f);
            float *d = cv.at(x, y);
            d[0] = clamp01(d[0] * f);
            d[1] = clamp01(d[1] * f);
            d[2] = clamp01(d[2] * f);
        }
    }
}

// Adds one random offset to all three colours of a texel, so the grain is grey and not coloured.
// Every texel takes one draw, transparent ones too, which ties the pattern to the canvas size.
void add_grain(Canvas &cv, uint64_t seed, float amount) {
    Rng rng(seed);
    for (size_t i = 0; i < cv.px.size(); i += 4) {
        float g = static_cast<float>(rng.uniform(-amount, amount));
        cv.px[i] = clamp01(cv.px[i] + g);
        cv.px[i + 1] = clamp01(cv.px[i + 1] + g);
        cv.px[i + 2] = clamp01(cv.px[i + 2] + g);
    }
}

// soft is the width in texels of the band across the rim where coverage falls from 1 to 0, half of
// it inside and half outside. An ellipse without area draws nothing.
void draw_ellipse(Canvas &cv, float cx, float cy, float rx, float ry, const Rgba &c, float soft) {
    if (rx <= 0 || ry <= 0) return;
    // The floor of 0.5 keeps the division by soft below from blowing up and leaves some smoothing
    // on the edge.
    soft = std::max(soft, 0.5f);
    float pad = soft + 1;
    int x0 = std::max(0, static_cast<int>(std::floor(cx - rx - pad)));
    int x1 = std::min(cv.width - 1, static_cast<int>(std::ceil(cx + rx + pad)));
    int y0 = std::max(0, static_cast<int>(std::floor(cy - ry - pad)));
    int y1 = std::min(cv.height - 1, static_cast<int>(std::ceil(cy + ry + pad)));
    float rmin = std::min(rx, ry);
    for (int y = y0; y <= y1; y++) {
        for (int x = x0; x <= x1; x++) {
            float dx = (x + 0.5f - cx) / rx, dy = (y + 0.5f - cy) / ry;
            float k = std::sqrt(dx * dx + dy * dy);
            /* Texels outside the rim: the level k - 1 over its gradient. */
            float grad = std::sqrt(dx * dx / (rx * rx) + dy * dy / (ry * ry));
            // Signed distance to the rim, negative inside. For a circle of radius 10 and a texel
            // centre 9 from the middle, k is 0.9 and dist is -1; with soft = 4 the coverage is
            // 0.75. It is exact for circles and approximate otherwise. At the very centre the
            // gradient is zero, so the smaller radius stands in as the depth.
            float dist = grad > 0 ? (k - 1) * k / grad : -rmin;
            float cover = clamp01(0.5f - dist / soft);
            if (cover > 0) cv.blend(x, y, c, cover);
        }
    }
}

// Edges may fall between texels; each texel is covered by the product of its overlaps in x and y.
// From x0 = 1.25 to x1 = 3.5, texels 1, 2 and 3 get 0.75, 1 and 0.5. A reversed rectangle draws
// nothing.
void draw_rect(Canvas &cv, float x0, float y0, float x1, float y1, const Rgba &c) {
    int ix0 = std::max(0, static_cast<int>(std::floor(x0)));
    int ix1 = std::min(cv.width, static_cast<int>(std::ceil(x1)));
    int iy0 = std::max(0, static_cast<int>(std::floor(y0)));
    int iy1 = std::min(cv.height, static_cast<int>(std::ceil(y1)));
    for (int y = iy0; y < iy1; y++) {
        float cy = clamp01(std::min<float>(y + 1, y1) - std::max<float>(y, y0));
        for (int x = ix0; x < ix1; x++) {
            float cx = clamp01(std::min<float>(x + 1, x1) - std::max<float>(x, x0));
            cv.blend(x, y, c, cx * cy);
        }
    }
}

/* ---- the 5 x 7 font ---- */

namespace {

// rows run from top to bottom, and bit 0x10 is the leftmost of the five columns.
struct Glyph {
    char ch;
    uint8_t rows[7];
};

// font_glyph searches the table in sequence, so the order of entries is free. Letters are stored
// as capitals only, because the lookup folds lower case first.
const Glyph kFont[] = {
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'!', {0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00000, 0b00100}},
    {'?', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b00000, 0b00100}},
    {'.', {0, 0, 0, 0, 0, 0b01100, 0b01100}},
    {',', {0, 0, 0, 0, 0b01100, 0b00100, 0b01000}},
    {'-', {0, 0, 0, 0b11111, 0, 0, 0}},
    {':', {0, 0b01100, 0b01100, 0, 0b01100, 0b01100, 0}},
};

}  // namespace

// Returns seven rows inside the static table, which the caller must not free, or null for a
// character without an entry. A space does have an entry, with no lit cells.
const uint8_t *font_glyph(char ch) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    for (const Glyph &g : kFont) {
        if (g.ch == ch) return g.rows;
    }
    return nullptr;
}

// Each character advances six cells, five for the glyph and one for the gap, and the last gap is
// taken off: two characters at cell = 2 are (2 * 6 - 1) * 2 = 22 wide. Bytes are counted, so a
// multi-byte UTF-8 character takes several places.
float text_width(std::string_view text, float cell) {
    return text.empty() ? 0.0f : (static_cast<float>(text.size()) * 6 - 1) * cell;
}

// x and y give the top left corner of the text. Works in two passes: coverage of the whole string
// is summed in a buffer the size of the visible box, then each texel is blended once.
void draw_text(Canvas &cv, std::string_view text, float x, float y, float cell, const Rgba &c) {
    /* The lit cells do not overlap, so a texel's coverage is the sum of its
     * overlaps with them; laying each cell on its own would leave seams
     * where cells meet between texels. */
    int bx0 = std::max(0, static_cast<int>(std::floor(x)));
    int by0 = std::max(0, static_cast<int>(std::floor(y)));
    int bx1 = std::min(cv.width, static_cast<int>(std::ceil(x + text_width(text, cell))));
    int by1 = std::min(cv.height, static_cast<int>(std::ceil(y + 7 * cell)));
    // Leaves before the buffer is sized, since text wholly off the canvas would make the box
    // dimensions negative.
    if (bx1 <= bx0 || by1 <= by0) return;
    int bw = bx1 - bx0;
    std::vector<float> cover(static_cast<size_t>(bw) * (by1 - by0), 0.0f);
    for (size_t i = 0; i < text.size(); i++) {
        const uint8_t *rows = font_glyph(text[i]);
        // An unknown character draws nothing but keeps its place, because positions follow from
        // the index i.
        if (!rows) continue;
        float gx = x + static_cast<float>(i) * 6 * cell;
        for (int r = 0; r < 7; r++) {
            for (int col = 0; col < 5; col++) {
                if (!(rows[r] & (0x10 >> col))) continue;
                float x0 = gx + col * cell, x1 = x0 + cell, y0 = y + r * cell, y1 = y0 + cell;
                for (int py = std::max(by0, static_cast<int>(std::floor(y0)));
                     py < std::min(by1, static_cast<int>(std::ceil(y1))); py++) {
                    float cy = std::min<float>(py + 1, y1) - std::max<float>(py, y0);
                    for (int px = std::max(bx0, static_cast<int>(std::floor(x0)));
                         px < std::min(bx1, static_cast<int>(std::ceil(x1))); px++) {
                        float cx = std::min<float>(px + 1, x1) - std::max<float>(px, x0);
                        // With cells 1.5 wide starting at 0, texel 1 gets 0.5 from the first cell
                        // and 0.5 from the second, so two lit neighbours fill it completely.
                        cover[static_cast<size_t>(py - by0) * bw + (px - bx0)] += cx * cy;
                    }
                }
            }
        }
    }
    for (int py = by0; py < by1; py++) {
        for (int px = bx0; px < bx1; px++) {
            float k = cover[static_cast<size_t>(py - by0) * bw + (px - bx0)];
            // Rounding can push a sum slightly above 1, hence the limit.
            if (k > 0) cv.blend(px, py, c, std::min(1.0f, k));
        }
    }
}

/* ---- PNG writing ---- */

namespace {

/* What libpng is asked to write: rows already packed in the file's layout. */
struct PngLayout {
    int width = 0, height = 0, color_type = 0, bit_depth = 8;
    // Distance in bytes from one row to the next in data, which holds height such rows without
    // further padding.
    size_t rowbytes = 0;
    Bytes data;
    std::vector<png_color> palette;
    // Alpha of the first palette entries. It may be shorter than the palette; PNG treats the
    // remaining entries as opaque.
    std::vector<png_byte> trans;
    bool color_key = false; /* tRNS with key_color */
    png_color_16 key_color{};
};

// A fixed buffer, so that recording an error needs no allocation just before the jump.
struct PngErrorState {
    char message[200];
};

// libpng requires that an error handler does not return. The text is copied first, cut to 199
// characters if need be, and the jump then lands at the setjmp in png_write_jumping.
void png_error_cb(png_structp png, png_const_charp message) {
    auto *state = static_cast<PngErrorState *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings do not stop the encoding and are dropped.
void png_warning_cb(png_structp, png_const_charp) {}

void png_write_cb(png_structp png, png_bytep data, png_size_t length) {
    auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
    bool ok = true;
    // A C++ exception must not travel through libpng's C frames. A failed insert is caught here
    // and reported through png_error once the handler has ended.
    try {
        out->insert(out->end(), data, data + length);
    } catch (...) {
        ok = false;
    }
    /* No C++ object is alive here: libpng's error jump may leave. */
    if (!ok) png_error(png, "out of memory");
}

// The output is in memory, so there is nothing to flush. The empty function is still needed: given
// null, libpng would fall back on its stdio flush and treat the Bytes pointer as a FILE.
void png_flush_cb(png_structp) {}

// Frees the libpng structs on every return path, including set-up that stopped halfway: info is
// passed only if it was created.
struct PngWriteGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

/* The only function with a setjmp point.  Its one object, the guard, is
 * set before it and not changed after it; everything libpng writes to lives
 * in the caller. */
bool png_write_jumping(const PngLayout &l, int level, png_bytep *rows, Bytes *out,
                       PngErrorState *state) {
    PngWriteGuard guard;
    guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_error_cb, png_warning_cb);
    if (!guard.png) return false;
    guard.info = png_create_info_struct(guard.png);
    if (!guard.info) return false;
    // Has to come before the calls below that can raise an error. When png_error_cb jumps, setjmp
    // returns a second time with a nonzero value, and this return lets the guard clean up.
    if (setjmp(png_jmpbuf(guard.png))) return false;
    png_set_write_fn(guard.png, out, png_write_cb, png_flush_cb);
    png_set_compression_level(guard.png, level);
    png_set_IHDR(guard.png, guard.info, static_cast<png_uint_32>(l.width),
                 static_cast<png_uint_32>(l.height), l.bit_depth, l.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!l.palette.empty()) {
        png_set_PLTE(guard.png, guard.info, l.palette.data(), static_cast<int>(l.palette.size()));
    }
    if (!l.trans.empty()) {
        png_set_tRNS(guard.png, guard.info, l.trans.data(), static_cast<int>(l.trans.size()),
                     nullptr);
    }
    if (l.color_key) {
        // Only the parameter type of libpng is not const; it copies the key colour.
        png_set_tRNS(guard.png, guard.info, nullptr, 0, const_cast<png_color_16p>(&l.key_color));
    }
    png_write_info(guard.png, guard.info);
    png_write_image(guard.png, rows);
    png_write_end(guard.png, nullptr);
    return true;
}

// Owns what must outlive the jump: the row pointers, the error state and the output. On failure
// the partial output is cleared, so the caller never sees half a file.
bool write_png_layout(const PngLayout &l, int level, Bytes *out, std::string *error) {
    std::vector<png_bytep> rows(static_cast<size_t>(l.height));
    for (int y = 0; y < l.height; y++) {
        // libpng takes mutable row pointers but only reads the rows when writing, which allows the
        // cast.
        rows[y] = const_cast<png_bytep>(l.data.data() + static_cast<size_t>(y) * l.rowbytes);
    }
    PngErrorState state{};
    // A default text for a failure that comes back without the error callback having filled in a
    // message, such as a struct that could not be created.
    std::snprintf(state.message, sizeof state.message, "cannot set up the encoder");
    out->clear();
    if (!png_write_jumping(l, level, rows.data(), out, &state)) {
        out->clear();
        *error = std::string("PNG encoder: ") + state.message;
        return false;
    }
    return true;
}

// Clamps before rounding, so the result fits the byte. 0.5 gives 127.5, which rounds to 128.
uint8_t to8(float v) {
    return static_cast<uint8_t>(std::lround(clamp01(v) * 255.0f));
}

uint16_t to16(float v) {
    return static_cast<uint16_t>(std::lround(clamp01(v) * 65535.0f));
}

// The weights add up to 1, so greys keep their level. Pure green gives 0.587, which to8 stores as
// 150. Alpha plays no part.
float luma(const float *p) {
    return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
}

/* The PNG colour type, samples per pixel and bits per sample of a format. */
struct PngFormatLayout {
    int color_type, channels, bit_depth;
};

PngFormatLayout format_layout(PngFormat format) {
    switch (format) {
        case PngFormat::grey8:
            return {PNG_COLOR_TYPE_GRAY, 1, 8};
        case PngFormat::grey_alpha8:
            return {PNG_COLOR_TYPE_GRAY_ALPHA, 2, 8};
        case PngFormat::rgb8:
        case PngFormat::rgb8_keyed:
            return {PNG_COLOR_TYPE_RGB, 3, 8};
        case PngFormat::rgba8:
            return {PNG_COLOR_TYPE_RGB_ALPHA, 4, 8};
        case PngFormat::rgb16:
            return {PNG_COLOR_TYPE_RGB, 3, 16};
        case PngFormat::rgba16:
            return {PNG_COLOR_TYPE_RGB_ALPHA, 4, 16};
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new format has no case.
    return {PNG_COLOR_TYPE_GRAY, 1, 8};
}

}  // namespace

// Packs the canvas row by row into the layout libpng expects, then hands it to write_png_layout.
// level is passed on as the zlib compression level. libpng refuses a zero width or height, which
// comes back as false.
bool encode_png(const Canvas &cv, PngFormat format, int level, Bytes *out, std::string *error) {
    PngLayout l;
    l.width = cv.width;
    l.height = cv.height;
    const PngFormatLayout f = format_layout(format);
    const int channels = f.channels;
    l.color_type = f.color_type;
    l.bit_depth = f.bit_depth;
    if (format == PngFormat::rgb8_keyed) {
        l.color_key = true;
        l.key_color.red = 255; /* magenta, the classic key */
        l.key_color.green = 0;
        l.key_color.blue = 255;
    }
    // Bits per row rounded up to whole bytes. Ten texels of rgb16 take 10 * 3 * 16 / 8 = 60 bytes.
    l.rowbytes = (static_cast<size_t>(cv.width) * channels * l.bit_depth + 7) / 8;
    l.data.assign(l.rowbytes * cv.height, 0);
    for (int y = 0; y < cv.height; y++) {
        uint8_t *row = l.data.data() + static_cast<size_t>(y) * l.rowbytes;
        for (int x = 0; x < cv.width; x++) {
            const float *p = cv.at(x, y);
            switch (format) {
                case PngFormat::grey8:
                    row[x] = to8(luma(p));
                    break;
                case PngFormat::grey_alpha8:
                    row[2 * x] = to8(luma(p));
                    row[2 * x + 1] = to8(p[3]);
                    break;
                case PngFormat::rgb8_keyed:
                    // A colour key knows only shown or hidden, so alpha is cut at 0.5: below it
                    // the texel becomes the key colour, from 0.5 up it is opaque.
                    if (p[3] < 0.5f) {
                        row[3 * x] = 255;
                        row[3 * x + 1] = 0;
                        row[3 * x + 2] = 255;
                        break;
                    }
                    // An opaque magenta texel (1, 0, 1) is thus stored as 254, 0, 254 and stays
                    // visible.
                    for (int c = 0; c < 3; c++) {
                        /* Red and blue below 255 keep drawn texels off the key. */
                        row[3 * x + c] = std::min<uint8_t>(to8(p[c]), c == 1 ? 255 : 254);
                    }
                    break;
                case PngFormat::rgb8:
                case PngFormat::rgba8:
                    // With three channels alpha is simply left out: the colour is stored as it is,
                    // not blended onto a background.
                    for (int c = 0; c < channels; c++) row[channels * x + c] = to8(p[c]);
                    break;
                case PngFormat::rgb16:
                case PngFormat::rgba16:
                    for (int c = 0; c < channels; c++) {
                        uint16_t v = to16(p[c]); /* PNG samples are big-endian */
                        row[2 * (channels * x + c)] = static_cast<uint8_t>(v >> 8);
                        row[2 * (channels * x + c) + 1] = static_cast<uint8_t>(v);
                    }
                    break;
            }
        }
    }
    return write_png_layout(l, level, out, error);
}

bool encode_png_indexed(const IndexedImage &img, int level, Bytes *out, std::string *error) {
    // Indices are single bytes, so 256 colours is the limit. The checks come before any encoding
    // and leave *out as it was.
    if (img.palette.empty() || img.palette.size() > 256 ||
        img.index.size() != static_cast<size_t>(img.width) * img.height) {
        *error = "bad palette image";
        return false;
    }
    for (uint8_t v : img.index) {
        if (v >= img.palette.size()) {
            *error = "palette index out of range";
            return false;
        }
    }
    PngLayout l;
    l.width = img.width;
    l.height = img.height;
    l.color_type = PNG_COLOR_TYPE_PALETTE;
    // One byte per texel: bit_depth keeps its default of 8 however small the palette is.
    l.rowbytes = static_cast<size_t>(img.width);
    l.data = img.index;
    size_t last_translucent = 0;
    for (size_t i = 0; i < img.palette.size(); i++) {
        const Rgba &c = img.palette[i];
        l.palette.push_back(png_color{to8(c.r), to8(c.g), to8(c.b)});
        l.trans.push_back(to8(c.a));
        // Remembers the position just past the last entry that is not opaque. Alphas 0, 255, 128,
        // 255 give 3, so three values are kept; a fully opaque palette gives 0, and
        // png_write_jumping then writes no tRNS at all.
        if (l.trans.back() != 255) last_translucent = i + 1;
    }
    l.trans.resize(last_translucent); /* tRNS only as long as it must be */
    return write_png_layout(l, level, out, error);
}

/* ---- sound ---- */

Pcm make_pcm(int channels, int rate, double seconds) {
    Pcm pcm;
    pcm.channels = channels;
    pcm.rate = rate;
    // At least one frame, so even zero seconds gives a clip with samples. Half a second at 44100
    // Hz gives 22050 frames, each with one sample per channel side by side.
    size_t frames = static_cast<size_t>(std::max(1.0, std::round(seconds * rate)));
    pcm.samples.assign(frames * channels, 0.0f);
    return pcm;
}

// Scales so that the loudest sample has the size peak: a top of 2 with peak 0.8 gives k = 0.4. All
// channels share the factor, which preserves the panning. A silent clip is left alone, as dividing
// by its top would blow up.
void normalize(Pcm &pcm, float peak) {
    float top = 0;
    for (float s : pcm.samples) top = std::max(top, std::fabs(s));
    if (top <= 1e-9f) return;
    float k = peak / top;
    for (float &s : pcm.samples) s *= k;
}

namespace {

/* A second-order band-pass filter (constant peak gain). */
struct BandPass {
    // Coefficients already divided by a0. The one for the previous input is zero in this filter
    // and is left out.
    double b0 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Changes only the coefficients and keeps the history, so synth_voice can retune in the middle
    // of a clip without restarting the filter. freq should stay below half the rate.
    void tune(double freq, double q, double rate) {
        double w = kTwoPi * freq / rate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
        b0 = alpha / a0;
        b2 = -alpha / a0;
        a1 = -2 * std::cos(w) / a0;
        a2 = (1 - alpha) / a0;
    }
    double run(double x) {
        double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
        // The older values must be moved before the newer ones overwrite them.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

/* Writes a mono signal into every channel, with a slight constant pan. */
void spread(Pcm &pcm, const std::vector<float> &mono, float pan) {
    // Adds to what the clip already holds and expects one or two channels. Positive pan leans
    // right: 0.4 gives the left 0.6 and the right 1.4 of the signal. Mono ignores it.
    size_t frames = std::min(mono.size(), pcm.frames());
    for (size_t i = 0; i < frames; i++) {
        if (pcm.channels == 1) {
            pcm.samples[i] += mono[i];
        } else {
            pcm.samples[2 * i] += mono[i] * (1 - pan);
            pcm.samples[2 * i + 1] += mono[i] * (1 + pan);
        }
    }
}

// A straight rise to full level over attack, multiplied by a decay that runs from time zero. At t
// = decay the level has fallen to about 0.37.
double envelope(double t, double attack, double decay) {
    return (t < attack ? t / attack : 1.0) * std::exp(-t / decay);
}

}  // namespace

// A sweep from f0 to f1 with an added second harmonic. Both frequencies and seconds must be above
// zero.
Pcm synth_chirp(int channels, int rate, double seconds, double f0, double f1, uint64_t seed) {
    Rng rng(seed);
    Pcm pcm = make_pcm(channels, rate, seconds);
    std::vector<float> mono(pcm.frames());
    double phase = 0, harmonic = rng.uniform(0.1, 0.5), decay = seconds * rng.uniform(0.3, 0.6);
    for (size_t i = 0; i < mono.size(); i++) {
        double t = static_cast<double>(i) / rate;
        // Equal times give equal ratios, so the sweep sounds even in pitch: from 200 to 800 Hz the
        // halfway point is 400, not 500.
        double f = f0 * std::pow(f1 / f0, t / seconds);
        // The phase is accumulated, since the sine of the current frequency times t would give the
        // wrong pitch while the frequency moves.
        phase += kTwoPi * f / rate;
        double s = std::sin(phase) + harmonic * std::sin(2 * phase + 0.3);
        mono[i] = static_cast<float>(s * envelope(t, 0.004, decay));
    }
    spread(pcm, mono, static_cast<float>(rng.uniform(-0.4, 0.4)));
    normalize(pcm, 0.8f);
    return pcm;
}

// Noise through a low-pass filter that closes as it fades, over a sinking low sine.
Pcm synth_noise_burst(int channels, int rate, double seconds, double brightness, uint64_t seed) {
    Rng rng(seed);
    Pcm pcm = make_pcm(channels, rate, seconds);
    size_t frames = pcm.frames();
    double decay = seconds * rng.uniform(0.2, 0.4);
    double boom = rng.uniform(40, 70);
    std::vector<double> low(static_cast<size_t>(channels), 0.0);
    double phase = 0;
    for (size_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / rate;
        // With brightness 0.5 the cutoff starts at 4650 Hz and falls towards 150 Hz, so the burst
        // gets duller as it dies away.
        double cutoff = 150 + brightness * 9000 * std::exp(-t / (decay * 0.7));
        // Filter step for that cutoff. It lies between 0 and 1 for any positive cutoff, which
        // keeps the filter stable.
        double k = 1 - std::exp(-kTwoPi * cutoff / rate);
        double common = rng.uniform(-1, 1);
        // The low sine starts at three times its base frequency and drops quickly; after 0.1 s it
        // is down to about 1.27 times.
        phase += kTwoPi * boom * (1 + 2 * std::exp(-t * 20)) / rate;
        double env = envelope(t, 0.002, decay);
        for (int c = 0; c < channels; c++) {
            // Mostly shared noise with some of its own per channel: the sound is wide but stays
            // centred. The number of draws per frame depends on channels, so mono and stereo clips
            // of one seed have different noise.
            double n = 0.6 * common + 0.4 * rng.uniform(-1, 1);
            low[c] += k * (n - low[c]);
            pcm.samples[i * channels + c] =
                static_cast<float>(env * (low[c] + 0.5 * std::sin(phase) * std::exp(-t * 6)));
        }
    }
    normalize(pcm, 0.85f);
    return pcm;
}

// A struck tone of four partials, most of them slightly off whole multiples. If step is above
// zero, a second note at freq * ratio replaces the first after step seconds.
Pcm synth_tone(int channels, int rate, double seconds, double freq, double ratio, double step,
               uint64_t seed) {
    Rng rng(seed);
    Pcm pcm = make_pcm(channels, rate, seconds);
    std::vector<float> mono(pcm.frames());
    double partials[4] = {1.0, rng.uniform(1.9, 2.1), rng.uniform(2.7, 3.1), rng.uniform(4.0, 5.4)};
    double decay = seconds * rng.uniform(0.2, 0.35);
    for (size_t i = 0; i < mono.size(); i++) {
        double t = static_cast<double>(i) / rate;
        double f = freq, tn = t;
        if (step > 0 && t >= step) {
            f = freq * ratio;
            // The second note counts time from its own start, so its attack and decay begin
            // afresh.
            tn = t - step;
        }
        double s = 0;
        for (int p = 0; p < 4; p++) {
            double fp = f * partials[p];
            // Partials near or above half the sample rate would fold back as false tones. At 22050
            // Hz those from 9922.5 Hz up are left out.
            if (fp < rate * 0.45) {
                // Higher partials are weaker and die sooner: the fourth has a quarter of the level
                // and fades four times as fast.
                s += std::sin(kTwoPi * fp * tn) * std::exp(-tn * (p + 1) / decay) / (p + 1);
            }
        }
        mono[i] = static_cast<float>(s * std::min(1.0, tn / 0.002));
    }
    spread(pcm, mono, static_cast<float>(rng.uniform(-0.3, 0.3)));
    normalize(pcm, 0.8f);
    return pcm;
}

// Speech-like babble: a sawtooth source, shaped per syllable, runs through three band-pass filters
// tuned to a vowel, and some syllables open with a hiss.
Pcm synth_voice(int channels, int rate, double seconds, uint64_t seed) {
    static const double kVowels[][3] = {
        {800, 1150, 2900}, {400, 1600, 2700}, {270, 2290, 3010}, {450, 800, 2830}, {325, 700, 2530},
    };
    Rng rng(seed);
    Pcm pcm = make_pcm(channels, rate, seconds);
    size_t frames = pcm.frames();
    std::vector<float> mono(frames);
    double base = rng.uniform(95, 230), phase = 0, t_syl_end = 0, syl_len = 0, t_syl = 0;
    double hiss = 0, last = 0;
    BandPass formants[3];
    double gains[3] = {1.0, 0.6, 0.3};
    bool fricative = false;
    for (size_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / rate;
        // True on the first frame, because t_syl_end starts at 0, so the filters are tuned before
        // they are run.
        if (t >= t_syl_end) {
            const double *v = kVowels[rng.range(0, 4)];
            for (int f = 0; f < 3; f++) {
                formants[f].tune(std::min(v[f] * rng.uniform(0.9, 1.1), rate * 0.45), 8 + 4 * f,
                                 rate);
            }
            syl_len = rng.uniform(0.11, 0.26);
            t_syl = t;
            // One syllable in about five is followed by a pause. During it u is above 1, which
            // mutes the source.
            t_syl_end = t + syl_len + (rng.chance(0.2) ? rng.uniform(0.05, 0.15) : 0.0);
            fricative = rng.chance(0.35);
        }
        double u = (t - t_syl) / syl_len; /* 0..1 inside the voiced part */
        /* Falling pitch over the clip, a small rise in each syllable. */
        double f0 = base * (1.1 - 0.2 * t / seconds) * (1 + 0.06 * std::sin(3.1 * u)) *
                    (1 + 0.01 * std::sin(kTwoPi * 5.5 * t));
        // This phase counts cycles, not radians, and is wrapped to 0..1 for the sawtooth.
        phase += f0 / rate;
        phase -= std::floor(phase);
        double source = 1 - 2 * phase; /* sawtooth pulse */
        // Half a sine over the syllable, zero at both ends, so syllables start and stop without a
        // click.
        double voiced = u < 1 ? std::sin(3.14159265 * std::min(1.0, u)) : 0.0;
        double s = 0;
        // The filters run during pauses too, which lets them ring out naturally.
        for (int f = 0; f < 3; f++) s += gains[f] * formants[f].run(source * voiced);
        // Drawn on every frame, used or not, so the hiss continues from a true previous value when
        // it sets in.
        double noise = rng.uniform(-1, 1);
        hiss = noise - last; /* first difference: a bright hiss */
        last = noise;
        // The hiss fades to nothing over the first 18 percent of the syllable; at u = 0.09 it is
        // at half strength.
        if (fricative && u < 0.18) s += 0.25 * hiss * (1 - u / 0.18);
        mono[i] = static_cast<float>(s);
    }
    spread(pcm, mono, static_cast<float>(rng.uniform(-0.2, 0.2)));
    if (channels == 2) { /* a little room: a short echo on the right */
        size_t delay = static_cast<size_t>(rate * 0.023);
        // Counts down from frames - 1 to delay without the unsigned index passing zero, and does
        // nothing if the clip is shorter than the delay. At 44100 Hz the delay is 1014 frames. The
        // source is the left channel, which is not changed here, so the echo does not repeat.
        for (size_t i = frames; i-- > delay;) {
            pcm.samples[2 * i + 1] += 0.3f * pcm.samples[2 * (i - delay)];
        }
    }
    normalize(pcm, 0.7f);
    return pcm;
}

namespace {

// Times are in seconds and freq in Hz. The drums do not use freq, so synth_tune sets it to 0 for
// them. Negative pan is left, positive right.
struct Note {
    double start, length, freq, level;
    int instrument; /* 0 lead, 1 bass, 2 pad, 3 kick, 4 snare, 5 hat */
    float pan;
};

// Note 69 is 440 Hz and twelve steps are an octave, so note 57 gives 220 Hz.
double midi_freq(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// Mixes one note into the clip. Only the snare and the hat draw random numbers, and all notes
// share rng, so the order of notes affects their noise.
void render_note(Pcm &pcm, const Note &n, Rng &rng) {
    size_t first = static_cast<size_t>(n.start * pcm.rate);
    // A quarter second beyond the length leaves room for the release, which has dropped below a
    // thousandth by then. What runs past the end of the clip is cut off.
    size_t count = static_cast<size_t>((n.length + 0.25) * pcm.rate);
    size_t frames = pcm.frames();
    if (first >= frames) return;
    count = std::min(count, frames - first);
    double left = pcm.channels == 2 ? (1 - n.pan) : 1.0,
           right = pcm.channels == 2 ? (1 + n.pan) : 0.0;
    // State of this note alone. low is the filter memory of bass and snare, and the previous noise
    // value for the hat.
    double low = 0, phase = 0;
    for (size_t k = 0; k < count; k++) {
        double t = static_cast<double>(k) / pcm.rate, s = 0;
        double release = t > n.length ? std::exp(-(t - n.length) * 30) : 1.0;
        switch (n.instrument) {
            case 0: { /* lead: a few harmonics with vibrato */
                // The vibrato grows to full depth over the first quarter second.
                double vib = 1 + 0.004 * std::sin(kTwoPi * 5.2 * t) * std::min(1.0, t * 4);
                phase += kTwoPi * n.freq * vib / pcm.rate;
                s = (std::sin(phase) + 0.35 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase)) *
                    std::min(1.0, t / 0.01) * (0.7 + 0.3 * std::exp(-t * 4)) * release;
                break;
            }
            case 1: { /* bass: a low-passed square */
                // Counted in cycles here, unlike the other instruments, because the square wave
                // needs only the fraction.
                phase += n.freq / pcm.rate;
                double sq = (phase - std::floor(phase)) < 0.5 ? 1.0 : -1.0;
                low += 0.08 * (sq - low);
                s = low * std::min(1.0, t / 0.005) * std::exp(-t * 1.5) * release;
                break;
            }
            case 2: { /* pad: slow attack, detuned pair */
                phase += kTwoPi * n.freq / pcm.rate;
                // phase is deliberately usable only unwrapped here: wrapping it at a full turn
                // would make the second sine, at 1.004 times the phase, jump.
                s = (std::sin(phase) + std::sin(phase * 1.004)) * 0.5 * std::min(1.0, t / 0.25) *
                    release;
                break;
            }
            case 3: /* kick: falling sine */
                // Falls from 160 Hz at the start to 50 Hz.
                phase += kTwoPi * (50 + 110 * std::exp(-t * 30)) / pcm.rate;
                s = std::sin(phase) * std::exp(-t * 9);
                break;
            case 4: { /* snare: noise and a tone */
                double noise = rng.uniform(-1, 1);
                low += 0.5 * (noise - low);
                s = (0.8 * low + 0.3 * std::sin(kTwoPi * 185 * t)) * std::exp(-t * 18);
                break;
            }
            default: { /* hat: bright short noise */
                double noise = rng.uniform(-1, 1);
                s = (noise - low) * std::exp(-t * 60);
                low = noise;
                break;
            }
        }
        s *= n.level;
        size_t i = first + k;
        if (pcm.channels == 1) {
            pcm.samples[i] += static_cast<float>(s);
        } else {
            pcm.samples[2 * i] += static_cast<float>(s * left);
            pcm.samples[2 * i + 1] += static_cast<float>(s * right);
        }
    }
}

}  // namespace

// Composes first and renders afterwards: it picks scale, chords, key and tempo, writes two
// phrases, lists the notes bar by bar, then mixes them into the clip.
Pcm synth_tune(int channels, int rate, double seconds, uint64_t seed) {
    static const int kMajor[] = {0, 2, 4, 5, 7, 9, 11};
    static const int kMinor[] = {0, 2, 3, 5, 7, 8, 10};
    static const int kProgressions[][4] = {{0, 4, 5, 3}, {0, 5, 3, 4}, {5, 3, 0, 4}, {0, 3, 4, 4}};
    Rng rng(seed);
    Pcm pcm = make_pcm(channels, rate, seconds);
    const int *scale = rng.chance(0.5) ? kMajor : kMinor;
    const int *prog = kProgressions[rng.range(0, 3)];
    int root = rng.range(45, 57);
    double beat = 60.0 / rng.uniform(84, 140), bar = 4 * beat;
    auto degree = [&](int d) {
        // Rounds down for negative degrees too, so the scale index stays in 0..6. Degree 8 is
        // octave 1, index 1; degree -1 is octave -1, index 6.
        int octave = d >= 0 ? d / 7 : (d - 6) / 7;
        return root + 12 * octave + scale[d - 7 * octave];
    };
    /* Two four-bar phrases of melody (as scale degrees per eighth, -100 for
     * a rest), reused through the tune: A A B A ... */
    std::vector<int> phrases[2];
    for (auto &phrase : phrases) {
        // The melody is a random walk of at most two scale steps per eighth, held within 5..16. A
        // rest leaves d alone, so the line resumes near where it stopped. The 32 eighths fill four
        // bars.
        int d = rng.range(7, 11);
        for (int e = 0; e < 32; e++) {
            if (rng.chance(0.18)) {
                phrase.push_back(-100);
                continue;
            }
            d += rng.range(-2, 2);
            d = std::clamp(d, 5, 16);
            phrase.push_back(d);
        }
    }
    std::vector<Note> notes;
    // Rounded up so that music covers the whole clip; render_note trims the overhang of the last
    // bar.
    int bars = static_cast<int>(std::ceil(seconds / bar));
    for (int b = 0; b < bars; b++) {
        double t0 = b * bar;
        int chord = prog[b % 4];
        // The bass plays the chord's root on the first beat and, in the next call, the note four
        // scale steps above it on the third, both an octave down.
        notes.push_back({t0, bar * 0.95, midi_freq(degree(chord) - 12), 0.35, 1, 0.0f});
        notes.push_back(
            {t0 + 2 * beat, beat * 1.8, midi_freq(degree(chord + 4) - 12), 0.25, 1, 0.0f});
        // Degrees 0, 2 and 4 above the chord root form a triad, with the middle note on the right
        // and the outer two on the left.
        for (int v = 0; v < 3; v++) {
            notes.push_back(
                {t0, bar, midi_freq(degree(chord + 2 * v)), 0.08, 2, v == 1 ? 0.5f : -0.5f});
        }
        // Of every sixteen bars, the third group of four (bars 8 to 11, counting from 0) takes the
        // second phrase.
        const std::vector<int> &phrase = phrases[(b / 4) % 4 == 2 ? 1 : 0];
        for (int e = 0; e < 8; e++) {
            int d = phrase[static_cast<size_t>((b % 4) * 8 + e)];
            if (d > -100) {
                // Only notes on even eighths may last two eighths. The following eighth still
                // plays, so a long note can overlap it.
                int len = (e % 2 == 0 && rng.chance(0.4)) ? 2 : 1;
                notes.push_back({t0 + e * beat / 2, len * beat / 2 * 0.9, midi_freq(degree(d)), 0.3,
                                 0, -0.25f});
            }
            notes.push_back({t0 + e * beat / 2, 0.05, 0, e % 2 ? 0.08 : 0.12, 5, 0.4f});
        }
        for (int q = 0; q < 4; q++) {
            // Kick on the first and third beat, snare on the second and fourth.
            notes.push_back({t0 + q * beat, 0.3, 0, 0.6, q % 2 ? 4 : 3, 0.0f});
        }
    }
    for (const Note &n : notes) render_note(pcm, n, rng);
    /* Fade the last second out. */
    size_t frames = pcm.frames(), fade = std::min(frames, static_cast<size_t>(rate));
    // The gain goes from 1 down to 1 / fade. A clip shorter than a second fades over its whole
    // length.
    for (size_t i = frames - fade; i < frames; i++) {
        float g = static_cast<float>(frames - i) / static_cast<float>(fade);
        for (int c = 0; c < channels; c++) pcm.samples[i * channels + c] *= g;
    }
    normalize(pcm, 0.85f);
    return pcm;
}

namespace {

/* The libvorbis and libogg states of one encoding, cleared in reverse order
 * of set-up. */
struct VorbisEncoder {
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_dsp_state vd;
    vorbis_block vb;
    ogg_stream_state os;
    // Each flag is set once its init call has succeeded, so the destructor clears only states that
    // were really set up.
    bool dsp = false, block = false, stream = false;
    VorbisEncoder() {
        vorbis_info_init(&vi);
        vorbis_comment_init(&vc);
    }
    ~VorbisEncoder() {
        if (stream) ogg_stream_clear(&os);
        if (block) vorbis_block_clear(&vb);
        if (dsp) vorbis_dsp_clear(&vd);
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
    }
    // The libvorbis states point at each other and own memory; a copy would point into the
    // original and free the same memory twice.
    VorbisEncoder(const VorbisEncoder &) = delete;
    VorbisEncoder &operator=(const VorbisEncoder &) = delete;
};

// Header and body point into the stream's own buffers, which later libogg calls may reuse, so the
// page is copied at once.
void append_page(Bytes *out, const ogg_page &og) {
    out->insert(out->end(), og.header, og.header + og.header_len);
    out->insert(out->end(), og.body, og.body + og.body_len);
}

}  // namespace

bool encode_ogg(const Pcm &pcm, float quality, uint32_t serial,
                const std::vector<std::string> &comments, Bytes *out, std::string *error) {
    VorbisEncoder enc;
    // The set-up calls build on one another: mode, then analysis state, then block. A failure in
    // any of them returns before *out is touched.
    if (vorbis_encode_init_vbr(&enc.vi, pcm.channels, pcm.rate, quality) != 0) {
        *error = "Vorbis encoder refuses " + std::to_string(pcm.channels) + " channels at " +
                 std::to_string(pcm.rate) + " Hz";
        return false;
    }
    for (const std::string &c : comments) vorbis_comment_add(&enc.vc, c.c_str());
    if (vorbis_analysis_init(&enc.vd, &enc.vi) != 0) {
        *error = "cannot set up the Vorbis encoder";
        return false;
    }
    enc.dsp = true;
    if (vorbis_block_init(&enc.vd, &enc.vb) != 0) {
        *error = "cannot set up the Vorbis encoder";
        return false;
    }
    enc.block = true;
    if (ogg_stream_init(&enc.os, static_cast<int>(serial)) != 0) {
        *error = "cannot set up the Ogg stream";
        return false;
    }
    enc.stream = true;

    out->clear();
    ogg_packet header, header_comm, header_code;
    // Vorbis needs these three packets first and in this order: identification, comments,
    // codebooks.
    vorbis_analysis_headerout(&enc.vd, &enc.vc, &header, &header_comm, &header_code);
    ogg_stream_packetin(&enc.os, &header);
    ogg_stream_packetin(&enc.os, &header_comm);
    ogg_stream_packetin(&enc.os, &header_code);
    ogg_page og;
    while (ogg_stream_flush(&enc.os, &og)) append_page(out, og); /* audio starts on a new page */

    // Moves along whatever is ready: blocks into packets, packets into pages. pageout yields only
    // pages that are due, so a remainder stays in the stream until the final flush.
    auto drain = [&]() {
        ogg_packet op;
        while (vorbis_analysis_blockout(&enc.vd, &enc.vb) == 1) {
            vorbis_analysis(&enc.vb, nullptr);
            vorbis_bitrate_addblock(&enc.vb);
            while (vorbis_bitrate_flushpacket(&enc.vd, &op)) {
                ogg_stream_packetin(&enc.os, &op);
                while (ogg_stream_pageout(&enc.os, &og)) append_page(out, og);
            }
        }
    };
    const size_t chunk = 4096, frames = pcm.frames();
    // Feeding in pieces keeps the encoder's buffer small. 10000 frames go in as 4096, 4096 and
    // 1808.
    for (size_t pos = 0; pos < frames; pos += chunk) {
        size_t n = std::min(chunk, frames - pos);
        float **buffer = vorbis_analysis_buffer(&enc.vd, static_cast<int>(n));
        for (size_t i = 0; i < n; i++) {
            for (int c = 0; c < pcm.channels; c++) {
                // libvorbis wants one array per channel, while the clip is interleaved: frame 5 of
                // channel 1 in stereo is sample 11.
                buffer[c][i] = pcm.samples[(pos + i) * pcm.channels + c];
            }
        }
        vorbis_analysis_wrote(&enc.vd, static_cast<int>(n));
        drain();
    }
    // A count of zero marks the end. The encoder then releases the blocks it was holding back, so
    // drain has to run once more before the last pages are flushed.
    vorbis_analysis_wrote(&enc.vd, 0); /* end of stream */
    drain();
    while (ogg_stream_flush(&enc.os, &og)) append_page(out, og);
    return true;
}

}  // namespace sample

}  // namespace ostevin

/*
 * The drawing, synthesis and encoding behind the sample data folders:
 * a seeded random source, a float RGBA canvas with a few shapes, PNG writing
 * in every colour type through libpng, a few synthesizers and Ogg Vorbis
 * writing through libvorbisenc.  Nothing here depends on the time, the
 * machine's random source or the order in which files are made.
 */
#ifndef OSTEVIN_SAMPLE_MEDIA_H
#define OSTEVIN_SAMPLE_MEDIA_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostevin {

namespace sample {

using Bytes = std::vector<uint8_t>;

/* splitmix64: small, fast and the same on every platform. */
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    double uniform();                     /* [0, 1) */
    double uniform(double lo, double hi); /* [lo, hi) */
    int range(int lo, int hi);            /* lo..hi, both included */
    bool chance(double p) { return uniform() < p; }
    template <class T>
    const T &pick(const std::vector<T> &items) {
        return items[static_cast<size_t>(range(0, static_cast<int>(items.size()) - 1))];
    }

  private:
    uint64_t state_;
};

/* A seed for one file: the folder's seed mixed with the file's path, so a
 * file's content does not depend on what was made before it. */
uint64_t mix_seed(uint64_t seed, std::string_view text);

/* ---- images ---- */

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0; /* 0..1, straight alpha */
};
Rgba hsv(float hue, float sat, float val, float alpha = 1.0f); /* hue in turns */
Rgba mix(const Rgba &x, const Rgba &y, float t);
Rgba shade(const Rgba &c, float factor); /* colour times factor, alpha kept */

struct Canvas {
    Canvas(int w, int h, Rgba fill = Rgba{});
    int width, height;
    std::vector<float> px; /* RGBA per texel, rows top to bottom */

    float *at(int x, int y) { return &px[(static_cast<size_t>(y) * width + x) * 4]; }
    const float *at(int x, int y) const { return &px[(static_cast<size_t>(y) * width + x) * 4]; }
    /* Lays c over the texel, weighted by coverage (0..1). */
    void blend(int x, int y, const Rgba &c, float coverage);
};

/* Two-colour gradient over the whole canvas, replacing what was there. */
void fill_gradient(Canvas &cv, const Rgba &from, const Rgba &to, bool horizontal);
/* Scales the colour of every texel by 1 + amount * (fractal noise - 0.5);
 * period is the size of the coarsest noise cell in texels. */
void add_noise(Canvas &cv, uint64_t seed, float period, float amount, int octaves);
/* Per-texel grain of +-amount, the fine detail of painted art. */
void add_grain(Canvas &cv, uint64_t seed, float amount);
/* Anti-aliased ellipse; soft is the width of the edge ramp in texels. */
void draw_ellipse(Canvas &cv, float cx, float cy, float rx, float ry, const Rgba &c,
                  float soft = 1.0f);
/* Axis-aligned rectangle [x0, x1) x [y0, y1) with anti-aliased edges. */
void draw_rect(Canvas &cv, float x0, float y0, float x1, float y1, const Rgba &c);
/* Text in the built-in 5 x 7 font (capitals, digits, a few signs); each
 * font cell is cell x cell texels, glyphs advance by 6 cells. */
void draw_text(Canvas &cv, std::string_view text, float x, float y, float cell, const Rgba &c);
float text_width(std::string_view text, float cell);
/* The 7 rows of a glyph's 5 x 7 bitmap (bit 4 is the left column), or
 * null for characters the font lacks. */
const uint8_t *font_glyph(char ch);

/* Fractal value noise in 0..1. */
float fbm(uint64_t seed, float x, float y, int octaves);

/* The forms the builder converts: 8 or 16 bits per sample, never
 * interlaced (its PNG reader refuses Adam7 and depths below 8). */
enum class PngFormat {
    grey8,
    grey_alpha8,
    rgb8,
    rgb8_keyed, /* RGB with a tRNS colour key: texels below half alpha become the key */
    rgba8,
    rgb16,
    rgba16,
};

/* Encodes the canvas as PNG in the given format with the given zlib
 * compression level.  False with a reason in *error when libpng fails. */
bool encode_png(const Canvas &cv, PngFormat format, int level, Bytes *out, std::string *error);

/* A palette image: indices into up to 256 colours with their alpha (any
 * alpha below 1 gives a tRNS chunk). */
struct IndexedImage {
    int width = 0, height = 0;
    std::vector<uint8_t> index;
    std::vector<Rgba> palette;
};
/* Encodes as an 8-bit palette PNG. */
bool encode_png_indexed(const IndexedImage &img, int level, Bytes *out, std::string *error);

/* ---- sound ---- */

struct Pcm {
    int channels = 1;
    int rate = 44100;
    std::vector<float> samples; /* interleaved, -1..1 */
    size_t frames() const { return samples.size() / static_cast<size_t>(channels); }
};

Pcm make_pcm(int channels, int rate, double seconds);
/* Scales to the given peak (silence stays silence). */
void normalize(Pcm &pcm, float peak);

/* Sine sweep from f0 to f1 Hz with a short attack and an exponential decay. */
Pcm synth_chirp(int channels, int rate, double seconds, double f0, double f1, uint64_t seed);
/* Filtered noise whose brightness and level decay: hits, explosions. */
Pcm synth_noise_burst(int channels, int rate, double seconds, double brightness, uint64_t seed);
/* A struck tone of a few partials, optionally a second note after 'step'
 * seconds at ratio times the first: bells, coins, blips. */
Pcm synth_tone(int channels, int rate, double seconds, double freq, double ratio, double step,
               uint64_t seed);
/* Voice-like babble: a pulse source through vowel formants, in syllables
 * with fricatives between them. */
Pcm synth_voice(int channels, int rate, double seconds, uint64_t seed);
/* A small tune: melody, bass and drums over a repeating chord progression. */
Pcm synth_tune(int channels, int rate, double seconds, uint64_t seed);

/* Encodes as Ogg Vorbis (VBR at the given quality, -0.1..1) with the given
 * "NAME=value" comments; serial is the Ogg stream's serial number. */
bool encode_ogg(const Pcm &pcm, float quality, uint32_t serial,
                const std::vector<std::string> &comments, Bytes *out, std::string *error);

}  // namespace sample

}  // namespace ostevin

#endif

/*
 * Writes the fuzzers' seed inputs, made the way the tests make their
 * fixtures: PNG images of every colour type and depth, texture files from
 * the converter and compact headers at the width and stride limits, small
 * packages (stored, deflated with and without a zlib header, empty
 * records), a bundle with a small module, and short Ogg Vorbis streams.
 * The conformance sets are added by the script that runs the fuzzers.
 *
 * Usage: make-seeds DIR   (writes DIR/png, DIR/texfile, DIR/package,
 * DIR/eboot, DIR/ogg)
 */
#include "common.h"
#include "eboot.h"
#include "fuzz-common.h"
#include "package-test-util.h"
#include "png-fixtures.h"
#include "sample-media.h"
#include "texture-gen.h"
#include "texture.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// Builds small, valid or deliberately odd inputs in memory as byte strings and writes each to its
// harness's folder. main stores the target folder here before the *_seeds functions run, because
// seed() joins it with the harness and file name. PNG and texture seeds start with one extra mode
// byte ahead of the file bytes; package, eboot and ogg seeds are the plain file. A failed write or
// Ogg encoding ends the program with status 1, leaving the seeds already written in place.
fs::path out_dir;

// Creates the harness folder on demand and replaces a seed of the same name, so names must be
// unique within a harness. The length comes from the string, so zero bytes inside a seed are kept.
void seed(const char *harness, const std::string &name, const std::string &bytes) {
    const fs::path dir = out_dir / harness;
    fs::create_directories(dir);
    FILE *f = std::fopen((dir / name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "make-seeds: cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// Compresses in a single call: deflateBound sizes the output for the whole input, so one Z_FINISH
// completes the stream. Despite the name, zlib_header chooses the wrapping: window bits 15 give a
// zlib header and checksum, -15 a bare deflate stream.
std::string deflate_raw(const std::string &data, bool zlib_header) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, zlib_header ? 15 : -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void png_seeds() {
    using namespace fixtures;
    Picture pic(24, 12, rgba(0, 0, 0, 0));
    // Paints columns 3-19 and rows 2-9 only, leaving transparent borders of unequal width (3 left,
    // 4 right, 2 above and below). The largest values, 190, 180 and alpha 147, still fit a byte.
    for (int y = 2; y < 10; y++) {
        for (int x = 3; x < 20; x++) pic.at(x, y) = rgba(x * 10, y * 20, 90, 128 + x);
    }
    const std::string rgba_file = rgba_png(pic);
    seed("png", "rgba", "\x01" + rgba_file);
    // The zero mode byte needs the counted constructor; a "\0" literal would convert to an empty
    // string and add nothing.
    seed("png", "rgba-special-path", std::string(1, '\0') + rgba_file);
    const std::string plte = png_chunk("PLTE", std::string("\x10\x20\x30\xA0\xB0\xC0", 6));
    // Eight one-byte indices for 4 x 2 texels, with an explicit length because the first is zero.
    // The single tRNS byte gives entry 0 alpha 0x40; entry 1 has none and so stays opaque.
    seed("png", "palette-trns",
         "\x01" + make_png(4, 2, 8, 3, std::string("\x00\x01\x01\x00\x01\x00\x00\x01", 8),
                           plte + png_chunk("tRNS", std::string("\x40", 1))));
    seed("png", "grey", "\x01" + make_png(5, 3, 8, 0, std::string(15, '\x33')));
    seed("png", "grey-alpha-16", "\x01" + make_png(2, 2, 16, 4, std::string(16, '\x77')));
    // Two texels of three 16-bit samples make 12 bytes. Every sample is 0x0505, equal to the tRNS
    // key, so both texels match the transparent colour.
    seed("png", "rgb-16-key",
         "\x01" + make_png(2, 1, 16, 2, std::string(12, '\x05'),
                           png_chunk("tRNS", std::string("\x05\x05\x05\x05\x05\x05", 6))));
    seed("png", "one-row", "\x01" + make_png(300, 1, 8, 0, std::string(300, '\x40')));
    // tEXt is keyword, zero byte, text. zTXt has a further zero for the compression method and
    // then a zlib stream, hence the header asked of deflate_raw.
    seed("png", "text-chunks",
         "\x01" + make_png(3, 3, 8, 0, std::string(9, '\x10'),
                           png_chunk("tEXt", std::string("Title\0x", 7)) +
                               png_chunk("zTXt",
                                         std::string("C\0\0", 3) + deflate_raw("comment", true))));
}

void texfile_seeds() {
    using namespace fixtures;
    for (int size : {2, 16, 40}) {
        Picture pic(size, size / 2 + 1, rgba(200, 10, 10, 255));
        const std::string png = rgba_png(pic);
        void *file = nullptr;
        uint32_t file_size = 0;
        if (generate_tex("gfx/a.png", png.data(), static_cast<uint32_t>(png.size()), &file,
                         &file_size, 0.0, 1.0)
                .ok()) {
            seed("texfile", "converted-" + std::to_string(size),
                 std::string(1, '\0') + std::string(static_cast<char *>(file), file_size));
            std::free(file);
        }
    }
    /* Compact headers: mode, 32-byte header, length, pattern. */
    struct Compact {
        const char *name;
        int width, height, stride;
        bool indexed, swizzled;
        int mipmaps;
    };
    const Compact compact[] = {
        {"widest-rgba", 32764, 1, 32764, false, false, 0},
        {"widest-indexed", 32764, 2, 32768 - 16, true, true, 0},
        {"rgba-mipmaps", 16, 16, 16, false, false, 2},
        {"indexed-mipmaps", 45, 10, 48, true, false, 1},
    };
    for (const Compact &c : compact) {
        TexFileHeader h{};
        std::memcpy(h.magic, "TEX\n", 4);
        h.width = be_to_s16(static_cast<int16_t>(c.width));
        h.height = be_to_s16(static_cast<int16_t>(c.height));
        h.stride = be_to_s16(static_cast<int16_t>(c.stride));
        h.indexed = c.indexed;
        h.swizzled = c.swizzled;
        h.mipmaps = static_cast<uint8_t>(c.mipmaps);
        h.pixels_offset = be_to_u32(c.indexed ? 1088 : 64);
        h.palette_offset = be_to_u32(c.indexed ? 64 : 0);
        std::string s(1, '\x01');
        s.append(reinterpret_cast<const char *>(&h), sizeof(h));
        const uint32_t length = 1u << 20; /* the harness holds it to its largest */
        put_be32(s, length);
        s += "pattern of texels";
        seed("texfile", c.name, s);
    }
}

void package_seeds() {
    seed("package", "worked-example",
         make_reference_package({plain_entry("a.txt", "hello"), plain_entry("B.dat", "xyz")}));
    // RefEntry wants the inflated size beside the compressed bytes: 300 + 4 = 304 here, 21 for the
    // next one.
    RefEntry raw{"gfx/a.tex", deflate_raw(std::string(300, 'a') + "tail", false), 304, true};
    RefEntry zlib{"mus/b.mp3", deflate_raw("zlib wrapped contents", true), 21, true};
    seed("package", "compressed",
         make_reference_package({raw, zlib, plain_entry("data/empty.bin", ""),
                                 plain_entry("caf\xC3\xA9/\xFF.txt", "high bytes")}));
    // Both paths fold to the same hash, so the index holds two neighbouring records with equal
    // keys.
    seed("package", "case-twins",
         make_reference_package({plain_entry("Sfx/A.wav", "1"), plain_entry("sfx/a.WAV", "2")}));
    // With no entries the package is the 16-byte header alone.
    seed("package", "empty", make_reference_package({}));
}

void eboot_seeds() {
    /* The real layout, with a four-byte icon and an eight-byte module. */
    const auto &sfo = param_sfo();
    const std::string icon = "ICON", module = "MODULE!!";
    std::string pbp(kPbpHeaderSize, '\0');
    pbp[1] = 'P';
    pbp[2] = 'B';
    pbp[3] = 'P';
    pbp[6] = 1;
    auto put_le32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; b++) pbp[at + b] = static_cast<char>(v >> 8 * b);
    };
    // The offset just past the icon. Slots 16 to 32 all hold it, so the sections between are
    // empty, and the module runs from slot 32's offset to slot 36's, eight bytes on.
    const uint32_t p = static_cast<uint32_t>(kPbpHeaderSize + sfo.size() + icon.size());
    put_le32(8, kPbpHeaderSize);
    put_le32(12, static_cast<uint32_t>(kPbpHeaderSize + sfo.size()));
    for (size_t at = 16; at <= 32; at += 4) put_le32(at, p);
    put_le32(36, p + static_cast<uint32_t>(module.size()));
    pbp.append(reinterpret_cast<const char *>(sfo.data()), sfo.size());
    // The append order must match the offsets written above. The last offset points at the two
    // closing zero bytes.
    pbp += icon + module + std::string(2, '\0');
    seed("eboot", "small-module", pbp);
}

void ogg_seeds() {
    struct Ogg {
        const char *name;
        int channels, rate;
        double seconds;
    };
    for (const Ogg &o : {Ogg{"mono", 1, 22050, 0.05}, Ogg{"stereo", 2, 44100, 0.05}}) {
        sample::Pcm pcm = sample::synth_tone(o.channels, o.rate, o.seconds, 440, 1.5, 0.02, 7);
        sample::Bytes bytes;
        std::string error;
        // Unlike a texture the converter refuses, a failed encoding stops the whole run.
        if (!sample::encode_ogg(pcm, 0.0f, 1, {"TITLE=seed"}, &bytes, &error)) {
            std::fprintf(stderr, "make-seeds: %s\n", error.c_str());
            std::exit(1);
        }
        seed("ogg", o.name, std::string(bytes.begin(), bytes.end()));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: make-seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    fuzz_quiet_diagnostics();
    png_seeds();
    texfile_seeds();
    package_seeds();
    eboot_seeds();
    ogg_seeds();
    return 0;
}

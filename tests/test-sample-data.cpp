/*
 * The sample PC data folder: it passes the PC data folder check, every image
 * decodes with libpng and every sound with libvorbisfile, it holds the
 * variety of forms the builder must meet, the same seed gives the same bytes,
 * and the command refuses to write into a folder that holds something.
 */
#include "folder-checks.h"
#include "sample-data.h"
#include "test-support.h"

#include <png.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <set>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// Only s is folded to lower case, so suffix must be given in lower case: ".png" matches
// "Hero.PNG", but ".PNG" would match nothing.
bool ends_with_nocase(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    // Without this the unsigned s.size() - n would wrap around for a short name.
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        // The cast matters for bytes above 127: std::tolower is undefined for negative values,
        // which a signed char would give.
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

/* ---- PNG reading with the plain libpng interface ---- */

struct DecodedPng {
    // While this is false, error holds the reason and the other fields may be only partly filled.
    bool ok = false;
    std::string error;
    png_uint_32 width = 0, height = 0;
    // These and trns describe the file as stored, before the conversion to RGBA.
    int color_type = -1, bit_depth = 0, interlace = 0;
    bool trns = false;
    std::vector<uint8_t> rgba; /* expanded to 8-bit RGBA */
    const uint8_t *texel(png_uint_32 x, png_uint_32 y) const {
        // x and y must lie inside the image; nothing checks them. In a strip 1024 wide, texel
        // (512, 50) starts at (50 * 1024 + 512) * 4 = 206848.
        return &rgba[(static_cast<size_t>(y) * width + x) * 4];
    }
};

// A read position in borrowed bytes, shared by the PNG and the Ogg callbacks. pos never exceeds
// the size, which keeps the subtractions in the callbacks from wrapping.
struct MemReader {
    const std::string *bytes;
    size_t pos;
};

// libpng has no notion of a short read: the callback delivers all n bytes or raises an error.
// png_error does not return, so the copy below is reached only when enough bytes are left.
void read_cb(png_structp png, png_bytep out, png_size_t n) {
    auto *r = static_cast<MemReader *>(png_get_io_ptr(png));
    if (n > r->bytes->size() - r->pos) png_error(png, "read past the end");
    std::memcpy(out, r->bytes->data() + r->pos, n);
    r->pos += n;
}

// libpng requires that an error handler does not return, hence the jump to the setjmp point. The
// 200 is the size of the message buffer in decode_png, and the two must stay in step.
void error_cb(png_structp png, png_const_charp msg) {
    std::snprintf(static_cast<char *>(png_get_error_ptr(png)), 200, "%s", msg);
    png_longjmp(png, 1);
}

// Warnings are dropped; with a null pointer in its place libpng would print them to stderr.
void warning_cb(png_structp, png_const_charp) {}

struct ReadGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Runs on each way out of decode_png_jumping, including the return after a jump. info is
    // passed only once it exists.
    ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

/* The part with the setjmp point: its only object, the guard, is set before
 * it; what libpng fills lives in the caller. */
bool decode_png_jumping(MemReader *reader, char *message, std::vector<png_bytep> *rows,
                        DecodedPng *d) {
    ReadGuard g;
    g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, message, error_cb, warning_cb);
    // If no handler has run by now, the message is still the default text set by decode_png.
    if (!g.png) return false;
    g.info = png_create_info_struct(g.png);
    if (!g.info) return false;
    // Any error libpng raises from here on comes back to this line with a nonzero value. Calls
    // that can fail must therefore come after it.
    if (setjmp(png_jmpbuf(g.png))) return false;
    png_set_read_fn(g.png, reader, read_cb);
    png_read_info(g.png, g.info);
    png_get_IHDR(g.png, g.info, &d->width, &d->height, &d->bit_depth, &d->color_type, &d->interlace,
                 nullptr, nullptr);
    // Asked before the transforms, since png_set_expand turns a tRNS chunk into ordinary alpha.
    d->trns = png_get_valid(g.png, g.info, PNG_INFO_tRNS) != 0;
    // Together these bring each form to four bytes per texel: palettes and low bit depths are
    // expanded, 16 bits cut to 8, grey spread to RGB, and opaque alpha added where there is none.
    // An 8-bit grey row of 10 texels grows from 10 bytes to 40.
    png_set_expand(g.png);
    png_set_strip_16(g.png);
    png_set_gray_to_rgb(g.png);
    png_set_add_alpha(g.png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(g.png);
    // Must follow the transforms: it makes png_get_rowbytes report the size after them.
    png_read_update_info(g.png, g.info);
    // The buffer below is sized for four bytes per texel, so a longer row would be written past
    // its end.
    if (png_get_rowbytes(g.png, g.info) != static_cast<size_t>(d->width) * 4) {
        png_error(g.png, "rows are not 8-bit RGBA after the transforms");
    }
    d->rgba.resize(static_cast<size_t>(d->width) * d->height * 4);
    rows->resize(d->height);
    // The row pointers point into rgba, so rgba must not be resized after this.
    for (png_uint_32 y = 0; y < d->height; y++) (*rows)[y] = d->rgba.data() + y * d->width * 4;
    png_read_image(g.png, rows->data());
    // Reads on to the end chunk, so a file cut off after its image data fails too.
    png_read_end(g.png, nullptr);
    return true;
}

DecodedPng decode_png(const std::string &bytes) {
    DecodedPng d;
    // Stands as the error when libpng fails without calling error_cb. Like rows and reader it
    // lives here, outside the function that is jumped back into.
    char message[200] = "cannot set up the decoder";
    MemReader reader{&bytes, 0};
    std::vector<png_bytep> rows;
    d.ok = decode_png_jumping(&reader, message, &rows, &d);
    if (!d.ok) d.error = message;
    return d;
}

/* ---- Ogg Vorbis reading with libvorbisfile over memory ---- */

struct OggInfo {
    // True only if the stream decoded to its end and both frame counts agree.
    bool ok = false;
    int channels = 0;
    long rate = 0;
    double seconds = 0;
    // A frame is one sample for each channel, so a stereo sound counts no more frames than a mono
    // one of the same length.
    int64_t frames_declared = 0, frames_decoded = 0;
};

// Follows the rules of fread: it returns the number of whole items, and 0 at the end of the data
// is no error. The test of size avoids a division by zero.
size_t ogg_read(void *ptr, size_t size, size_t n, void *src) {
    auto *r = static_cast<MemReader *>(src);
    size_t want = size * n, left = r->bytes->size() - r->pos;
    size_t got = std::min(want, left);
    std::memcpy(ptr, r->bytes->data() + r->pos, got);
    r->pos += got;
    return size ? got / size : 0;
}

// Opens the same bytes twice: first as a plain stream to count what really decodes, then with
// seeking to learn the length the file declares. If either open fails, ok stays false.
OggInfo decode_ogg(const std::string &bytes) {
    OggInfo info;
    MemReader reader{&bytes, 0};
    OggVorbis_File vf;
    // A null seek callback makes vorbisfile treat the source as unseekable, and a null close
    // leaves the reader to its owner.
    ov_callbacks cb = {ogg_read, nullptr, nullptr, nullptr}; /* a stream without seeking */
    if (ov_open_callbacks(&reader, &vf, nullptr, 0, cb) != 0) return info;
    vorbis_info *vi = ov_info(&vf, -1);
    info.channels = vi->channels;
    info.rate = vi->rate;
    float **pcm;
    int section;
    // Ends the loop at 0 for the end of the stream or below 0 for an error or a gap. The last
    // value is needed again for ok.
    long n;
    while ((n = ov_read_float(&vf, &pcm, 4096, &section)) > 0) info.frames_decoded += n;
    // vf is used for the second open, so the first decoder has to be released before that.
    ov_clear(&vf);
    /* The length from the granule position of the last page, read anew with
     * seeking so that ov_pcm_total can look at the end. */
    reader.pos = 0;
    ov_callbacks seekable = {
        ogg_read,
        [](void *src, ogg_int64_t off, int whence) -> int {
            auto *r = static_cast<MemReader *>(src);
            // off counts from the start, the current position or the end, as with fseek; from the
            // end it is normally zero or negative.
            ogg_int64_t base = whence == SEEK_SET   ? 0
                               : whence == SEEK_CUR ? static_cast<ogg_int64_t>(r->pos)
                                                    : static_cast<ogg_int64_t>(r->bytes->size());
            // A position equal to the size is allowed, as vorbisfile goes there to find the
            // length. Beyond it, pos would break the rule of MemReader.
            if (base + off < 0 || base + off > static_cast<ogg_int64_t>(r->bytes->size())) {
                return -1;
            }
            r->pos = static_cast<size_t>(base + off);
            return 0;
        },
        nullptr,
        [](void *src) -> long { return static_cast<long>(static_cast<MemReader *>(src)->pos); },
    };
    if (ov_open_callbacks(&reader, &vf, nullptr, 0, seekable) != 0) return info;
    info.frames_declared = ov_pcm_total(&vf, -1);
    info.seconds = ov_time_total(&vf, -1);
    ov_clear(&vf);
    // A gap or a damaged packet leaves n negative and fails the sound even if the counts should
    // match.
    info.ok = n == 0 && info.frames_decoded == info.frames_declared;
    return info;
}

/* One small folder with the default seed, shared by the tests that only
 * look at it. */
class SmallSample : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The tests share its results, so none of them
    // may change the folder, stats or files.
    static void SetUpTestSuite() {
        dir = new TempDir;
        std::string error;
        SampleOptions options;
        ASSERT_TRUE(write_sample_data(root().string(), options, &stats, &error)) << error;
        // A snapshot in memory, from path to contents, so the tests need not read the disk again.
        files = new std::map<std::string, std::string>(read_tree(root()));
    }
    static void TearDownTestSuite() {
        delete files;
        delete dir;
    }
    // Follows dir, so it can be used only between set-up and tear-down.
    static fs::path root() { return *dir / "pc"; } /* created by the writer */

    static TempDir *dir;
    static SampleStats stats;
    static std::map<std::string, std::string> *files;
};

TempDir *SmallSample::dir = nullptr;
SampleStats SmallSample::stats;
std::map<std::string, std::string> *SmallSample::files = nullptr;

}  // namespace

TEST_F(SmallSample, PassesThePcDataFolderCheck) {
    FolderVerdict v = check_pcdata(root().c_str());
    EXPECT_EQ(v.kind, FolderVerdict::accept);
    for (const char *sub : {"data", "gfx", "mus", "scripts", "sfx", "vox"}) {
        EXPECT_TRUE(fs::is_directory(root() / sub)) << sub;
    }
}

TEST_F(SmallSample, StatsMatchWhatIsOnDisk) {
    uint64_t bytes = 0;
    // The sizes come from the files as read back, independent of the writer's own count.
    for (const auto &[path, data] : *files) bytes += data.size();
    EXPECT_EQ(stats.files, files->size());
    EXPECT_EQ(stats.bytes, bytes);
}

TEST_F(SmallSample, HoldsTheFilesThatTestTheBuildRules) {
    struct Case {
        const char *path;
        const char *why;
    };
    const Case cases[] = {
        {"gfx/sprites/Hero.PNG", "upper-case extension"},
        {"gfx/tiles/tile.Png", "mixed-case extension"},
        {"mus/Theme.OGG", "upper-case Ogg extension"},
        {"gfx/tiles/tile.png.bak", "looks like an image but is copied"},
        {"data/empty.dat", "empty file"},
        {"data/LICENSE", "no extension"},
        {"data/x.y", "three-character name"},
        {"data/b.LUA", "script outside scripts/, left out"},
        {"scripts/main.lua", "script"},
        {"scripts/ai/Boss.Lua", "mixed-case script extension"},
        {"data/maps/minimap.png", "image outside gfx/"},
    };
    for (const Case &c : cases) EXPECT_TRUE(files->count(c.path)) << c.path << ": " << c.why;
    EXPECT_EQ(files->at("data/empty.dat").size(), 0u);
    // Byte for byte the same image, so only the name can tell the builder to copy it instead of
    // converting it.
    EXPECT_EQ(files->at("gfx/tiles/tile.png.bak"), files->at("gfx/tiles/tile.Png"));
    // A PNG file starts with one byte above 127 and then these three letters.
    EXPECT_EQ(files->at("gfx/tiles/tile.png.bak").substr(1, 3), "PNG");
    EXPECT_LT(files->size(), 100u) << "small stays a few dozen files";

    /* Every capital letter in the paths a build packs: the package hash
     * folds each one. */
    std::string missing;
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        const bool found = std::any_of(files->begin(), files->end(), [&](const auto &file) {
            const std::string &path = file.first;
            // A capital counts only in a path under a subfolder that is not a script: the ones in
            // "data/b.LUA" do not help, since that file is left out.
            const bool packed =
                path.find('/') != std::string::npos && !ends_with_nocase(path, ".lua");
            return packed && path.find(letter) != std::string::npos;
        });
        // Collects the letters, so a failure lists all that are missing at once.
        if (!found) missing += letter;
    }
    EXPECT_EQ(missing, "") << "capital letters in no packed path";
}

TEST_F(SmallSample, EveryImageDecodesInManyForms) {
    std::set<std::pair<int, int>> forms; /* colour type, bit depth */
    bool palette_trns = false, colour_key = false, one_wide = false, one_high = false, odd = false;
    int images = 0;
    for (const auto &[path, bytes] : *files) {
        if (!ends_with_nocase(path, ".png")) continue;
        images++;
        DecodedPng d = decode_png(bytes);
        ASSERT_TRUE(d.ok) << path << ": " << d.error;
        forms.insert({d.color_type, d.bit_depth});
        /* The builder's reader refuses these, so a build would stop. */
        EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE) << path;
        EXPECT_GE(d.bit_depth, 8) << path;
        // A palette with transparency; an RGB image with tRNS, on the next line, has one colour
        // marked as transparent instead.
        palette_trns |= d.color_type == PNG_COLOR_TYPE_PALETTE && d.trns;
        colour_key |= d.color_type == PNG_COLOR_TYPE_RGB && d.trns;
        // The second condition keeps a single 1 x 1 image from passing for both the narrow and the
        // flat case.
        one_wide |= d.width == 1 && d.height > 1;
        one_high |= d.height == 1 && d.width > 1;
        odd |= d.width % 2 == 1 && d.height % 2 == 1 && d.width > 1 && d.height > 1;
    }
    // Also keeps the checks in the loop from passing merely because no image was found.
    EXPECT_GE(images, 20);
    const std::pair<int, int> expected[] = {
        {PNG_COLOR_TYPE_RGB_ALPHA, 8},  {PNG_COLOR_TYPE_RGB, 8},     {PNG_COLOR_TYPE_GRAY, 8},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, {PNG_COLOR_TYPE_PALETTE, 8}, {PNG_COLOR_TYPE_RGB, 16},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16},
    };
    // Each of these forms must occur; further ones are allowed.
    for (const auto &form : expected) {
        EXPECT_TRUE(forms.count(form))
            << "colour type " << form.first << ", " << form.second << " bits";
    }
    EXPECT_TRUE(palette_trns);
    EXPECT_TRUE(colour_key);
    EXPECT_TRUE(one_wide);
    EXPECT_TRUE(one_high);
    EXPECT_TRUE(odd);
}

TEST_F(SmallSample, LogoHasContentWhereTheIconIsCut) {
    DecodedPng d = decode_png(files->at("gfx/title/logo.png"));
    ASSERT_TRUE(d.ok) << d.error;
    // The icon's last column is 839 and its last row 438, so these are the smallest sizes that
    // hold it and keep texel inside the buffer.
    EXPECT_GE(d.width, 840u);
    EXPECT_GE(d.height, 439u);
    /* The icon is the region x 210..839, y 89..438: it must be opaque and
     * not one flat colour. */
    size_t opaque = 0, total = 0;
    std::set<uint32_t> colours;
    for (png_uint_32 y = 89; y <= 438; y++) {
        for (png_uint_32 x = 210; x <= 839; x++) {
            const uint8_t *t = d.texel(x, y);
            total++;
            if (t[3] == 255) opaque++;
            // Packs red, green and blue into one number; alpha is left out, so it cannot add to
            // the count of colours.
            colours.insert(static_cast<uint32_t>(t[0] << 16 | t[1] << 8 | t[2]));
        }
    }
    // The region has 630 * 350 = 220500 texels, of which more than 209475 must be fully opaque.
    EXPECT_GT(opaque, total * 95 / 100);
    EXPECT_GT(colours.size(), 1000u);
}

TEST_F(SmallSample, WorldMapStripFitsItsSpecialCut) {
    DecodedPng d = decode_png(files->at("gfx/gui/worldmap-ui.png"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 1024u);
    EXPECT_EQ(d.height, 128u);
    /* The part kept (x 109..914, y 0..100) is drawn edge to edge through its
     * middle row and column; left and right of it the strip is empty. */
    for (png_uint_32 x = 109; x <= 914; x++) ASSERT_EQ(d.texel(x, 50)[3], 255) << x;
    for (png_uint_32 y = 0; y <= 100; y++) ASSERT_EQ(d.texel(512, y)[3], 255) << y;
    for (png_uint_32 y = 0; y < 128; y++) {
        for (png_uint_32 x = 0; x < 109; x++) ASSERT_EQ(d.texel(x, y)[3], 0) << x << "," << y;
        // Starts at 920, so columns 915 to 919 may hold anything.
        for (png_uint_32 x = 920; x < 1024; x++) ASSERT_EQ(d.texel(x, y)[3], 0) << x << "," << y;
    }
}

TEST_F(SmallSample, SpritesHaveTransparentBordersAndSoftEdges) {
    struct Case {
        // The key must match the case of the stored path, as files->at throws for one that is
        // missing.
        const char *path;
        bool soft; /* semi-transparent texels expected */
    };
    const Case cases[] = {
        {"gfx/sprites/Hero.PNG", false}, {"gfx/sprites/slime.png", true},
        {"gfx/sprites/ghost.png", true}, {"gfx/sprites/crystal.png", true},
        {"gfx/sprites/coin.png", false}, {"gfx/sprites/Old-Key.png", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        DecodedPng d = decode_png(files->at(c.path));
        ASSERT_TRUE(d.ok) << d.error;
        size_t clear = 0, partial = 0, solid = 0;
        for (png_uint_32 y = 0; y < d.height; y++) {
            for (png_uint_32 x = 0; x < d.width; x++) {
                // Each texel goes into exactly one of three counts: alpha 0 is clear, 255 is
                // solid, the rest partial.
                uint8_t a = d.texel(x, y)[3];
                if (x == 0 || y == 0 || x + 1 == d.width || y + 1 == d.height) {
                    EXPECT_EQ(a, 0) << "border texel " << x << "," << y;
                }
                (a == 0 ? clear : a == 255 ? solid : partial)++;
            }
        }
        EXPECT_GT(solid, 0u);
        EXPECT_GT(clear, 0u);
        // Of the visible texels more than a tenth must be partial: with 500 visible, at least 51.
        // Nothing is required of partial where soft is false.
        if (c.soft) {
            EXPECT_GT(partial, (partial + solid) / 10);
        }
    }
}

TEST_F(SmallSample, EverySoundDecodesAtEveryRateAndChannelCount) {
    std::set<int> channels;
    std::set<long> rates;
    double music = 0;
    int sounds = 0;
    for (const auto &[path, bytes] : *files) {
        if (!ends_with_nocase(path, ".ogg")) continue;
        sounds++;
        SCOPED_TRACE(path);
        OggInfo info = decode_ogg(bytes);
        ASSERT_TRUE(info.ok);
        EXPECT_GT(info.frames_decoded, 0);
        channels.insert(info.channels);
        rates.insert(info.rate);
        // rfind with position 0 looks only at the start of the path, so this asks whether it
        // begins with "sfx/".
        if (path.rfind("sfx/", 0) == 0) {
            EXPECT_GE(info.seconds, 0.19);
            EXPECT_LE(info.seconds, 2.01);
        }
        // The tracks are added up; the 20 seconds below are for all of them together, not for
        // each.
        if (path.rfind("mus/", 0) == 0) music += info.seconds;
    }
    EXPECT_GE(sounds, 10);
    // Whole sets are compared, so an extra channel count or rate fails just like a missing one.
    EXPECT_EQ(channels, (std::set<int>{1, 2}));
    EXPECT_EQ(rates, (std::set<long>{22050, 32000, 44100, 48000}));
    EXPECT_GE(music, 20.0);
}

TEST(SampleData, SameSeedSameBytesOtherSeedOtherContent) {
    TempDir dir;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a lambda that returns a value.
    auto write = [&](const char *name, uint64_t seed) {
        SampleOptions options;
        options.seed = seed;
        EXPECT_TRUE(write_sample_data((dir / name).string(), options, nullptr, &error)) << error;
        return read_tree(dir / name);
    };
    const auto a = write("a", 7), c = write("c", 8);
    write("b", 7);
    const std::string differences = tree_differences(dir / "a", dir / "b");
    EXPECT_TRUE(differences.empty()) << "the same seed must give the same bytes:\n" << differences;

    /* Another seed: the same files, most of them with other bytes. */
    ASSERT_EQ(a.size(), c.size());
    size_t differ = 0;
    for (const auto &[path, bytes] : a) {
        ASSERT_TRUE(c.count(path)) << path;
        if (c.at(path) != bytes) differ++;
    }
    // Not all can differ, as data/empty.dat is empty under any seed. With 40 files, more than 30
    // must.
    EXPECT_GT(differ, a.size() * 3 / 4);
    for (const char *path : {"gfx/title/logo.png", "mus/Theme.OGG", "data/maps/level01.map"}) {
        EXPECT_NE(a.at(path), c.at(path)) << path;
    }
}

TEST(SampleData, RefusesAFolderThatHoldsSomething) {
    TempDir dir;
    write_file(dir / "pc/notes.txt", "mine");
    std::string out;
    EXPECT_EQ(run_command(cli_path() + " sample-data " + (dir / "pc").string(), &out), 1);
    EXPECT_NE(out.find("is not empty"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "pc/gfx")) << "nothing may be written";
    EXPECT_EQ(read_file(dir / "pc/notes.txt"), "mine");

    /* The library refuses the same way; a file in place of the folder too. */
    std::string error;
    // Checked apart from the command, so the refusal does not depend on the command's own argument
    // handling.
    EXPECT_FALSE(write_sample_data((dir / "pc").string(), SampleSize::small, &error));
    EXPECT_NE(error.find("is not empty"), std::string::npos) << error;
    EXPECT_FALSE(write_sample_data((dir / "pc/notes.txt").string(), SampleSize::small, &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;

    /* --force writes beside what is there. */
    EXPECT_EQ(run_command(cli_path() + " sample-data --force " + (dir / "pc").string(), &out), 0)
        << out;
    // The user's file survives, and the folder still passes as PC data with that extra file in it.
    EXPECT_EQ(read_file(dir / "pc/notes.txt"), "mine");
    EXPECT_EQ(check_pcdata((dir / "pc").c_str()).kind, FolderVerdict::accept);
}

TEST(SampleData, CommandCreatesTheFolderAndSummarizes) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    // An empty folder that exists is accepted, and one that does not exist is created along with
    // its missing parent.
    for (const char *sub : {"empty", "new/deeper"}) {
        SCOPED_TRACE(sub);
        const fs::path target = dir / sub;
        std::string out;
        ASSERT_EQ(
            run_command(cli_path() + " sample-data " + target.string() + " --size small --seed 3",
                        &out),
            0)
            << out;
        const auto files = read_tree(target);
        uint64_t bytes = 0;
        for (const auto &[path, data] : files) bytes += data.size();
        // Grouped by appending: g++ 12 at -O3 sees a false overlap
        // (-Wrestrict) in std::string::insert.
        const std::string digits = std::to_string(bytes);
        std::string grouped;
        for (size_t i = 0; i < digits.size(); i++) {
            // A comma goes before a digit when the digits left, itself included, are a multiple of
            // three: 1234567 gets one at i = 1 and i = 4, giving 1,234,567. The test of i keeps
            // 123456 from starting with a comma.
            if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
            grouped += digits[i];
        }
        // The whole output is compared, so any further line would fail the test.
        EXPECT_EQ(out, "Wrote " + std::to_string(files.size()) + " files, " + grouped +
                           " bytes, to " + target.string() + "\n");
    }
}

TEST(SampleData, CommandUsageErrors) {
    TempDir dir;
    const std::string target = (dir / "pc").string();
    struct Case {
        std::string args;
        const char *message;
    };
    // "-4" is taken as the value of --seed, not as an option, and refused for its sign. The long
    // row of nines is a number, but far above the largest 64-bit value of about 1.8e19. The last
    // case gives a second folder.
    const Case cases[] = {
        {"", "wants the folder DIR"},
        {target + " --size huge", "unknown size 'huge'"},
        {target + " --size", "missing argument for --size"},
        {target + " --seed x1", "--seed wants a number"},
        {target + " --seed -4", "--seed wants a number"},
        {target + " --seed 99999999999999999999999", "--seed wants a number"},
        {target + " --colour", "unknown option '--colour'"},
        {target + " " + target + "2", "not also"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_command(cli_path() + " sample-data " + c.args, &out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
    }
    // All cases name the same target, so one look after the loop covers them.
    EXPECT_FALSE(fs::exists(target)) << "a usage error writes nothing";

    std::string out;
    EXPECT_EQ(run_command(cli_path() + " sample-data --help", &out), 0);
    EXPECT_NE(out.find("] DIR"), std::string::npos) << out;
}

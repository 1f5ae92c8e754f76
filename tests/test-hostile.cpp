/*
 * Hostile input: small files that announce huge contents, files that are
 * not files, and headers that do not fit their fields.  Each is made here,
 * handed to the command that reads it, and must be refused with its message
 * under a memory ceiling of 1 GB (RLIMIT_AS on the child), so that a bomb
 * fails the test instead of the machine.  Sanitizer builds reserve address
 * space of their own: there the ceiling is left out, and so are the files
 * that only the ceiling keeps from taking gigabytes.
 */
#include "common.h"
#include "package-test-util.h"
#include "png-fixtures.h"
#include "sample-media.h"
#include "test-support.h"
#include "texture.h"

#include <ogg/ogg.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

constexpr bool kCeiling = !kSanitizerBuild;

constexpr long kCeilingKiB = 1024 * 1024; /* 1 GB */

/* Runs the command line tool under the ceiling. */
int run_limited(const std::string &args, std::string *out) {
    const std::string limit = kCeiling ? "ulimit -v " + std::to_string(kCeilingKiB) + " && " : "";
    return run_command("sh -c " + shell_quote(limit + "exec " + cli_path() + " " + args), out);
}

/* ---- Deflate streams of zeros of any length, made in a moment ---- */

/* A raw deflate stream that inflates to total zero bytes.  After the first
 * piece the window holds only zeros, so the flushed blocks of every later
 * piece are the same bytes and are simply repeated. */
std::string zero_deflate(uint64_t total) {
    constexpr size_t kPiece = 32 << 20;
    const std::string zeros(kPiece, '\0');
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    auto feed = [&](size_t n, int flush) {
        std::string out;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        char buf[1 << 16];
        do {
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof(buf);
            deflate(&z, flush);
            out.append(buf, sizeof(buf) - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
        return out;
    };
    std::string stream;
    uint64_t left = total;
    std::string repeated;
    for (int k = 0; left > kPiece; k++) {
        if (k < 2) {
            repeated = feed(kPiece, Z_SYNC_FLUSH);
            stream += repeated;
        } else {
            stream += repeated;
        }
        left -= kPiece;
    }
    stream += feed(static_cast<size_t>(left), Z_FINISH);
    deflateEnd(&z);
    return stream;
}

/* The same with a zlib header and trailer (Adler-32 of the zeros). */
std::string zero_zlib(uint64_t total) {
    uLong adler = adler32(0, nullptr, 0);
    const std::string piece(1 << 20, '\0');
    const uLong piece_adler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(piece.data()), 1 << 20);
    uint64_t left = total;
    for (; left >= piece.size(); left -= piece.size()) {
        adler = adler32_combine(adler, piece_adler, static_cast<z_off_t>(piece.size()));
    }
    adler = adler32(adler, reinterpret_cast<const Bytef *>(piece.data()), static_cast<uInt>(left));
    std::string out = "\x78\xDA";
    out += zero_deflate(total);
    fixtures::put_be32(out, static_cast<uint32_t>(adler));
    return out;
}

/* ---- The hostile files ---- */

/* A 1x1 PNG with a chunk header announcing 2 GiB. */
std::string png_with_huge_chunk(const char *type) {
    std::string png = fixtures::make_png(1, 1, 8, 0, std::string(1, '\x10'));
    std::string bomb;
    fixtures::put_be32(bomb, 0x7FFFFFF0);
    png.insert(8 + 25, bomb + type + "abcd");
    return png.substr(0, 8 + 25 + 12); /* signature, IHDR, the announcing header */
}

/* A whole, valid greyscale PNG of 32764 x 32767 black texels in about a
 * megabyte: decoding it takes a 4 GiB texture. */
std::string huge_grey_png() {
    std::string ihdr;
    fixtures::put_be32(ihdr, 32764);
    fixtures::put_be32(ihdr, 32767);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    return fixtures::kSignature + fixtures::png_chunk("IHDR", ihdr) +
           fixtures::png_chunk("IDAT", zero_zlib(uint64_t{32767} * (1 + 32764))) +
           fixtures::png_chunk("IEND", "");
}

/* Walks the pages of an Ogg stream, letting edit change each one, and
 * sets each page's checksum again. */
void edit_pages(std::string &ogg, const std::function<void(char *header, size_t index)> &edit) {
    size_t pos = 0;
    for (size_t index = 0; pos + 27 <= ogg.size(); index++) {
        ASSERT_EQ(ogg.compare(pos, 4, "OggS"), 0);
        const size_t segments = static_cast<unsigned char>(ogg[pos + 26]);
        size_t body = 0;
        for (size_t k = 0; k < segments; k++) body += static_cast<unsigned char>(ogg[pos + 27 + k]);
        ogg_page page;
        page.header = reinterpret_cast<unsigned char *>(&ogg[pos]);
        page.header_len = static_cast<long>(27 + segments);
        page.body = page.header + page.header_len;
        page.body_len = static_cast<long>(body);
        edit(&ogg[pos], index);
        ogg_page_checksum_set(&page);
        pos += 27 + segments + body;
    }
}

/* Stereo silence, or a quiet tone. */
std::string stereo_ogg(double seconds, uint32_t serial, bool tone = false) {
    sample::Pcm pcm = sample::make_pcm(2, 44100, seconds);
    for (size_t i = 0; i < pcm.samples.size(); i++) {
        pcm.samples[i] = tone ? 0.3f * static_cast<float>(std::sin(double(i / 2) * 0.0627)) : 0.0f;
    }
    sample::Bytes bytes;
    std::string error;
    EXPECT_TRUE(sample::encode_ogg(pcm, -0.1f, serial, {}, &bytes, &error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

/* A chained Ogg of 7 hours of stereo silence: one minute, 420 times over,
 * each link with a serial number of its own. */
std::string seven_hours_of_silence() {
    const std::string link = stereo_ogg(60.0, 1);
    std::string ogg;
    for (uint32_t k = 0; k < 420; k++) {
        std::string copy = link;
        edit_pages(copy, [&](char *header, size_t) {
            for (int b = 0; b < 4; b++) header[14 + b] = static_cast<char>((k + 1) >> 8 * b);
        });
        ogg += copy;
    }
    return ogg;
}

/* Ten seconds of a tone whose last page claims a granule position of 2^31
 * (the first audio page, which sets the start, is left alone). */
std::string ogg_claiming_hours() {
    std::string ogg = stereo_ogg(10.0, 7, true);
    size_t pages = 0;
    edit_pages(ogg, [&](char *, size_t) { pages++; });
    edit_pages(ogg, [&](char *header, size_t index) {
        if (index + 1 != pages) return;
        const uint64_t granule = uint64_t{1} << 31; /* little-endian on disk */
        for (int b = 0; b < 8; b++) header[6 + b] = static_cast<char>(granule >> 8 * b);
    });
    return ogg;
}

/* Three minutes of a quiet stereo tone whose last page claims the stream
 * ends after one sample. */
std::string ogg_claiming_one_sample() {
    std::string ogg = stereo_ogg(180.0, 9, true);
    size_t pages = 0;
    edit_pages(ogg, [&](char *, size_t) { pages++; });
    edit_pages(ogg, [&](char *header, size_t index) {
        if (index + 1 != pages) return;
        for (int b = 0; b < 8; b++) header[6 + b] = static_cast<char>(b == 0 ? 1 : 0);
    });
    return ogg;
}

/* A chained Ogg of links tiny links of a tenth of a second, each with a
 * serial number of its own. */
std::string chain_of_tiny_links(uint32_t links) {
    const std::string link = stereo_ogg(0.1, 1);
    std::string ogg;
    for (uint32_t k = 0; k < links; k++) {
        std::string copy = link;
        edit_pages(copy, [&](char *header, size_t) {
            for (int b = 0; b < 4; b++) header[14 + b] = static_cast<char>((k + 1) >> 8 * b);
        });
        ogg += copy;
    }
    return ogg;
}

/* A package of one compressed record: 4 MB that inflate to 4 GiB less
 * 64 MiB, recorded as such (the contents are what the record promises). */
std::string package_inflating_to_gigabytes(uint32_t recorded) {
    RefEntry e;
    e.path = "vox/bomb.mp3";
    e.stored = zero_deflate(uint64_t{63} << 26);
    e.filesize = recorded;
    e.compressed = true;
    return make_reference_package({e});
}

struct HostileCase {
    const char *name;
    std::function<std::string()> make; /* the file's bytes; null: the command names it */
    std::string command;               /* IN, OUT, FIFO and DIR stand for files of the test */
    int status;                        /* the exit status */
    std::string says;                  /* part of the output */
    bool needs_ceiling = false;        /* takes gigabytes without the ceiling */
};

TEST(HostileInput, RefusedWithTheirMessageUnderAMemoryCeiling) {
    const uint32_t big = (uint32_t{63} << 26);
    const HostileCase cases[] = {
        {"tEXt announcing 2 GiB", [] { return png_with_huge_chunk("tEXt"); }, "png2tex IN OUT", 1,
         "libpng error: read past end of data"},
        {"zTXt announcing 2 GiB", [] { return png_with_huge_chunk("zTXt"); }, "png2tex IN OUT", 1,
         "libpng error: read past end of data"},
        {"iTXt announcing 2 GiB", [] { return png_with_huge_chunk("iTXt"); }, "png2tex IN OUT", 1,
         "libpng error: read past end of data"},
        {"sPLT announcing 2 GiB", [] { return png_with_huge_chunk("sPLT"); }, "png2tex IN OUT", 1,
         "libpng error: read past end of data"},
        {"32764 x 32767 greyscale in a megabyte", huge_grey_png, "png2tex IN OUT", 1,
         "Out of memory for texture (32764x32767, 4294443072 bytes)", true},
        {"7 hours of chained silence", seven_hours_of_silence, "ogg2mp3 IN OUT", 1,
         "needs 4445280000 bytes of PCM data, more than the 4 GiB limit"},
        {"ten seconds claiming 2^31 samples", ogg_claiming_hours, "ogg2mp3 IN OUT", 1,
         "more than the 4 GiB limit"},
        {"record inflating to 4 GiB, recorded so",
         [=] { return package_inflating_to_gigabytes(big); }, "pkg verify IN", 0,
         "OK: 1 files (1 compressed), " + std::to_string(big) + " bytes of contents"},
        {"record inflating past what it records",
         [] { return package_inflating_to_gigabytes(1000); }, "pkg verify IN", 1,
         "compressed data: inflates to more than the 1000 bytes recorded"},
        {"texture 32767 wide", [] { return fixtures::linear_texfile(32767, 32767, false); },
         "tex2png IN OUT", 1, "width 32767 is more than a texture holds (32764)"},
        {"eboot info of /dev/zero", nullptr, "eboot info /dev/zero", 1,
         "cannot read /dev/zero: not a regular file"},
        {"png2tex of /dev/zero", nullptr, "png2tex /dev/zero OUT", 1,
         "cannot read /dev/zero: not a regular file"},
        {"tex2png of /dev/zero", nullptr, "tex2png /dev/zero OUT", 1,
         "cannot read /dev/zero: not a regular file"},
        {"ogg2mp3 of /dev/zero", nullptr, "ogg2mp3 /dev/zero OUT", 1,
         "cannot read /dev/zero: not a regular file"},
        {"pkg list of /dev/zero", nullptr, "pkg list /dev/zero", 1,
         "/dev/zero is not a regular file"},
        {"pkg list of a 5 GiB file (sparse)", nullptr, "pkg list SPARSE", 1,
         "is larger than 4 GiB, the most a package can address"},
        {"png2tex of a 5 GiB file (sparse)", nullptr, "png2tex SPARSE OUT", 1,
         "SPARSE: larger than 4 GiB"},
        {"png2tex of a pipe without a writer", nullptr, "png2tex FIFO OUT", 1,
         "FIFO: not a regular file"},
        {"png2tex of a folder", nullptr, "png2tex DIR OUT", 1, "DIR: it is a folder"},
    };
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    {
        std::string header = make_reference_package({});
        put_be32(header, 8, 0x0FFFFFFF); /* entry_count: 5 GiB of index */
        write_file(dir / "sparse", header);
        fs::resize_file(dir / "sparse", uint64_t{5} << 30); /* takes no room */
    }
    auto replace = [](std::string s, const std::string &from, const std::string &to) {
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
        return s;
    };
    /* The words of a command and its message that stand for a file made here. */
    const std::pair<const char *, fs::path> places[] = {
        {"FIFO", dir / "fifo"}, {"DIR", dir / "folder"}, {"SPARSE", dir / "sparse"}};
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_ceiling && !kCeiling) continue;
        std::string args = c.command;
        if (c.make) {
            write_file(dir / "in", c.make());
            args = replace(args, "IN", shell_quote(dir / "in"));
        }
        args = replace(args, "OUT", shell_quote(dir / "out"));
        std::string says = c.says;
        for (const auto &[word, path] : places) {
            args = replace(args, word, shell_quote(path));
            says = replace(says, word, path.string());
        }
        std::string out;
        const int status = run_limited(args, &out);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(says), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir / "out"));
        fs::remove(dir / "out");
    }
}

/* A whole build of the sample PC data with one hostile Ogg file added, on
 * the command line without a terminal, under the ceiling: a stream that
 * decodes to far more than its last page declares, or a file of more links
 * than a conversion takes, stops the build as any failed conversion does
 * (status 1, the file named, the converter's line, no data version); a
 * chain of as many links as a conversion takes is converted.  Without the
 * ceiling (sanitizer builds) the same is checked, as the files are small
 * either way. */
TEST(HostileInput, BuildStopsAtAnOggThatLiesOrChainsTooManyLinks) {
    struct BuildCase {
        const char *name;
        std::function<std::string()> make;
        std::string says; /* empty: the build finishes */
    };
    const BuildCase cases[] = {
        {"three minutes declaring one sample", ogg_claiming_one_sample,
         "Ogg Vorbis stream decodes to more than its declared length of 1 samples"},
        {"1001 tiny links", [] { return chain_of_tiny_links(1001); },
         "Ogg Vorbis file of 1001 links, more than the 1000 a conversion takes"},
        {"1000 tiny links", [] { return chain_of_tiny_links(1000); }, ""},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path pc = dir / "pc";
        ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(pc));
        write_file(pc / "sfx/zzz-hostile.ogg", c.make());
        const std::string limit =
            kCeiling ? "ulimit -v " + std::to_string(kCeilingKiB) + " && " : "";
        const std::string command = limit + "exec " + cli_path() + " generate --no-cache -j 2 " +
                                    shell_quote(pc) + " " + shell_quote(dir / "psp") + " " +
                                    shell_quote(dir / "game") + " </dev/null";
        std::string out;
        bool finished = false;
        const int status = run_command_within(command, 120.0, &out, &finished);
        ASSERT_TRUE(finished) << "the build did not end within 120 s:\n" << out;
        EXPECT_EQ(out.find("bad_alloc"), std::string::npos) << out;
        if (c.says.empty()) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_TRUE(fs::is_regular_file(dir / "psp/sfx/zzz-hostile.mp3")) << out;
            EXPECT_TRUE(fs::exists(dir / "psp/data-version.txt")) << out;
            continue;
        }
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("While reading sfx/zzz-hostile.ogg: Failed to convert Ogg audio to MP3"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir / "psp/sfx/zzz-hostile.mp3"));
        EXPECT_FALSE(fs::exists(dir / "psp/data-version.txt"));
        EXPECT_FALSE(fs::exists(dir / "game/EBOOT.PBP"));
    }
}

}  // namespace

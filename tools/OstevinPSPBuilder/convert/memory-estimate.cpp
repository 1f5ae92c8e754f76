#include "memory-estimate.h"

#include "common.h"
#include "mp3-internal.h"

#include <cstring>

namespace ostevin {

namespace {

/* Per texel of the picture as decoded (RGBA, 4 bytes).  While it is halved
 * the decoded block stays, the resampler holds rows of half the width for
 * every source row (2 bytes per texel) and the result a quarter (1).  While
 * the palette is made the block stays too, and the quantizer's colour
 * table, its hash of distinct colours and their sort take up to 40 bytes per
 * texel of the halved picture (10 per decoded texel; a picture of noise,
 * every texel a colour of its own, takes about 27).  The stages after that
 * hold less. */
constexpr uint64_t kDecodedBytes = 4;
constexpr uint64_t kShrinkBytes = kDecodedBytes + 2 + 1;
constexpr uint64_t kPaletteBytes = kDecodedBytes + 10;
constexpr uint64_t kPngBytesPerTexel = kShrinkBytes > kPaletteBytes ? kShrinkBytes : kPaletteBytes;

/* libpng, zlib and the resampler's tables, whatever the picture. */
constexpr uint64_t kPngFixed = 1 << 20;

/* The decoder's and the encoder's own state. */
constexpr uint64_t kOggFixed = 8 << 20;

struct VorbisFile {
    OggVorbis_File vf;
    bool open = false;
    ~VorbisFile() {
        if (open) ov_clear(&vf);
    }
};

}  // namespace

uint64_t png_conversion_memory(const char *data, uint32_t length) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    /* The signature, then IHDR: length, type, width, height. */
    if (length < 24) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    if (std::memcmp(p, signature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0) return 0;
    const uint64_t width = read_be32(p + 16);
    const uint64_t height = read_be32(p + 20);
    /* Padded as the decoder pads its block: rows of 4 texels, 8 rows. */
    const uint64_t texels = ((width + 3) & ~uint64_t{3}) * ((height + 7) & ~uint64_t{7});
    return texels * kPngBytesPerTexel + kPngFixed;
}

uint64_t ogg_conversion_memory(const char *data, uint32_t length) {
    /* Opening keeps every link's set-up, here as in the conversion, which
     * refuses a file of too many links before it opens it. */
    const OggLinks pages = ogg_scan_links(data, length);
    if (pages.links > kMaxOggLinks) return 0;
    ovFILE in = {reinterpret_cast<const unsigned char *>(data), length, 0};
    VorbisFile file;
    if (ov_open_callbacks(&in, &file.vf, nullptr, 0, kOggCallbacks) != 0) return 0;
    file.open = true;
    /* Counted in 128 bits: a declared length can pass 64 (and the
     * conversion refuses it before it decodes). */
    unsigned __int128 pcm = 0;
    int channels = 1;
    const long streams = ov_streams(&file.vf);
    for (long link = 0; link < streams; link++) {
        const vorbis_info *info = ov_info(&file.vf, static_cast<int>(link));
        const ogg_int64_t samples = ov_pcm_total(&file.vf, static_cast<int>(link));
        if (!info || info->channels < 1 || samples < 0) continue;
        pcm += static_cast<unsigned __int128>(samples) * static_cast<uint64_t>(info->channels) * 2;
        if (link == 0) channels = info->channels;
    }
    /* The decode goes on to what the pages declare where that is more
     * (links of one serial number, which the decoder takes as one). */
    const unsigned __int128 paged =
        static_cast<unsigned __int128>(pages.declared_frames) * static_cast<uint64_t>(channels) * 2;
    if (paged > pcm) pcm = paged;
    /* The PCM grows in steps of a megabyte, and the decode stops a
     * megabyte past the declared length; VBR MP3 at its highest quality
     * is well under a quarter of the PCM.  A long stream decoded just
     * ahead of its encoder holds far less (nine blocks of 8,192 sample
     * frames, 288 KiB in stereo, in place of the whole PCM), so this
     * bounds it too. */
    const unsigned __int128 total =
        pcm + (1 << 20) + pcm / 4 + kOggFixed + pages.links * kOggLinkSetupBytes;
    return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

}  // namespace ostevin

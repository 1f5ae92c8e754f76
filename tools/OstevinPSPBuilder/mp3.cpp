/*
 * Ogg Vorbis to MP3: the whole stream is decoded to 16-bit PCM in memory with
 * libvorbisfile (reading from memory through ogg_callbacks), then encoded by
 * LAME as VBR MP3 whose first frame is the final VBR tag frame.
 *
 * Everything lives on the stack of one call; several files can be converted
 * on several threads at once.
 */
#include "mp3.h"

#include "frontend.h"
#include "mp3-internal.h"

#include <lame/lame.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

size_t ogg_read(void *ptr, size_t size, size_t nmemb, void *datasource) {
    auto *in = static_cast<ovFILE *>(datasource);
    const size_t remaining = in->size - in->pos;
    size_t count;
    if (size == 0 || nmemb == 0) {
        count = 0;
    } else if (nmemb > remaining / size) {
        count = remaining; /* also where size * nmemb would overflow */
    } else {
        count = size * nmemb;
    }
    if (count == 0) return 0;
    std::memcpy(ptr, in->data + in->pos, count);
    in->pos += static_cast<uint32_t>(count);
    return count;
}

int ogg_seek(void *datasource, ogg_int64_t offset, int whence) {
    auto *in = static_cast<ovFILE *>(datasource);
    int64_t base;
    switch (whence) {
        case 0: /* from the start */
            base = 0;
            break;
        case 1: /* from the current position */
            base = in->pos;
            break;
        case 2: /* from the end */
            base = in->size;
            break;
        default:
            return 0;
    }
    /* Compared before adding, so that no offset can overflow. */
    const int64_t size = in->size;
    const int64_t newpos = offset > size - base ? size : base + offset;
    if (newpos < 0) return -1; /* before the start: refused like fseek() */
    in->pos = static_cast<uint32_t>(newpos);
    return 0;
}

long ogg_tell(void *datasource) {
    return static_cast<ovFILE *>(datasource)->pos;
}

const ov_callbacks ogg_callbacks = {ogg_read, ogg_seek, nullptr, ogg_tell};

namespace {

/* LAME would print to the terminal otherwise. */
void lame_error_callback(const char *, va_list) {}
void lame_message_callback(const char *, va_list) {}
void lame_debug_callback(const char *, va_list) {}

constexpr int blocksize = 8192;               /* samples per channel per encoder call */
constexpr int mp3_buffer_size = 17440;        /* 1.25 * blocksize + 7200, LAME's bound */
constexpr uint32_t pcm_growth = 1000000;      /* bytes */
constexpr uint32_t min_ogg_page_size = 27;    /* an Ogg page header without segments */
constexpr uint64_t kMaxPcmBytes = UINT32_MAX; /* lengths are 32-bit */

struct DecoderCloser {
    void operator()(OggVorbis_File *vf) const { ov_clear(vf); }
};

struct LameCloser {
    void operator()(lame_global_flags *lame) const { lame_close(lame); }
};

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

/* Enlarges a malloc()ed buffer; on failure the old one stays in place. */
template <typename T>
bool grow(std::unique_ptr<T, FreeDeleter> &buffer, uint64_t new_size) {
    if (new_size > UINT32_MAX) return false; /* lengths are 32-bit */
    void *p = std::realloc(buffer.get(), static_cast<size_t>(new_size));
    if (!p) return false;
    (void)buffer.release();
    buffer.reset(static_cast<T *>(p));
    return true;
}

/* The checks before decoding: the stream opens, has one or two channels,
 * and every link has the first one's channels and rate.  The decoder is
 * left at the first byte; it is closed again on failure. */
bool open_checked(ovFILE &in, OggVorbis_File &vf, int &channels, long &rate) {
    if (ov_open_callbacks(&in, &vf, nullptr, 0, ogg_callbacks) != 0) {
        diag_write("ov_open() failed\n");
        return false;
    }
    std::unique_ptr<OggVorbis_File, DecoderCloser> decoder(&vf);

    const vorbis_info *info = ov_info(&vf, -1);
    if (!info) {
        diag_write("ov_info() failed\n");
        return false;
    }
    channels = info->channels;
    rate = info->rate;
    if (channels != 1 && channels != 2) {
        diag_message("Bad channel count %d\n", channels);
        return false;
    }
    /* The encoder takes one rate and channel count for the whole file; a
     * chained file whose later links differ cannot become one MP3 stream. */
    const long links = ov_streams(&vf);
    for (long link = 1; link < links; link++) {
        const vorbis_info *li = ov_info(&vf, static_cast<int>(link));
        if (!li || li->channels != channels || li->rate != rate) {
            diag_message(
                "Ogg Vorbis link %ld (%d channels, %ld Hz) differs from the first (%d "
                "channels, %ld Hz)\n",
                link, li ? li->channels : 0, li ? li->rate : 0L, channels, rate);
            return false;
        }
    }

    /* The PCM data is held whole, with 32-bit lengths: a stream whose
     * declared length needs more is refused before it is decoded (a few
     * hundred kilobytes of silence can declare hours). */
    const ogg_int64_t declared = ov_pcm_total(&vf, -1);
    if (declared > 0 &&
        static_cast<uint64_t>(declared) > kMaxPcmBytes / (static_cast<uint64_t>(channels) * 2)) {
        diag_message("Ogg Vorbis stream of %" PRId64 " samples needs %" PRIu64
                     " bytes of PCM data, more than the 4 GiB limit\n",
                     static_cast<int64_t>(declared),
                     static_cast<uint64_t>(declared) * static_cast<uint64_t>(channels) * 2);
        return false;
    }

    /* Start decoding from the first byte.  Where the open leaves the
     * decoder is not always there: with a chained file whose first link
     * has a single audio page, or a first audio page that is damaged,
     * libvorbisfile would go on after that page and drop its audio without
     * a word. */
    const int rewound = ov_raw_seek(&vf, 0);
    if (rewound != 0) {
        diag_message("Error %d decompressing Ogg Vorbis data\n", rewound);
        return false;
    }
    decoder.release();
    return true;
}

/* What the decoder has seen so far of one stream. */
struct DecodeState {
    /* Each hole needs a page of its own, so a decoder that reports more
     * holes than the data has pages is going round in circles. */
    uint64_t max_holes;
    uint64_t holes = 0;
    int channels;
    long rate;
    int current_section = -1;
    DecodeState(uint32_t oggsize, int ch, long r)
        : max_holes(oggsize / min_ogg_page_size + 16), channels(ch), rate(r) {}
};

/* Decodes up to size bytes of 16-bit PCM into buffer: the count, 0 at the
 * end of the stream, -1 after printing why the stream cannot be decoded. */
long decode_step(OggVorbis_File &vf, char *buffer, int size, DecodeState &stream) {
    const int bigendian = std::endian::native == std::endian::big;
    for (;;) {
        int section = 0;
        const long result = ov_read(&vf, buffer, size, bigendian, 2, 1, &section);
        if (result == 0 || result == OV_EOF) return 0;
        if (result == OV_HOLE) {
            if (++stream.holes > stream.max_holes) {
                diag_message("Error %ld decompressing Ogg Vorbis data\n", result);
                return -1;
            }
            continue;
        }
        if (result < 0) {
            diag_message("Error %ld decompressing Ogg Vorbis data\n", result);
            return -1;
        }
        if (section != stream.current_section) {
            /* Every link was checked before; this holds the decoder to it. */
            const vorbis_info *si = ov_info(&vf, -1);
            if (!si || si->channels != stream.channels || si->rate != stream.rate) {
                diag_message(
                    "Ogg Vorbis link %d (%d channels, %ld Hz) differs from the first "
                    "(%d channels, %ld Hz)\n",
                    section, si ? si->channels : 0, si ? si->rate : 0L, stream.channels,
                    stream.rate);
                return -1;
            }
            stream.current_section = section;
        }
        return result;
    }
}

}  // namespace

int check_mp3(const void *oggdata, uint32_t oggsize, double *seconds_ret, int *channels_ret) {
    PRECONDITION(oggdata != nullptr || oggsize == 0);
    ovFILE in = {static_cast<const unsigned char *>(oggdata), oggsize, 0};
    OggVorbis_File vf;
    int channels = 0;
    long rate = 0;
    if (!open_checked(in, vf, channels, rate)) return 0;
    std::unique_ptr<OggVorbis_File, DecoderCloser> decoder(&vf);
    DecodeState stream(oggsize, channels, rate);
    std::vector<char> buffer(65536);
    uint64_t total = 0;
    for (;;) {
        const long n = decode_step(vf, buffer.data(), static_cast<int>(buffer.size()), stream);
        if (n == 0) break;
        if (n < 0) return 0;
        total += static_cast<uint64_t>(n);
        /* The conversion holds the PCM data whole, in at most this much. */
        if (total > kMaxPcmBytes) {
            diag_message("Ogg Vorbis stream decodes to more than the 4 GiB limit of PCM data\n");
            return 0;
        }
    }
    if (seconds_ret) *seconds_ret = rate > 0 ? total / (channels * 2.0) / rate : 0;
    if (channels_ret) *channels_ret = channels;
    return 1;
}

int generate_mp3(const void *oggdata, uint32_t oggsize, void **mp3data_ret, uint32_t *mp3size_ret,
                 double progress_min, double progress_max) {
    PRECONDITION(oggdata != nullptr || oggsize == 0);
    PRECONDITION(mp3data_ret != nullptr);
    PRECONDITION(mp3size_ret != nullptr);

    /* Released in the reverse order of these declarations: the encoder,
     * the PCM data, the decoder and last the partial MP3 data. */
    std::unique_ptr<unsigned char, FreeDeleter> mp3data;
    ovFILE in = {static_cast<const unsigned char *>(oggdata), oggsize, 0};
    OggVorbis_File vf;
    int channels = 0;
    long rate = 0;
    if (!open_checked(in, vf, channels, rate)) return 0;
    std::unique_ptr<OggVorbis_File, DecoderCloser> decoder(&vf);

    /* Decode phase: the first sixth of the progress range. */
    const double range = progress_max - progress_min;
    std::unique_ptr<char, FreeDeleter> pcm_buffer;
    uint64_t buffer_size = 0;
    uint64_t total_size = 0;
    DecodeState stream(oggsize, channels, rate);
    for (;;) {
        const double read_share = in.size ? static_cast<double>(in.pos) / in.size : 1.0;
        ui_set_progress(progress_min + read_share / 6 * range);
        if (total_size == buffer_size) {
            const uint64_t new_size = std::min(buffer_size + pcm_growth, kMaxPcmBytes);
            if (new_size == buffer_size) {
                diag_message(
                    "Ogg Vorbis stream decodes to more than the 4 GiB limit of PCM data\n");
                return 0;
            }
            if (!grow(pcm_buffer, new_size)) {
                diag_message("Out of memory for PCM data (%" PRIu64 " bytes)\n", new_size);
                return 0;
            }
            buffer_size = new_size;
        }
        const long result = decode_step(vf, pcm_buffer.get() + total_size,
                                        static_cast<int>(buffer_size - total_size), stream);
        if (result == 0) break;
        if (result < 0) return 0;
        total_size += static_cast<uint64_t>(result);
    }
    const uint64_t num_samples = total_size / (static_cast<uint64_t>(channels) * 2);

    std::unique_ptr<lame_global_flags, LameCloser> lame_handle(lame_init());
    lame_global_flags *lame = lame_handle.get();
    if (!lame) {
        diag_write("lame_init() failed\n");
        return 0;
    }
    lame_set_errorf(lame, lame_error_callback);
    lame_set_msgf(lame, lame_message_callback);
    lame_set_debugf(lame, lame_debug_callback);

    auto setting = [](int result, const char *line) {
        if (result != 0) diag_write(line);
        return result == 0;
    };
    if (!setting(rate <= INT_MAX ? lame_set_in_samplerate(lame, static_cast<int>(rate)) : -1,
                 "lame_set_in_samplerate() failed\n") ||
        !setting(lame_set_num_channels(lame, channels), "lame_set_num_channels() failed\n") ||
        !setting(lame_set_bWriteVbrTag(lame, 1), "lame_set_bWriteVbrTag() failed\n") ||
        !setting(lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO),
                 "lame_set_mode() failed\n") ||
        !setting(lame_set_VBR(lame, vbr_mtrh), "lame_set_VBR() failed\n") ||
        !setting(lame_set_VBR_q(lame, 2), "lame_set_VBR_q() failed\n") ||
        !setting(lame_set_quality(lame, 1), "lame_set_quality() failed\n") ||
        !setting(lame_init_params(lame), "lame_init_params() failed\n")) {
        return 0;
    }

    /* Encode phase: the last five sixths. */
    unsigned char mp3_buffer[mp3_buffer_size];
    uint32_t mp3size = 0;
    auto append = [&](int n) {
        if (!grow(mp3data, static_cast<uint64_t>(mp3size) + static_cast<uint64_t>(n))) {
            diag_write("Out of memory for MP3 data\n");
            return false;
        }
        std::memcpy(mp3data.get() + mp3size, mp3_buffer, static_cast<size_t>(n));
        mp3size += static_cast<uint32_t>(n);
        return true;
    };
    auto *samples = reinterpret_cast<short *>(pcm_buffer.get());
    for (uint64_t pos = 0; pos < num_samples; pos += blocksize) {
        ui_set_progress(progress_min +
                        (1 + 5 * static_cast<double>(pos) / static_cast<double>(num_samples)) / 6 *
                            range);
        const int count = static_cast<int>(std::min<uint64_t>(num_samples - pos, blocksize));
        short *block = samples + pos * static_cast<uint64_t>(channels);
        const int n =
            channels == 1
                ? lame_encode_buffer(lame, block, block, count, mp3_buffer, mp3_buffer_size)
                : lame_encode_buffer_interleaved(lame, block, count, mp3_buffer, mp3_buffer_size);
        if (n < 0) {
            diag_message("LAME encoding error (%d)\n", n);
            return 0;
        }
        if (n > 0 && !append(n)) return 0;
    }

    const int flushed = lame_encode_flush(lame, mp3_buffer, mp3_buffer_size);
    if (flushed < 0) {
        diag_message("LAME flush error (%d)\n", flushed);
        return 0;
    }
    if (flushed > 0 && !append(flushed)) return 0;

    /* The encoder wrote a placeholder tag frame first; now that the frames
     * are counted, the final one replaces it.  A result beyond the buffer
     * is the size LAME would have needed: nothing was written. */
    const size_t tag_size = lame_get_lametag_frame(lame, mp3_buffer, mp3_buffer_size);
    if (tag_size > mp3_buffer_size) {
        diag_message("LAME header genreation error (%d)\n",
                     static_cast<int>(std::min<size_t>(tag_size, INT_MAX)));
        return 0;
    }
    if (tag_size > 0 && mp3size > 0) {
        std::memcpy(mp3data.get(), mp3_buffer, std::min<size_t>(tag_size, mp3size));
    }

    /* The caller gets a buffer even for an empty result. */
    if (!mp3data && !grow(mp3data, 1)) {
        diag_write("Out of memory for MP3 data\n");
        return 0;
    }
    lame_handle.reset();
    pcm_buffer.reset();
    decoder.reset();
    *mp3data_ret = mp3data.release();
    *mp3size_ret = mp3size;
    return 1;
}

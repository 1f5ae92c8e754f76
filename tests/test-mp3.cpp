/*
 * The Ogg Vorbis to MP3 converter: the in-memory reader, the encoder set-up
 * seen in the MP3 frames, progress and block count, damaged and refused
 * input, threads, the reference tools and the ogg2mp3 command.
 *
 * Ogg fixtures are encoded here with libvorbisenc; MP3 results are decoded
 * back with libmpg123.
 */
#include "failure-lines.h"
#include "memory-estimate.h"
#include "mp3-internal.h"
#include "memory-estimate.h"
#include "mp3.h"
#include "ogg-length.h"
#include "frontend.h"
#include "test-support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mpg123.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ostevin;

namespace {

/* ---- Ogg fixtures ---- */

struct OggPage {
    size_t offset; /* in the file */
    size_t size;
    // For Vorbis this is the number of samples per channel finished by the end of the page. The
    // difference between two neighbouring pages is therefore what one page contributes, and
    // several tests compute their expected lengths from it.
    int64_t granule;
};

struct OggOptions {
    // Tests that join two streams give the second one serial 2, so that each link has its own
    // number.
    int serial = 1;
    // Small values give many short pages, so that a test can damage or drop one page and lose only
    // a small part of the audio.
    int packets_per_page = 0; /* 0: pages as libogg fills them */
    float quality = 0.2f;
};

/* Test audio: a tone per channel (440 Hz, 660 Hz, ...), amplitude 0.4; with
 * silent_right the second channel is silence. */
std::vector<float> tones(int channels, long rate, size_t frames, bool silent_right = false) {
    std::vector<float> pcm(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            // Channel 0 gets 440 Hz and channel 1 gets 660 Hz, so the channels never carry the
            // same signal.
            const double f = 440.0 + 220.0 * c;
            const bool silent = silent_right && c == 1;
            pcm[i * channels + c] =
                silent
                    ? 0.0f
                    : static_cast<float>(0.4 * std::sin(2 * M_PI * f * double(i) / double(rate)));
        }
    }
    return pcm;
}

/* Encodes interleaved float samples as one Ogg Vorbis stream. */
std::string encode_ogg(int channels, long rate, const std::vector<float> &pcm,
                       const OggOptions &options = {}, std::vector<OggPage> *pages = nullptr) {
    // The order of the set-up matters: the encoder settings go into vi before vd is built from it,
    // and vb is built from vd. The clear calls at the end run in the reverse order, because the
    // later objects refer to the earlier ones.
    vorbis_info vi;
    vorbis_info_init(&vi);
    EXPECT_EQ(vorbis_encode_init_vbr(&vi, channels, rate, options.quality), 0);
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, options.serial);

    std::string out;
    ogg_page og;
    // Stores the page that the preceding flush or pageout call left in og. The position is
    // recorded before the append, while out.size() is still the start of the page.
    auto add_page = [&] {
        if (pages)
            pages->push_back({out.size(), size_t(og.header_len + og.body_len),
                              int64_t(ogg_page_granulepos(&og))});
        out.append(reinterpret_cast<const char *>(og.header), og.header_len);
        out.append(reinterpret_cast<const char *>(og.body), og.body_len);
    };

    // A Vorbis stream must open with these three packets in this order. They are flushed before
    // any audio is submitted because the first audio packet has to begin on a new page.
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &codebooks);
    while (ogg_stream_flush(&os, &og)) add_page();

    long packets = 0;
    // Takes every block the encoder has ready, turns it into packets and hands those to the Ogg
    // stream. It has to run after each vorbis_analysis_wrote call, including the last one, or the
    // packets of that step would be missing from the output.
    auto drain = [&] {
        ogg_packet op;
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                packets++;
                // ogg_stream_flush closes a page at once, while ogg_stream_pageout waits until
                // enough data has gathered. With packets_per_page 4 a page is forced after audio
                // packets 4, 8, 12 and so on; the header packets are not counted.
                if (options.packets_per_page && packets % options.packets_per_page == 0) {
                    while (ogg_stream_flush(&os, &og)) add_page();
                } else {
                    while (ogg_stream_pageout(&os, &og)) add_page();
                }
            }
        }
    };
    const size_t frames = pcm.size() / channels;
    // Submits at most 1024 frames at a time, so 2500 frames go in as 1024, 1024 and 452. With no
    // samples the loop is skipped, and the end-of-stream step below still completes the stream.
    for (size_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<size_t>(1024, frames - done));
        // libvorbis wants one array per channel, so the interleaved input is split up here. The
        // pointers are valid for this round only and are fetched again for each chunk.
        float **buffer = vorbis_analysis_buffer(&vd, n);
        for (int i = 0; i < n; i++) {
            for (int c = 0; c < channels; c++) buffer[c][i] = pcm[(done + i) * channels + c];
        }
        vorbis_analysis_wrote(&vd, n);
        done += n;
        drain();
    }
    // Zero samples tell the encoder that the input has ended. Only then does it release the
    // remaining blocks and mark the last packet as the end of the stream, so this must come before
    // the final drain and flush.
    vorbis_analysis_wrote(&vd, 0);
    drain();
    while (ogg_stream_flush(&os, &og)) add_page();

    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

std::string tone_ogg(int channels, long rate, size_t frames, const OggOptions &options = {}) {
    return encode_ogg(channels, rate, tones(channels, rate, frames), options);
}

/* ---- MP3 frames ---- */

struct Mp3Frame {
    size_t offset;
    size_t size;
    bool mpeg1;
    long rate;
    int mode; /* 0 stereo, 1 joint stereo, 2 dual channel, 3 mono */
};

/* The layer III frames from the start; *rest gets the bytes after the last
 * whole frame. */
std::vector<Mp3Frame> parse_frames(const std::string &b, size_t *rest = nullptr) {
    // The zeros at index 0 and 15, and the rate row of version 1, are placeholders. The header
    // check below stops at those values before a table is read, so they cannot cause a division by
    // zero in the frame size.
    static const int kbps1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                  112, 128, 160, 192, 224, 256, 320, 0};
    static const int kbps2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const long rates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    std::vector<Mp3Frame> frames;
    size_t off = 0;
    while (off + 4 <= b.size()) {
        const auto *h = reinterpret_cast<const unsigned char *>(b.data() + off);
        // A frame header starts with 11 set bits: all of the first byte and the top three of the
        // second. Anything else ends the scan, and the remaining bytes are counted in *rest.
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) break;
        // Version 3 is MPEG-1, 2 is MPEG-2 and 0 is MPEG-2.5, while 1 is reserved. Layer value 1
        // stands for layer III.
        const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
        const int kbps_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3;
        if (version == 1 || layer != 1 || kbps_index == 0 || kbps_index == 15 || rate_index == 3)
            break;
        const bool mpeg1 = version == 3;
        const long rate = rates[version][rate_index];
        const long kbps = mpeg1 ? kbps1[kbps_index] : kbps2[kbps_index];
        // An MPEG-1 frame holds 1152 samples, the others 576, hence the halved factor. The
        // division rounds down and the padding bit adds one byte: 128 kbit/s at 44100 Hz gives
        // 144000 * 128 / 44100 = 417, or 418 with padding.
        const size_t size = size_t((mpeg1 ? 144000 : 72000) * kbps / rate + ((h[2] >> 1) & 1));
        if (off + size > b.size()) break;
        frames.push_back({off, size, mpeg1, rate, h[3] >> 6});
        off += size;
    }
    // Zero means that the data ends exactly at a frame boundary. A cut frame, or other data after
    // the frames, is counted here instead of raising an error.
    if (rest) *rest = b.size() - off;
    return frames;
}

uint32_t be32(const std::string &b, size_t off) {
    const auto *p = reinterpret_cast<const unsigned char *>(b.data() + off);
    // The casts keep the shift by 24 out of signed int, where a first byte of 0x80 or more would
    // not fit. The caller must make sure that four bytes follow off.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/* Where the "Xing"/"Info" header sits in a tag frame: after the side info. */
size_t tag_offset(const Mp3Frame &f) {
    const bool mono = f.mode == 3;
    // Skips the 4-byte frame header and the side info, whose size depends on version and mode: a
    // stereo MPEG-1 frame at offset 0 has its tag at 36, a mono one at 21.
    return f.offset + 4 + (f.mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
}

/* ---- MP3 decoding ---- */

struct Decoded {
    bool ok = false;
    long rate = 0;
    int channels = 0;
    std::vector<int16_t> pcm; /* interleaved */
    // Counts samples per channel, not MP3 frames. It is 0 when no format was found, which also
    // avoids dividing by zero.
    size_t frames() const { return channels ? pcm.size() / channels : 0; }
};

Decoded decode_mp3(const std::string &mp3) {
    Decoded d;
    int err = MPG123_OK;
    // The deleter frees the handle on every early return below.
    std::unique_ptr<mpg123_handle, decltype(&mpg123_delete)> mh(mpg123_new(nullptr, &err),
                                                                &mpg123_delete);
    if (!mh) return d;
    // With MPG123_GAPLESS the decoder uses the delay and padding in the tag frame to trim what the
    // encoder added. Without it, the decoded lengths could not be compared with the source.
    mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    if (mpg123_open_feed(mh.get()) != MPG123_OK) return d;
    // The whole file is fed at once, so when the reading loop later gets MPG123_NEED_MORE it has
    // reached the end of the input and can stop.
    if (mpg123_feed(mh.get(), reinterpret_cast<const unsigned char *>(mp3.data()), mp3.size()) !=
        MPG123_OK)
        return d;
    std::vector<unsigned char> buf(65536);
    for (;;) {
        size_t done = 0;
        const int ret = mpg123_read(mh.get(), buf.data(), buf.size(), &done);
        const auto *s = reinterpret_cast<const int16_t *>(buf.data());
        // The samples are kept before the status is looked at, because the call that reports the
        // end may still deliver data. done counts bytes, and each sample has two.
        d.pcm.insert(d.pcm.end(), s, s + done / 2);
        // The decoder announces the format this way before the first samples, and the loop then
        // reads on. Output other than 16-bit would make the int16_t view of the buffer wrong, so
        // it returns with ok still false.
        if (ret == MPG123_NEW_FORMAT) {
            int encoding = 0;
            mpg123_getformat(mh.get(), &d.rate, &d.channels, &encoding);
            if (encoding != MPG123_ENC_SIGNED_16) return d;
        } else if (ret == MPG123_NEED_MORE || ret == MPG123_DONE) {
            break;
        } else if (ret != MPG123_OK) {
            return d;
        }
    }
    d.ok = d.channels > 0;
    return d;
}

double rms(const Decoded &d, int channel) {
    double sum = 0;
    for (size_t i = 0; i < d.frames(); i++) {
        const double v = d.pcm[i * d.channels + channel] / 32768.0;
        sum += v * v;
    }
    // The samples were scaled to the range -1 to 1, so the result compares directly with the
    // amplitude in tones(). No frames gives 0 instead of a division by zero.
    return d.frames() ? std::sqrt(sum / double(d.frames())) : 0;
}

/* ---- The converter ---- */

struct Conversion {
    int ok = 0;
    std::string mp3;
    std::string messages; /* standard error */
};

Conversion convert(const std::string &ogg, double progress_min = 0.0, double progress_max = 1.0) {
    Conversion r;
    /* Sentinels: a failure must leave them as they are. */
    char sentinel = 0;
    void *data = &sentinel;
    uint32_t size = 4242;
    testing::internal::CaptureStderr();
    const Result converted =
        generate_mp3(ogg.data(), uint32_t(ogg.size()), &data, &size, progress_min, progress_max);
    r.ok = converted.ok();
    if (!r.ok) write_failure_lines(converted);
    r.messages = testing::internal::GetCapturedStderr();
    if (r.ok) {
        EXPECT_NE(data, &sentinel);
        r.mp3.assign(static_cast<const char *>(data), size);
        std::free(data);
    } else {
        EXPECT_EQ(data, &sentinel) << "output pointer changed on failure";
        EXPECT_EQ(size, 4242u) << "output size changed on failure";
    }
    return r;
}

/* Checks the tag frame and the frames after it; returns the audio frames. */
std::vector<Mp3Frame> check_frames(const std::string &mp3, int mode, long rate) {
    size_t rest = 0;
    std::vector<Mp3Frame> frames = parse_frames(mp3, &rest);
    EXPECT_EQ(rest, 0u) << "bytes after the last frame";
    // The checks below read frames[0], so an empty list has to leave here.
    if (frames.empty()) {
        ADD_FAILURE() << "no MP3 frames";
        return frames;
    }
    for (const Mp3Frame &f : frames) {
        EXPECT_EQ(f.mode, mode) << "frame at " << f.offset;
        EXPECT_EQ(f.rate, rate) << "frame at " << f.offset;
    }
    const size_t tag = tag_offset(frames[0]);
    const std::string magic = mp3.substr(tag, 4);
    EXPECT_TRUE(magic == "Info" || magic == "Xing") << "no VBR tag in the first frame";
    // After the 4-byte magic come the flags at 4, the frame count at 8 and the byte count at 12,
    // all big-endian.
    const uint32_t flags = be32(mp3, tag + 4);
    EXPECT_TRUE(flags & 1) << "the tag has no frame count";
    // The tag's frame count leaves out the tag frame itself, so 40 parsed frames must be recorded
    // as 39. The byte count on the next line does include the tag frame and must equal the size of
    // the whole file.
    EXPECT_EQ(be32(mp3, tag + 8), frames.size() - 1) << "tag frame count";
    EXPECT_EQ(be32(mp3, tag + 12), mp3.size()) << "tag byte count";
    frames.erase(frames.begin());
    return frames;
}

}  // namespace

/* ---- The reader callbacks ---- */

TEST(OggSource, CallbacksAreReadSeekNoCloseTell) {
    EXPECT_EQ(kOggCallbacks.read_func, &ogg_read);
    EXPECT_EQ(kOggCallbacks.seek_func, &ogg_seek);
    EXPECT_EQ(kOggCallbacks.close_func, nullptr);
    EXPECT_EQ(kOggCallbacks.tell_func, &ogg_tell);
}

TEST(OggSource, ReadCopiesWhatIsLeft) {
    std::vector<unsigned char> data(1000);
    // 7 is odd, so the pattern repeats only after 256 bytes and a copy from a slightly wrong
    // position does not match.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7);
    struct Case {
        uint32_t pos;
        // expected is in bytes, both as the return value and as the advance of pos. With 4-byte
        // elements and 10 bytes left it is 10, where fread would report 2 whole elements.
        size_t size, nmemb, expected;
    } cases[] = {
        {900, 1, 2048, 100},                        /* asked more than is left */
        {1000, 1, 2048, 0},                         /* nothing left */
        {100, 1, 10, 10},                           /* asked less */
        {0, 1, 1000, 1000},                         /* all of it */
        {990, 1, SIZE_MAX, 10},                     /* a request that would overflow */
        {990, 4, SIZE_MAX / 2, 10}, {5, 0, 100, 0}, /* zero-sized elements */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "pos " << c.pos << " size " << c.size << " nmemb " << c.nmemb);
        ovFILE in = {data.data(), uint32_t(data.size()), c.pos};
        // The largest expected read is 1000 bytes, so out[c.expected] is always inside this buffer
        // and still holds the fill value unless the read went too far.
        std::vector<unsigned char> out(2048, 0xEE);
        EXPECT_EQ(ogg_read(out.data(), c.size, c.nmemb, &in), c.expected);
        EXPECT_EQ(in.pos, c.pos + c.expected);
        EXPECT_EQ(ogg_tell(&in), long(c.pos + c.expected));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, data.begin() + c.pos));
        EXPECT_EQ(out[c.expected], 0xEE) << "wrote past the count";
    }
}

TEST(OggSource, SeekClampsAndIgnoresUnknownWhence) {
    // The extreme offsets would overflow if they were simply added to the position. kMax must end
    // at the end of the data and kMin must be refused.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    std::vector<unsigned char> data(500);
    struct Case {
        uint32_t pos;
        int64_t offset;
        // 0 counts from the start, 1 from the current position and 2 from the end. For example,
        // offset 401 from position 100 gives 501, which is clamped to the end at 500, while -101
        // would land at -1 and is refused.
        int whence;
        int result;
        // After a refused seek or an unknown whence this is the old position, since neither may
        // move the reader. They differ in the result: -1 for a refusal, 0 for an unknown whence.
        uint32_t expected;
    } cases[] = {
        {100, 42, 0, 0, 42},     {100, 42, 1, 0, 142},
        {100, 0, 2, 0, 500},     {100, -20, 2, 0, 480},
        {100, -100, 1, 0, 0},    {100, 501, 0, 0, 500}, /* beyond the end */
        {100, 401, 1, 0, 500},   {100, 1, 2, 0, 500},
        {100, kMax, 1, 0, 500},  {100, kMax, 2, 0, 500},
        {100, 7, 3, 0, 100},     {100, 7, -1, 0, 100},    /* other whence */
        {100, -1, 0, -1, 100},   {100, -101, 1, -1, 100}, /* before the start: refused */
        {100, -501, 2, -1, 100}, {100, kMin, 1, -1, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "pos " << c.pos << " offset " << c.offset << " whence " << c.whence);
        ovFILE in = {data.data(), uint32_t(data.size()), c.pos};
        EXPECT_EQ(ogg_seek(&in, c.offset, c.whence), c.result);
        EXPECT_EQ(in.pos, c.expected);
        EXPECT_EQ(ogg_tell(&in), long(c.expected));
    }
}

/* ---- Encoding ---- */

TEST(Mp3Encode, ModeRateAndLengthFollowTheSource) {
    struct Case {
        int channels;
        long rate;
        size_t frames;
        int mode;
    } cases[] = {
        {1, 44100, 44100, 3}, /* mono */
        {2, 44100, 44100, 1}, /* joint stereo */
        {1, 22050, 30000, 3}, {2, 48000, 20000, 1}, {1, 8000, 9000, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.rate << " Hz");
        const Conversion r = convert(tone_ogg(c.channels, c.rate, c.frames));
        ASSERT_TRUE(r.ok) << r.messages;
        EXPECT_EQ(r.messages, "");
        check_frames(r.mp3, c.mode, c.rate);
        const Decoded d = decode_mp3(r.mp3);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.channels, c.channels);
        /* The tag frame carries the encoder delay and padding: a gapless
         * decoder gives back exactly the source's length. */
        EXPECT_EQ(d.frames(), c.frames);
        for (int ch = 0; ch < c.channels; ch++) {
            /* A sine of amplitude 0.4 has an RMS of 0.28. */
            EXPECT_NEAR(rms(d, ch), 0.4 / std::sqrt(2.0), 0.03) << "channel " << ch;
        }
    }
}

TEST(Mp3Encode, StereoKeepsTheChannelsApart) {
    const size_t frames = 44100;
    const Conversion r = convert(encode_ogg(2, 44100, tones(2, 44100, frames, true)));
    ASSERT_TRUE(r.ok) << r.messages;
    const Decoded d = decode_mp3(r.mp3);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.channels, 2);
    EXPECT_NEAR(rms(d, 0), 0.4 / std::sqrt(2.0), 0.03);
    EXPECT_LT(rms(d, 1), 0.01);
}

TEST(Mp3Encode, EmptyStreamGivesOnlyTheTagFrame) {
    const Conversion r = convert(encode_ogg(2, 44100, {}));
    ASSERT_TRUE(r.ok) << r.messages;
    const std::vector<Mp3Frame> audio = check_frames(r.mp3, 1, 44100);
    const Decoded d = decode_mp3(r.mp3);
    EXPECT_EQ(d.frames(), 0u);
    (void)audio;
}

TEST(Mp3Encode, OneEncoderCallPerBlockWithProgress) {
    struct Case {
        size_t frames;
        size_t calls;
    } cases[] = {{8192 * 3 + 1, 4}, {8192 * 2, 2}, {100, 1}, {8192 + 8191, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " samples");
        const std::string ogg = tone_ogg(1, 44100, c.frames);
        ScriptedFrontend ui;
        const Conversion r = convert(ogg, 0.5, 1.0);
        ASSERT_TRUE(r.ok) << r.messages;
        ASSERT_EQ(ui.pumps, int(ui.progress.size())) << "every update pumps events";

        /* The decode updates run from 0.5 to 0.5 + 0.5 / 6; the encode
         * updates start there and step by 8192 samples. */
        const double decoded = 0.5 + 0.5 / 6;
        size_t first_encode = 0;
        while (first_encode < ui.progress.size() && ui.progress[first_encode] <= decoded)
            first_encode++;
        ASSERT_GE(first_encode, 2u) << "decode updates and the first block";
        first_encode--; /* the first block's update equals the end of decoding */
        EXPECT_GE(ui.progress.front(), 0.5);
        EXPECT_DOUBLE_EQ(ui.progress[first_encode], decoded);
        EXPECT_EQ(ui.progress_text[first_encode], "58%");
        for (size_t i = 1; i < first_encode; i++) EXPECT_LE(ui.progress[i - 1], ui.progress[i]);

        const size_t calls = ui.progress.size() - first_encode;
        EXPECT_EQ(calls, c.calls);
        for (size_t j = 0; j < calls; j++) {
            const double pos = double(j * 8192);
            EXPECT_DOUBLE_EQ(ui.progress[first_encode + j],
                             0.5 + (1 + 5 * pos / double(c.frames)) / 6 * 0.5);
        }
        EXPECT_LT(ui.progress.back(), 1.0);
        EXPECT_EQ(decode_mp3(r.mp3).frames(), c.frames);
    }
}

TEST(Mp3Encode, AHoleIsSkippedAndAddsNoSamples) {
    const size_t frames = 44100 * 2;
    std::vector<OggPage> pages;
    OggOptions options;
    options.packets_per_page = 4;
    const std::string whole = encode_ogg(2, 44100, tones(2, 44100, frames), options, &pages);
    ASSERT_GT(pages.size(), 10u);
    /* Drop an audio page from the middle: the next page's sequence number
     * shows the gap. */
    const size_t k = pages.size() / 2;
    const int64_t lost = pages[k].granule - pages[k - 1].granule;
    ASSERT_GT(lost, 0);
    std::string holed = whole;
    holed.erase(pages[k].offset, pages[k].size);

    const Conversion r = convert(holed);
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.messages, "");
    check_frames(r.mp3, 1, 44100);
    const Decoded d = decode_mp3(r.mp3);
    EXPECT_EQ(int64_t(d.frames()), int64_t(frames) - lost);
}

/* ---- Refused and damaged input ---- */

TEST(Mp3Input, RefusedWithTheirLine) {
    const std::string mono = tone_ogg(1, 44100, 20000);
    OggOptions second;
    second.serial = 2;
    std::mt19937 rng(7);
    std::string noise(5000, '\0');
    for (char &ch : noise) ch = char(rng());
    const std::string damaged_headers = [&] {
        std::vector<OggPage> pages;
        std::string s = encode_ogg(2, 44100, tones(2, 44100, 10000), {}, &pages);
        return s.substr(0, pages[1].offset + pages[1].size / 2);
    }();
    struct Case {
        const char *name;
        std::string ogg;
        std::string line;
    } cases[] = {
        {"zero length", "", "ov_open() failed\n"},
        {"noise", noise, "ov_open() failed\n"},
        {"cut in the headers", damaged_headers, "ov_open() failed\n"},
        {"three channels", tone_ogg(3, 44100, 10000), "Bad channel count 3\n"},
        /* (libvorbisenc 1.3.7 leaks when set up for six channels) */
        {"five channels", tone_ogg(5, 44100, 10000), "Bad channel count 5\n"},
        {"later link in stereo", mono + tone_ogg(2, 44100, 20000, second),
         "Ogg Vorbis link 1 (2 channels, 44100 Hz) differs from the first (1 channels, 44100 "
         "Hz)\n"},
        {"later link at another rate", mono + tone_ogg(1, 22050, 20000, second),
         "Ogg Vorbis link 1 (1 channels, 22050 Hz) differs from the first (1 channels, 44100 "
         "Hz)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion r = convert(c.ogg);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.messages, c.line);
    }
}

TEST(Mp3Input, DamagedButDecodable) {
    const size_t frames = 44100;
    OggOptions small_pages, second;
    small_pages.packets_per_page = 4;
    second.serial = 2;
    std::vector<OggPage> pages;
    const std::string whole = encode_ogg(1, 44100, tones(1, 44100, frames), small_pages, &pages);
    const size_t k = pages.size() / 2;

    std::string garbage = whole; /* bytes in the middle of a page overwritten */
    std::fill_n(garbage.begin() + long(pages[k].offset + pages[k].size / 2), 40, '\xAA');
    struct Case {
        const char *name;
        std::string ogg;
        int64_t frames;
    } cases[] = {
        /* Whole pages up to the cut are kept. */
        {"cut in the middle", whole.substr(0, pages[k].offset + pages[k].size / 2),
         pages[k - 1].granule},
        {"garbage in a page", garbage, int64_t(frames) - (pages[k].granule - pages[k - 1].granule)},
        {"two links alike, one audio page each",
         tone_ogg(1, 44100, 20000) + tone_ogg(1, 44100, 30000, second), 50000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion r = convert(c.ogg);
        ASSERT_TRUE(r.ok) << r.messages;
        check_frames(r.mp3, 3, 44100);
        EXPECT_EQ(int64_t(decode_mp3(r.mp3).frames()), c.frames);
    }
}

/* A stream whose last page says it ends one sample after the page before,
 * without the end-of-stream mark that would cut the audio there: it
 * decodes to more than it declares. */
std::string ogg_declaring_less(int channels, size_t frames) {
    std::vector<OggPage> pages;
    std::string ogg = encode_ogg(channels, 44100, tones(channels, 44100, frames), {}, &pages);
    const OggPage &last = pages.back();
    auto *header = reinterpret_cast<unsigned char *>(ogg.data() + last.offset);
    // An Ogg page header has 27 fixed bytes followed by a segment table, whose length is in byte
    // 26.
    const long header_len = 27 + header[26];
    header[5] &= static_cast<unsigned char>(~0x04); /* no end-of-stream mark */
    // One more than the granule of the page before is the smallest value that still moves forward,
    // although the last page holds far more samples than that.
    const uint64_t granule = uint64_t(pages[pages.size() - 2].granule) + 1;
    // The granule takes bytes 6 to 13, lowest byte first, and the shift is by 8 * b. A value of
    // 0x1234 is written as 0x34, 0x12 and six zeros.
    for (int b = 0; b < 8; b++) header[6 + b] = static_cast<unsigned char>(granule >> 8 * b);
    // The page points into the string itself, so the new checksum is written in place. Without it
    // libogg would reject the changed page and the test would see a damaged stream instead.
    ogg_page page = {header, header_len, header + header_len, long(last.size) - header_len};
    ogg_page_checksum_set(&page);
    return ogg;
}

/* The check and the conversion refuse a stream at the same length of PCM
 * data: one that decodes to exactly the limit passes both, one byte less
 * of limit fails both with the same line, whether the stream declares its
 * length truly or declares less than it holds. */
TEST(Mp3Input, CheckAndConversionShareOneLimitOnThePcmData) {
    const std::string declared_too_long =
        "Ogg Vorbis stream of 5000 samples needs 20000 bytes of PCM data, more than the 4 GiB "
        "limit\n";
    const std::string decodes_too_long =
        "Ogg Vorbis stream decodes to more than the 4 GiB limit of PCM data\n";
    struct Case {
        const char *name;
        int channels;
        std::string ogg;
        std::string refusal;
    } cases[] = {
        {"mono", 1, tone_ogg(1, 44100, 5000),
         "Ogg Vorbis stream of 5000 samples needs 10000 bytes of PCM data, more than the 4 GiB "
         "limit\n"},
        {"stereo", 2, tone_ogg(2, 44100, 5000), declared_too_long},
        {"mono declaring less", 1, ogg_declaring_less(1, 30000), decodes_too_long},
        {"stereo declaring less", 2, ogg_declaring_less(2, 30000), decodes_too_long},
    };
    for (const Case &c : cases) {
        double seconds = 0;
        int channels = 0;
        ASSERT_TRUE(check_mp3_limited(c.ogg.data(), uint32_t(c.ogg.size()), kMaxPcmBytes, &seconds,
                                      &channels)
                        .ok())
            << c.name;
        ASSERT_EQ(channels, c.channels);
        const uint64_t frame = uint64_t(c.channels) * 2;
        const uint64_t bytes = uint64_t(std::llround(seconds * 44100)) * frame;
        ASSERT_GE(bytes, 2 * frame) << c.name;
        for (const uint64_t limit : {bytes + frame, bytes + 1, bytes, bytes - 1, bytes - frame}) {
            SCOPED_TRACE(testing::Message()
                         << c.name << ", " << bytes << " bytes of PCM data, limit " << limit);
            const bool fits = limit >= bytes;
            const Result check =
                check_mp3_limited(c.ogg.data(), uint32_t(c.ogg.size()), limit, nullptr, nullptr);
            const std::string check_says = check.message();
            void *mp3 = nullptr;
            uint32_t mp3_size = 0;
            const Result conversion = generate_mp3_limited(c.ogg.data(), uint32_t(c.ogg.size()),
                                                           limit, &mp3, &mp3_size, 0.0, 1.0);
            const std::string convert_says = conversion.message();
            const bool converted = conversion.ok();
            EXPECT_EQ(check.ok(), fits);
            EXPECT_EQ(converted, fits);
            EXPECT_EQ(check_says, fits ? "" : c.refusal);
            EXPECT_EQ(convert_says, check_says);
            if (converted) {
                const Decoded d = decode_mp3(std::string(static_cast<const char *>(mp3), mp3_size));
                EXPECT_EQ(d.frames(), bytes / frame) << "the whole stream is converted";
                std::free(mp3);
            }
        }
    }
}

/* A stream whose last page's granule position is set to granule: it
 * declares that length, whatever it holds. */
std::string ogg_declaring(int channels, long rate, size_t frames, uint64_t granule) {
    std::vector<OggPage> pages;
    std::string ogg = encode_ogg(channels, rate, tones(channels, rate, frames), {}, &pages);
    const OggPage &last = pages.back();
    auto *header = reinterpret_cast<unsigned char *>(ogg.data() + last.offset);
    const long header_len = 27 + header[26];
    for (int b = 0; b < 8; b++) header[6 + b] = static_cast<unsigned char>(granule >> 8 * b);
    ogg_page page = {header, header_len, header + header_len, long(last.size) - header_len};
    ogg_page_checksum_set(&page);
    return ogg;
}

/* What a conversion may take is told before it starts, and the conversion
 * keeps to it: a stream that decodes to far more than it declares stops
 * there, a file of more links than a conversion takes is refused before it
 * is opened (every link's set-up is kept while it is), and a declared
 * length past 64 bits of PCM is refused with its real size. */
TEST(Mp3Input, AStreamIsHeldToWhatItDeclares) {
    /* Thirty seconds whose last page says it ends after one sample. */
    const std::string lying = ogg_declaring(1, 22050, 22050 * 30, 1);
    const std::string one = tone_ogg(1, 22050, 2000);
    std::string chain;
    for (uint64_t k = 0; k <= kMaxOggLinks; k++) chain += one;
    const std::string chain_at_most = chain.substr(0, one.size() * kMaxOggLinks);
    struct Case {
        const char *name;
        std::string ogg;
        std::string refusal; /* empty: converted */
    };
    const Case cases[] = {
        {"declares one sample", lying,
         "Ogg Vorbis stream decodes to more than its declared length of"},
        {"more links than a conversion takes", chain,
         "Ogg Vorbis file of 1001 links, more than the 1000 a conversion takes\n"},
        {"as many links as a conversion takes", chain_at_most, ""},
        {"2^62 samples of two channels", ogg_declaring(2, 22050, 2000, uint64_t{1} << 62),
         "Ogg Vorbis stream of 4611686018427387904 samples needs 18446744073709551616 bytes of "
         "PCM data, more than the 4 GiB limit\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Conversion r = convert(c.ogg);
        EXPECT_EQ(r.ok, c.refusal.empty());
        EXPECT_EQ(r.messages.substr(0, c.refusal.size()), c.refusal);
        const Result checked = check_mp3(c.ogg.data(), uint32_t(c.ogg.size()), nullptr, nullptr);
        EXPECT_EQ(checked.message().substr(0, c.refusal.size()), c.refusal);
        EXPECT_EQ(checked.ok(), c.refusal.empty());
    }
    /* The estimate counts every link's set-up and does not wrap. */
    EXPECT_GE(ogg_conversion_memory(chain_at_most.data(), uint32_t(chain_at_most.size())),
              kMaxOggLinks * kOggLinkSetupBytes);
    const std::string huge = ogg_declaring(2, 22050, 2000, uint64_t{1} << 62);
    EXPECT_EQ(ogg_conversion_memory(huge.data(), uint32_t(huge.size())), UINT64_MAX);
}

/* The conformance corpus; its README says what the decoder does with each. */
TEST(Mp3Input, ConformanceCorpus) {
    REQUIRE_TESTDATA("ogg");
    const std::string chained =
        "Ogg Vorbis link 1 (2 channels, 48000 Hz) differs from the first (1 channels, 22050 Hz)\n";
    struct Case {
        const char *file;
        int mode; /* -1: refused */
        long rate;
        int64_t frames;
        std::string line;
    } cases[] = {
        {"mono-44100.ogg", 3, 44100, 44100, ""},
        {"stereo-44100.ogg", 1, 44100, 44100, ""},
        {"mono-22050.ogg", 3, 22050, 22050, ""},
        {"stereo-48000.ogg", 1, 48000, 48000, ""},
        {"mono-8000-noise.ogg", 3, 8000, 8000, ""},
        {"mono-24577-samples.ogg", 3, 44100, 24577, ""},
        {"stereo-44100-2s-smallpages.ogg", 1, 44100, 88200, ""},
        {"truncated-middle.ogg", 1, 44100, 14912, ""},
        {"garbage-middle.ogg", 1, 44100, 83080, ""}, /* one page lost to a hole */
        {"chained-same-serial.ogg", 3, 44100, 88776, ""},
        {"3ch-44100.ogg", -1, 0, 0, "Bad channel count 3\n"},
        {"6ch-44100.ogg", -1, 0, 0, "Bad channel count 6\n"},
        {"chained-mono22050-stereo48000.ogg", -1, 0, 0, chained},
        {"chained-onepage-links.ogg", -1, 0, 0, chained},
        /* The first audio page is lost to a hole. */
        {"garbage-middle-2pages.ogg", 1, 44100, 30720, ""},
        {"truncated-in-headers.ogg", -1, 0, 0, "ov_open() failed\n"},
        {"zero-length.ogg", -1, 0, 0, "ov_open() failed\n"},
        {"wav-renamed.ogg", -1, 0, 0, "ov_open() failed\n"},
        {"opus-in-ogg.ogg", -1, 0, 0, "ov_open() failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = testdata_dir() / "ogg" / c.file;
        ASSERT_TRUE(std::filesystem::exists(path));
        const Conversion r = convert(read_file(path));
        EXPECT_EQ(r.messages, c.line);
        if (c.mode < 0) {
            EXPECT_FALSE(r.ok);
            continue;
        }
        ASSERT_TRUE(r.ok);
        check_frames(r.mp3, c.mode, c.rate);
        EXPECT_EQ(int64_t(decode_mp3(r.mp3).frames()), c.frames);
    }
}

/* ---- The declared length, for the order of the work ---- */

/* The length comes from the first page's identification header and the
 * last whole page of that stream, whatever the audio between; anything
 * else (not Ogg Vorbis, a channel count no conversion takes, a tail
 * without a whole page of the stream) tells nothing, and a declared
 * length past what a conversion decodes counts as that. */
TEST(OggLength, DeclaredByTheFirstAndLastPages) {
    const std::string mono = tone_ogg(1, 22050, 30000);
    const std::string stereo = tone_ogg(2, 48000, 20000);
    std::vector<OggPage> pages;
    const std::string paged = encode_ogg(1, 44100, tones(1, 44100, 40000), {}, &pages);
    ASSERT_GE(pages.size(), 3u);
    const std::string other_serial = tone_ogg(1, 22050, 30000, {.serial = 7});
    const uint64_t most_stereo = kMaxPcmBytes / 4;
    struct Case {
        const char *name;
        std::string head, tail;
        bool told;
        int channels;
        long rate;
        uint64_t frames;
    } cases[] = {
        {"mono", mono, mono, true, 1, 22050, 30000},
        {"stereo, only the ends", stereo.substr(0, kOggLengthHead),
         stereo.substr(stereo.size() - std::min<size_t>(stereo.size(), kOggLengthTail)), true, 2,
         48000, 20000},
        {"cut inside its last page: the page before", paged,
         paged.substr(0, pages.back().offset + pages.back().size / 2), true, 1, 44100,
         uint64_t(pages[pages.size() - 2].granule)},
        {"a length past the PCM limit", stereo, ogg_declaring(2, 48000, 2000, uint64_t{1} << 62),
         true, 2, 48000, most_stereo},
        {"three channels", tone_ogg(3, 22050, 3000), tone_ogg(3, 22050, 3000), false, 0, 0, 0},
        {"not Ogg", std::string(4096, 'x'), mono, false, 0, 0, 0},
        {"no whole page at the end", mono, mono.substr(mono.size() - 20), false, 0, 0, 0},
        {"the end of another stream", mono, other_serial, false, 0, 0, 0},
        {"nothing", "", "", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OggDeclaredLength length;
        ASSERT_EQ(ogg_declared_length(c.head, c.tail, &length), c.told);
        if (!c.told) continue;
        EXPECT_EQ(length.channels, c.channels);
        EXPECT_EQ(length.rate, c.rate);
        EXPECT_EQ(length.frames, c.frames);
    }
}

/* The expected time follows the length and the channels, not the bytes: a
 * long quiet track takes fewer bytes than a short loud one and longer to
 * convert.  A file that cannot tell, or is no regular file, gives a
 * negative time at once (a named pipe is not waited for). */
TEST(OggLength, ExpectedSecondsFromTheFileEnds) {
    TempDir dir;
    const std::string quiet = encode_ogg(1, 44100, std::vector<float>(44100 * 20));
    const std::string loud = tone_ogg(2, 44100, 44100 * 2, {.quality = 1.0f});
    ASSERT_LT(quiet.size(), loud.size());
    write_file(dir / "quiet.ogg", quiet);
    write_file(dir / "loud.ogg", loud);
    write_file(dir / "junk.ogg", std::string(100000, 'x'));
    const double quiet_seconds = ogg_expected_seconds((dir / "quiet.ogg").c_str());
    const double loud_seconds = ogg_expected_seconds((dir / "loud.ogg").c_str());
    EXPECT_GT(loud_seconds, 0);
    EXPECT_GT(quiet_seconds, 2 * loud_seconds);
    EXPECT_LT(ogg_expected_seconds((dir / "junk.ogg").c_str()), 0);
    EXPECT_LT(ogg_expected_seconds((dir / "none.ogg").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe.ogg").c_str(), 0600), 0);
    /* Held open here for reading and writing, so that not even a read
     * that waited for a writer could hang the test. */
    const int held = open((dir / "pipe.ogg").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    EXPECT_LT(ogg_expected_seconds((dir / "pipe.ogg").c_str()), 0);
    close(held);
}

/* ogg with one more page of its stream after its last, declaring granule:
 * a packet of size bytes (no audio), on one page. */
std::string with_last_page(std::string ogg, int serial, size_t size, int64_t granule) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    os.b_o_s = 1; /* a page that goes on with the stream, not one that begins it */
    std::vector<unsigned char> body(size, 0x55);
    ogg_packet packet = {};
    packet.packet = body.data();
    packet.bytes = long(size);
    packet.e_o_s = 1;
    packet.granulepos = granule;
    ogg_stream_packetin(&os, &packet);
    ogg_page page;
    while (ogg_stream_flush(&os, &page)) {
        ogg.append(reinterpret_cast<const char *>(page.header), size_t(page.header_len));
        ogg.append(reinterpret_cast<const char *>(page.body), size_t(page.body_len));
    }
    ogg_stream_clear(&os);
    return ogg;
}

/* A last page longer than the tail read first is found in the longest tail
 * a page needs: the length it declares counts as a short page's would. */
TEST(OggLength, ALastPageLongerThanTheFirstTailIsReadWhole) {
    TempDir dir;
    const std::string mono = tone_ogg(1, 22050, 30000);
    /* Longer than the first tail, and with its header inside the longest. */
    constexpr size_t body = 20000;
    static_assert(kOggLengthTail < body && body + 27 + 255 < kOggLengthLongTail);
    write_file(dir / "short.ogg", mono);
    write_file(dir / "same.ogg", with_last_page(mono, 1, body, 30000));
    write_file(dir / "longer.ogg", with_last_page(mono, 1, body, 90000));
    write_file(dir / "other-stream.ogg", with_last_page(mono, 2, body, 90000));
    const double short_seconds = ogg_expected_seconds((dir / "short.ogg").c_str());
    ASSERT_GT(short_seconds, 0);
    EXPECT_EQ(ogg_expected_seconds((dir / "same.ogg").c_str()), short_seconds);
    EXPECT_GT(ogg_expected_seconds((dir / "longer.ogg").c_str()), 2 * short_seconds);
    /* Only the first stream's pages count. */
    EXPECT_EQ(ogg_expected_seconds((dir / "other-stream.ogg").c_str()), short_seconds);
}

/* ---- Threads ---- */

TEST(Mp3Threads, ConcurrentConversionsGiveTheSameBytes) {
    std::vector<std::string> inputs = {tone_ogg(1, 44100, 30000), tone_ogg(2, 44100, 30000),
                                       tone_ogg(2, 48000, 20000), tone_ogg(1, 22050, 25000),
                                       tone_ogg(2, 32000, 20000), tone_ogg(1, 8000, 12000)};
    std::vector<std::string> serial;
    for (const std::string &ogg : inputs) {
        const Conversion r = convert(ogg);
        ASSERT_TRUE(r.ok) << r.messages;
        serial.push_back(r.mp3);
    }

    /* Each thread reports to a front end of its own. */
    constexpr int kRounds = 2;
    const size_t n = inputs.size();
    std::vector<std::unique_ptr<ScriptedFrontend>> fronts;
    for (size_t i = 0; i < n; i++) fronts.push_back(std::make_unique<ScriptedFrontend>());
    std::vector<std::string> results(n);
    std::vector<int> oks(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            ui_set_thread_frontend(fronts[i].get());
            for (int round = 0; round < kRounds; round++) {
                void *data = nullptr;
                uint32_t size = 0;
                oks[i] = generate_mp3(inputs[i].data(), uint32_t(inputs[i].size()), &data, &size,
                                      0.0, 1.0)
                             .ok();
                if (!oks[i]) break;
                std::string mp3(static_cast<const char *>(data), size);
                std::free(data);
                if (round > 0 && mp3 != results[i]) {
                    oks[i] = 0;
                    break;
                }
                results[i] = std::move(mp3);
            }
            ui_set_thread_frontend(nullptr);
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(testing::Message() << "input " << i);
        EXPECT_TRUE(oks[i]);
        EXPECT_TRUE(results[i] == serial[i]) << "differs from the conversion on one thread";
        EXPECT_FALSE(fronts[i]->progress.empty());
    }
}

/* Lends a core on every ask from the nth on (0: never), and counts. */
class TestLender final : public CoreLender {
  public:
    explicit TestLender(int from) : from_(from) {}
    bool borrow() override {
        const int ask = ++asks_;
        if (from_ == 0 || ask < from_) return false;
        lent_++;
        out_++;
        return true;
    }
    void give_back() override {
        given_back_++;
        out_--;
    }
    int lent() const { return lent_; }
    int given_back() const { return given_back_; }
    int out() const { return out_; }

  private:
    const int from_;
    std::atomic<int> asks_{0}, lent_{0}, given_back_{0}, out_{0};
};

/* Where the build lends cores, a long stream is decoded just ahead of the
 * encoder, by a second thread once a core is lent: the MP3 bytes and the
 * lines are those of a conversion that decodes first, whether a core is
 * lent never, from the first block or from a later one; what goes wrong
 * in the decoding is reported, not what the encoder made of it so far;
 * every core lent is given back, and the bar moves forward within its
 * range, pumping events at every step. */
TEST(Mp3Threads, ALentCoreChangesNoByteNorLine) {
    const size_t longer = kStreamedFrames + 8192 * 8 + 1;
    std::vector<OggPage> pages;
    OggOptions small_pages;
    small_pages.packets_per_page = 4;
    const std::string paged = encode_ogg(1, 22050, tones(1, 22050, longer), small_pages, &pages);
    const size_t k = pages.size() / 2, cut = pages.size() - 3;
    std::string holed = paged;
    holed.erase(pages[k].offset, pages[k].size);
    struct Case {
        const char *name;
        std::string ogg;
        bool converts;
        bool streamed; /* long enough to be decoded ahead */
    } cases[] = {
        {"mono, a block and a sample past the blocks", paged, true, true},
        {"stereo, whole blocks", tone_ogg(2, 44100, 8192 * 54), true, true},
        {"cut inside a page", paged.substr(0, pages[cut].offset + pages[cut].size / 2), true, true},
        {"a page missing", holed, true, true},
        {"decodes to more than it declares", ogg_declaring(1, 22050, 1000000, kStreamedFrames),
         false, true},
        {"shorter than a stream decoded ahead", tone_ogg(1, 22050, 30000), true, false},
    };
    for (const Case &c : cases) {
        Conversion reference;
        {
            ScriptedFrontend ui;
            reference = convert(c.ogg);
        }
        ASSERT_EQ(reference.ok, c.converts) << c.name << ": " << reference.messages;
        for (const int from : {0, 1, 5}) {
            SCOPED_TRACE(testing::Message() << c.name << ", lent from ask " << from);
            TestLender lender(from);
            ScriptedFrontend ui;
            ui.lender = &lender;
            const Conversion r = convert(c.ogg, 0.25, 0.75);
            EXPECT_EQ(r.ok, reference.ok);
            EXPECT_EQ(r.messages, reference.messages);
            EXPECT_TRUE(r.mp3 == reference.mp3) << "other MP3 bytes";
            EXPECT_EQ(lender.out(), 0) << "every core lent is given back";
            /* One second thread at most: from the first block on when a
             * core is lent at once, later only while enough is left. */
            if (!c.streamed || from == 0) {
                EXPECT_EQ(lender.lent(), 0);
            } else if (from == 1) {
                EXPECT_EQ(lender.lent(), 1);
            } else {
                EXPECT_LE(lender.lent(), 1);
            }
            EXPECT_EQ(ui.pumps, int(ui.progress.size()));
            ASSERT_FALSE(ui.progress.empty());
            EXPECT_GE(ui.progress.front(), 0.25);
            EXPECT_LE(ui.progress.back(), 0.75);
            EXPECT_TRUE(std::is_sorted(ui.progress.begin(), ui.progress.end()));
        }
    }
}

/* ---- The reference tools ---- */

/* oggdec decodes with the same library calls; lame at -V 2 -q 1 without
 * ReplayGain makes the settings of generate_mp3.  Every audio frame comes out
 * the same, and so does the tag frame but for two fields: the encoder
 * padding (the low 12 bits of the delay and padding field) and the CRC of
 * the tag, which covers it.  lame may fill those differently from what it
 * knows of the input's length; every other byte must agree. */
TEST(Mp3Reference, SameBytesAsOggdecAndLame) {
    if (run_command("command -v oggdec >/dev/null && command -v lame >/dev/null") != 0)
        GTEST_SKIP() << "oggdec or lame not installed (Debian: vorbis-tools, lame)";
    struct Case {
        int channels;
        long rate;
        size_t frames;
    } cases[] = {{1, 44100, 44100 * 3},
                 {2, 44100, 44100 * 3},
                 {2, 48000, 30000},
                 {1, 22050, 8192 * 2 + 1},
                 {2, 32000, 40000}};
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.rate << " Hz");
        const std::string ogg = tone_ogg(c.channels, c.rate, c.frames);
        write_file(dir / "in.ogg", ogg);
        std::string output;
        ASSERT_EQ(run_command("oggdec -Q -o - " + shell_quote(dir / "in.ogg") +
                                  " | lame --silent -V 2 -q 1 --noreplaygain - " +
                                  shell_quote(dir / "ref.mp3"),
                              &output),
                  0)
            << output;
        const std::string ref = read_file(dir / "ref.mp3");
        const Conversion r = convert(ogg);
        ASSERT_TRUE(r.ok) << r.messages;
        ASSERT_FALSE(ref.empty());
        const std::vector<Mp3Frame> frames = parse_frames(r.mp3);
        ASSERT_FALSE(frames.empty());
        const size_t audio = frames[0].size;
        EXPECT_EQ(r.mp3.size(), ref.size());
        EXPECT_TRUE(r.mp3.compare(audio, std::string::npos, ref, audio, std::string::npos) == 0)
            << "audio frames differ";
        /* The tag frame with the two fields that may differ masked. */
        const size_t lame = tag_offset(frames[0]) + 120; /* the "LAME" extension */
        ASSERT_EQ(r.mp3.substr(lame, 4), "LAME");
        ASSERT_GE(ref.size(), audio);
        std::string ours_tag = r.mp3.substr(0, audio), ref_tag = ref.substr(0, audio);
        for (std::string *tag : {&ours_tag, &ref_tag}) {
            (*tag)[lame + 22] =
                static_cast<char>((*tag)[lame + 22] & 0xF0); /* padding, high 4 bits */
            (*tag)[lame + 23] = 0;                           /* padding, low 8 bits */
            (*tag)[lame + 34] = (*tag)[lame + 35] = 0;       /* the tag's CRC */
        }
        const auto diff = std::mismatch(ours_tag.begin(), ours_tag.end(), ref_tag.begin());
        EXPECT_TRUE(diff.first == ours_tag.end())
            << "tag frames differ at byte " << diff.first - ours_tag.begin()
            << " (beyond the encoder padding and the tag's CRC)";
    }
}

/* ---- The command ---- */

TEST(Ogg2Mp3Command, ConvertsAndReportsFailures) {
    TempDir dir;
    const std::string ogg = tone_ogg(2, 44100, 30000);
    write_file(dir / "in.ogg", ogg);
    write_file(dir / "bad.ogg", "not an ogg file");
    const std::string cli = cli_path() + " ogg2mp3 ";
    const std::string in = shell_quote(dir / "in.ogg") + " ";
    const std::string out = shell_quote(dir / "out.mp3");

    std::string output;
    ASSERT_EQ(run_command(cli + in + out + " </dev/null", &output), 0) << output;
    const Conversion r = convert(ogg);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(read_file(dir / "out.mp3") == r.mp3) << "differs from generate_mp3";
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp3.tmp"));

    EXPECT_EQ(run_command(cli + in + out, &output), 1);
    EXPECT_NE(output.find("already exists; pass --force"), std::string::npos) << output;
    EXPECT_EQ(run_command(cli + shell_quote(dir / "bad.ogg") + " " + out + " --force", &output), 1);
    EXPECT_NE(output.find("ov_open() failed\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Failed to convert Ogg audio to MP3"), std::string::npos) << output;
    EXPECT_TRUE(read_file(dir / "out.mp3") == r.mp3) << "a failure replaced the old output";

    EXPECT_EQ(run_command(cli + shell_quote(dir / "missing.ogg") + " -f " + out, &output), 1);
    EXPECT_NE(output.find("cannot read"), std::string::npos) << output;
    EXPECT_EQ(run_command(cli + in + shell_quote(dir / "no/such/dir/out.mp3"), &output), 1);
    EXPECT_NE(output.find("cannot write"), std::string::npos) << output;

    EXPECT_EQ(run_command(cli + in, &output), 2);
    EXPECT_EQ(run_command(cli + in + out + " --bogus", &output), 2);
    EXPECT_EQ(run_command(cli + "--help", &output), 0);
    EXPECT_NE(output.find("] IN.ogg OUT.mp3"), std::string::npos) << output;
}

/* The memory budgeted for a conversion, from the headers alone, holds the
 * 16-bit PCM of every channel: a second of stereo takes twice a second of
 * mono, and each frame more at least its bytes. */
TEST(Mp3Memory, TheBudgetHoldsThePcmOfEveryChannel) {
    constexpr size_t kFrames = 441000;
    auto estimate = [](int channels, size_t frames) {
        const std::string ogg = tone_ogg(channels, 44100, frames);
        return ogg_conversion_memory(ogg.data(), static_cast<uint32_t>(ogg.size()));
    };
    const uint64_t mono = estimate(1, kFrames), stereo = estimate(2, kFrames);
    EXPECT_GE(mono, 2u * kFrames);
    EXPECT_GE(stereo, 4u * kFrames);
    EXPECT_GE(stereo - mono, 2u * kFrames);
    EXPECT_GE(estimate(1, 2 * kFrames) - mono, 2u * kFrames);
    EXPECT_GE(estimate(2, 2 * kFrames) - stereo, 4u * kFrames);
    EXPECT_EQ(ogg_conversion_memory("OggS but nothing more", 21), 0u);
}

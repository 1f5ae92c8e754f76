/*
 * Ogg Vorbis to MP3: the whole stream is decoded to 16-bit PCM in memory with
 * libvorbisfile (reading from memory through kOggCallbacks), then encoded by
 * LAME as VBR MP3 whose first frame is the final VBR tag frame.
 *
 * A long stream, where the build can lend cores (ui_core_lender), is
 * decoded a block at a time just ahead of the encoder instead; when a core
 * is lent, a second thread takes over the decoding and feeds the encoder
 * through a bounded queue of blocks.  The encoder gets the same samples in
 * the same blocks either way, so the MP3 bytes are the same, and so is a
 * failure: the encoder's is kept until the whole stream has decoded, since
 * a decoding failure is all that a conversion that decodes first would
 * report.
 *
 * Everything lives on the stack of one call; several files can be converted
 * on several threads at once.  A failure is one detail line carried by the
 * result (failure-lines.h), nothing written here.
 */
#include "mp3.h"

#include "build-trace.h"
#include "deleters.h"
#include "failure-lines.h"
#include "frontend.h"
#include "mp3-internal.h"

#include <lame/lame.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ostevin {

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

const ov_callbacks kOggCallbacks = {ogg_read, ogg_seek, nullptr, ogg_tell};

void ogg_for_each_page(const void *data, size_t size, const OggPageVisit &visit) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    const auto *p = static_cast<const unsigned char *>(data);
    constexpr size_t kPiece = 65536;
    for (size_t at = 0;;) {
        ogg_page page;
        const int got = ogg_sync_pageout(&sync, &page);
        if (got == 1) {
            if (!visit(page)) break;
            continue;
        }
        if (got < 0) continue; /* bytes skipped to the next page */
        if (at == size) break;
        const size_t n = std::min(kPiece, size - at);
        char *buffer = ogg_sync_buffer(&sync, static_cast<long>(n));
        if (!buffer) break;
        std::memcpy(buffer, p + at, n);
        ogg_sync_wrote(&sync, static_cast<long>(n));
        at += n;
    }
    ogg_sync_clear(&sync);
}

OggLinks ogg_scan_links(const void *data, uint32_t size) {
    OggLinks found;
    int64_t link_end = 0; /* the last granule position of the link so far */
    auto end_link = [&] {
        if (link_end > 0) found.declared_frames += static_cast<uint64_t>(link_end);
        link_end = 0;
    };
    ogg_for_each_page(data, size, [&](const ogg_page &page) {
        if (ogg_page_bos(&page)) {
            end_link();
            found.links++;
        }
        const int64_t granule = ogg_page_granulepos(&page);
        if (granule >= 0) link_end = granule;
        return true;
    });
    end_link();
    return found;
}

namespace {

/* LAME would print to the terminal otherwise. */
void lame_error_callback(const char *, va_list) {}
void lame_message_callback(const char *, va_list) {}
void lame_debug_callback(const char *, va_list) {}

constexpr int kBlockSize = 8192;         /* samples per channel per encoder call */
constexpr int kMp3BufferSize = 17440;    /* 1.25 * kBlockSize + 7200, LAME's bound */
constexpr uint32_t kPcmGrowth = 1000000; /* bytes */
constexpr uint32_t kMinOggPageSize = 27; /* an Ogg page header without segments */

/* Enlarges a malloc()ed buffer; on failure the old one stays in place. */
template <typename T>
bool grow(MallocPtr<T> &buffer, uint64_t new_size) {
    if (new_size > UINT32_MAX) return false; /* lengths are 32-bit */
    void *p = std::realloc(buffer.get(), static_cast<size_t>(new_size));
    if (!p) return false;
    (void)buffer.release();
    buffer.reset(static_cast<T *>(p));
    return true;
}

/* Why a later link of a chained stream cannot follow the first: the
 * encoder takes one rate and channel count for the whole file. */
Result link_mismatch(long link, const vorbis_info *info, int channels, long rate) {
    return failure_lines(format_text(
        "Ogg Vorbis link %ld (%d channels, %ld Hz) differs from the first (%d channels, %ld "
        "Hz)\n",
        link, info ? info->channels : 0, info ? info->rate : 0L, channels, rate));
}

/* n in decimal, for sizes that may pass 64 bits. */
std::string decimal(unsigned __int128 n) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n > 0);
    return digits;
}

/* More PCM data than a stream declares is allowed by this much (the step by
 * which the PCM buffer grows, which the memory estimate counts too): a
 * stream's last page may end a little after the length its granule
 * positions give. */
constexpr uint64_t kDeclaredSlack = kPcmGrowth;

/* One Ogg Vorbis stream in memory, open for decoding to 16-bit PCM, and
 * what the decoder has seen of it so far.  Closed with the object. */
class VorbisStream {
  public:
    VorbisStream(const void *data, uint32_t size, uint64_t max_pcm_bytes)
        : in_{static_cast<const unsigned char *>(data), size, 0},
          max_holes_(size / kMinOggPageSize + 16),
          max_pcm_bytes_(max_pcm_bytes) {}
    ~VorbisStream() {
        if (open_) ov_clear(&vf_);
    }
    VorbisStream(const VorbisStream &) = delete;
    VorbisStream &operator=(const VorbisStream &) = delete;

    /* The checks before decoding: the stream opens, has one or two
     * channels, every link has the first one's channels and rate, and its
     * declared length is within the PCM limit; then the decoder is put at
     * the first byte. */
    Result open_checked();
    /* Decodes up to size bytes into buffer: their count in *count, 0 at the
     * end of the stream; fails when the stream cannot be decoded. */
    Result decode(char *buffer, int size, long *count);

    int channels() const { return channels_; }
    long rate() const { return rate_; }
    /* The sample frames its pages declare (after the open). */
    uint64_t declared_frames() const { return static_cast<uint64_t>(declared_frames_); }
    /* Whether bytes of PCM data are within the limit the stream was opened
     * with, and the most whole sample frames that are (after the open). */
    bool pcm_within_limit(uint64_t bytes) const { return bytes <= pcm_limit(); }
    uint64_t pcm_limit_in_frames() const {
        const uint64_t frame = static_cast<uint64_t>(channels_) * 2;
        return pcm_limit() - pcm_limit() % frame;
    }
    /* Why the PCM data passed its limit: the stream decodes to more than it
     * declared (and than the memory counted for it), or to more than a
     * conversion can hold. */
    Result pcm_limit_failure() const;
    /* The share of the input read so far (0 to 1). */
    double read_share() const { return in_.size ? static_cast<double>(in_.pos) / in_.size : 1.0; }

  private:
    ovFILE in_;
    OggVorbis_File vf_;
    bool open_ = false;
    int channels_ = 0;
    long rate_ = 0;
    /* Each hole needs a page of its own, so a decoder that reports more
     * holes than the data has pages is going round in circles. */
    uint64_t max_holes_;
    uint64_t holes_ = 0;
    uint64_t max_pcm_bytes_;
    /* The PCM data its granule positions declare, with the slack. */
    int64_t declared_frames_ = 0;
    uint64_t declared_limit_ = UINT64_MAX;
    int current_section_ = -1;

    uint64_t pcm_limit() const { return std::min(max_pcm_bytes_, declared_limit_); }
};

Result VorbisStream::pcm_limit_failure() const {
    if (declared_limit_ < max_pcm_bytes_) {
        return failure_lines(format_text(
            "Ogg Vorbis stream decodes to more than its declared length of %" PRId64 " samples\n",
            static_cast<int64_t>(declared_frames_)));
    }
    return failure_lines("Ogg Vorbis stream decodes to more than the 4 GiB limit of PCM data\n");
}

Result VorbisStream::open_checked() {
    /* Opening keeps every link's set-up: the links are counted first. */
    const OggLinks pages = ogg_scan_links(in_.data, in_.size);
    if (pages.links > kMaxOggLinks) {
        return failure_lines(format_text("Ogg Vorbis file of %" PRIu64
                                         " links, more than the %" PRIu64 " a conversion takes\n",
                                         pages.links, kMaxOggLinks));
    }
    if (ov_open_callbacks(&in_, &vf_, nullptr, 0, kOggCallbacks) != 0) {
        return failure_lines("ov_open() failed\n");
    }
    open_ = true;

    const vorbis_info *info = ov_info(&vf_, -1);
    if (!info) return failure_lines("ov_info() failed\n");
    channels_ = info->channels;
    rate_ = info->rate;
    if (channels_ != 1 && channels_ != 2) {
        return failure_lines(format_text("Bad channel count %d\n", channels_));
    }
    const long streams = ov_streams(&vf_);
    for (long link = 1; link < streams; link++) {
        const vorbis_info *li = ov_info(&vf_, static_cast<int>(link));
        if (!li || li->channels != channels_ || li->rate != rate_) {
            return link_mismatch(link, li, channels_, rate_);
        }
    }

    /* The PCM data is held whole, with 32-bit lengths: a stream whose
     * declared length needs more is refused before it is decoded (a few
     * hundred kilobytes of silence can declare hours). */
    /* The length the decoder reads from the granule positions, or what the
     * pages declare link by link where that is more (links of one serial
     * number, which the decoder takes as one stream). */
    const ogg_int64_t declared = std::max<ogg_int64_t>(
        ov_pcm_total(&vf_, -1),
        static_cast<ogg_int64_t>(std::min<uint64_t>(pages.declared_frames, INT64_MAX)));
    const uint64_t frame = static_cast<uint64_t>(channels_) * 2;
    if (declared > 0 && static_cast<uint64_t>(declared) > max_pcm_bytes_ / frame) {
        /* Counted in 128 bits: 2^62 samples of two channels pass 64. */
        return failure_lines(
            format_text("Ogg Vorbis stream of %" PRId64 " samples needs %s bytes of PCM data, more "
                        "than the 4 GiB limit\n",
                        static_cast<int64_t>(declared),
                        decimal(static_cast<unsigned __int128>(declared) * frame).c_str()));
    }
    /* Nor is more decoded than it declares, give or take the slack: the
     * memory for it was counted from the declared length, and a stream of
     * silence can declare a sample and hold half an hour. */
    declared_frames_ = declared > 0 ? declared : 0;
    declared_limit_ = static_cast<uint64_t>(declared_frames_) * frame + kDeclaredSlack;

    /* Start decoding from the first byte.  Where the open leaves the
     * decoder is not always there: with a chained file whose first link
     * has a single audio page, or a first audio page that is damaged,
     * libvorbisfile would go on after that page and drop its audio without
     * a word. */
    const int rewound = ov_raw_seek(&vf_, 0);
    if (rewound != 0) {
        return failure_lines(format_text("Error %d decompressing Ogg Vorbis data\n", rewound));
    }
    return Result();
}

Result VorbisStream::decode(char *buffer, int size, long *count) {
    const int bigendian = std::endian::native == std::endian::big;
    for (;;) {
        int section = 0;
        const long result = ov_read(&vf_, buffer, size, bigendian, 2, 1, &section);
        if (result == 0 || result == OV_EOF) {
            *count = 0;
            return Result();
        }
        if (result == OV_HOLE) {
            if (++holes_ > max_holes_) {
                return failure_lines(
                    format_text("Error %ld decompressing Ogg Vorbis data\n", result));
            }
            continue;
        }
        if (result < 0) {
            return failure_lines(format_text("Error %ld decompressing Ogg Vorbis data\n", result));
        }
        if (section != current_section_) {
            /* Every link was checked before; this holds the decoder to it. */
            const vorbis_info *si = ov_info(&vf_, -1);
            if (!si || si->channels != channels_ || si->rate != rate_) {
                return link_mismatch(section, si, channels_, rate_);
            }
            current_section_ = section;
        }
        *count = result;
        return Result();
    }
}

/* Where one conversion stands on the progress bar: decoding takes the
 * first sixth of its range, encoding the other five. */
struct ProgressRange {
    double min;
    double range;
    void report(double share) const { ui_set_progress(min + share * range); }
};

/* The whole stream as interleaved 16-bit samples. */
struct DecodedPcm {
    MallocPtr<char> buffer;
    uint64_t bytes = 0;
};

/* The PCM data has reached the limit: only the end of the stream may
 * follow. */
Result ends_at_limit(VorbisStream &stream) {
    char frame[4]; /* one sample frame of two channels */
    long more = 0;
    RETURN_IF_FAILED(stream.decode(frame, sizeof(frame), &more));
    return more == 0 ? Result() : stream.pcm_limit_failure();
}

/* Decodes the stream whole, growing the buffer as it fills; the buffer
 * ends on a whole sample frame, so that every decode has room for one. */
Result decode_to_pcm(VorbisStream &stream, const ProgressRange &progress, DecodedPcm &pcm) {
    const uint64_t limit = stream.pcm_limit_in_frames();
    uint64_t buffer_size = 0;
    for (;;) {
        progress.report(stream.read_share() / 6);
        if (pcm.bytes == buffer_size) {
            if (buffer_size == limit) return ends_at_limit(stream);
            const uint64_t new_size = std::min(buffer_size + kPcmGrowth, limit);
            if (!grow(pcm.buffer, new_size)) {
                return failure_lines(
                    format_text("Out of memory for PCM data (%" PRIu64 " bytes)\n", new_size));
            }
            buffer_size = new_size;
        }
        long result = 0;
        RETURN_IF_FAILED(stream.decode(pcm.buffer.get() + pcm.bytes,
                                       static_cast<int>(buffer_size - pcm.bytes), &result));
        if (result == 0) return Result();
        pcm.bytes += static_cast<uint64_t>(result);
    }
}

struct LameCloser {
    void operator()(lame_global_flags *lame) const { lame_close(lame); }
};
using Encoder = std::unique_ptr<lame_global_flags, LameCloser>;

/* One encoder setting, from the stream's channels and rate, and the line
 * that says it was refused. */
struct EncoderSetting {
    int (*apply)(lame_global_flags *lame, int channels, long rate);
    const char *failure;
};

/* Variable bit rate at quality 2 with the slow, careful search; one
 * channel stays mono, two become joint stereo; a tag frame first, which
 * players read for the length and for seeking. */
const EncoderSetting kEncoderSettings[] = {
    {[](lame_global_flags *lame, int, long rate) {
         return rate <= INT_MAX ? lame_set_in_samplerate(lame, static_cast<int>(rate)) : -1;
     },
     "lame_set_in_samplerate() failed\n"},
    {[](lame_global_flags *lame, int channels, long) {
         return lame_set_num_channels(lame, channels);
     },
     "lame_set_num_channels() failed\n"},
    {[](lame_global_flags *lame, int, long) { return lame_set_bWriteVbrTag(lame, 1); },
     "lame_set_bWriteVbrTag() failed\n"},
    {[](lame_global_flags *lame, int channels, long) {
         return lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
     },
     "lame_set_mode() failed\n"},
    {[](lame_global_flags *lame, int, long) { return lame_set_VBR(lame, vbr_mtrh); },
     "lame_set_VBR() failed\n"},
    {[](lame_global_flags *lame, int, long) { return lame_set_VBR_q(lame, 2); },
     "lame_set_VBR_q() failed\n"},
    {[](lame_global_flags *lame, int, long) { return lame_set_quality(lame, 1); },
     "lame_set_quality() failed\n"},
    {[](lame_global_flags *lame, int, long) { return lame_init_params(lame); },
     "lame_init_params() failed\n"},
};

/* A silent encoder with every setting made, in *encoder, or a failure that
 * says which one failed. */
Result start_encoder(int channels, long rate, Encoder *encoder) {
    Encoder lame(lame_init());
    if (!lame) return failure_lines("lame_init() failed\n");
    lame_set_errorf(lame.get(), lame_error_callback);
    lame_set_msgf(lame.get(), lame_message_callback);
    lame_set_debugf(lame.get(), lame_debug_callback);
    for (const EncoderSetting &setting : kEncoderSettings) {
        if (setting.apply(lame.get(), channels, rate) != 0) return failure_lines(setting.failure);
    }
    *encoder = std::move(lame);
    return Result();
}

Result out_of_memory_for_mp3() {
    return failure_lines("Out of memory for MP3 data\n");
}

/* The MP3 data as it grows, in a malloc()ed buffer handed to the caller. */
struct Mp3 {
    MallocPtr<unsigned char> data;
    uint32_t size = 0;
    Result append(const unsigned char *bytes, int n) {
        if (!grow(data, static_cast<uint64_t>(size) + static_cast<uint64_t>(n))) {
            return out_of_memory_for_mp3();
        }
        std::memcpy(data.get() + size, bytes, static_cast<size_t>(n));
        size += static_cast<uint32_t>(n);
        return Result();
    }
};

/* Encodes one block of count sample frames (at most kBlockSize). */
Result encode_block(lame_global_flags *lame, short *block, int count, int channels, Mp3 &mp3) {
    unsigned char mp3_buffer[kMp3BufferSize];
    const int n =
        channels == 1
            ? lame_encode_buffer(lame, block, block, count, mp3_buffer, kMp3BufferSize)
            : lame_encode_buffer_interleaved(lame, block, count, mp3_buffer, kMp3BufferSize);
    if (n < 0) return failure_lines(format_text("LAME encoding error (%d)\n", n));
    return n == 0 ? Result() : mp3.append(mp3_buffer, n);
}

/* What the encoder still holds, after the last block. */
Result flush_encoder(lame_global_flags *lame, Mp3 &mp3) {
    unsigned char mp3_buffer[kMp3BufferSize];
    const int flushed = lame_encode_flush(lame, mp3_buffer, kMp3BufferSize);
    if (flushed < 0) return failure_lines(format_text("LAME flush error (%d)\n", flushed));
    return flushed == 0 ? Result() : mp3.append(mp3_buffer, flushed);
}

/* Encodes the samples a block at a time, then flushes the encoder. */
Result encode_pcm(lame_global_flags *lame, const DecodedPcm &pcm, int channels,
                  const ProgressRange &progress, Mp3 &mp3) {
    const uint64_t num_samples = pcm.bytes / (static_cast<uint64_t>(channels) * 2);
    auto *samples = reinterpret_cast<short *>(pcm.buffer.get());
    for (uint64_t pos = 0; pos < num_samples; pos += kBlockSize) {
        progress.report((1 + 5 * static_cast<double>(pos) / static_cast<double>(num_samples)) / 6);
        const int count = static_cast<int>(std::min<uint64_t>(num_samples - pos, kBlockSize));
        RETURN_IF_FAILED(encode_block(lame, samples + pos * static_cast<uint64_t>(channels), count,
                                      channels, mp3));
    }
    return flush_encoder(lame, mp3);
}

/* The encoder wrote a placeholder tag frame first; now that the frames are
 * counted, the final one replaces it.  A result beyond the buffer is the
 * size LAME would have needed: nothing was written. */
Result write_tag_frame(lame_global_flags *lame, Mp3 &mp3) {
    unsigned char tag[kMp3BufferSize];
    const size_t tag_size = lame_get_lametag_frame(lame, tag, sizeof(tag));
    if (tag_size > sizeof(tag)) {
        return failure_lines(format_text("LAME header genreation error (%d)\n",
                                         static_cast<int>(std::min<size_t>(tag_size, INT_MAX))));
    }
    if (tag_size > 0 && mp3.size > 0) {
        std::memcpy(mp3.data.get(), tag, std::min<size_t>(tag_size, mp3.size));
    }
    return Result();
}

/* ---- Long streams: decoded a block ahead of the encoder ---- */

/* Blocks between the decoding thread and the encoder (256 KiB in stereo):
 * enough that neither waits for the other while both work. */
constexpr size_t kQueueBlocks = 8;

/* The stream decoded a block of kBlockSize sample frames at a time, held
 * to its PCM limit as decode_to_pcm holds it. */
class BlockDecoder {
  public:
    explicit BlockDecoder(VorbisStream &stream)
        : stream_(stream),
          limit_(stream.pcm_limit_in_frames()),
          block_bytes_(static_cast<uint32_t>(kBlockSize * stream.channels() * 2)) {}

    uint32_t block_bytes() const { return block_bytes_; }
    /* Until the stream has ended or failed. */
    bool going() const { return going_; }
    /* Why the decoding failed, once it has. */
    const Result &failure() const { return failure_; }
    /* Whether so much of the stream is left that a second thread would
     * pay for itself. */
    bool worth_a_helper() const {
        const uint64_t frames = decoded_ / (static_cast<uint64_t>(stream_.channels()) * 2);
        return stream_.declared_frames() >= frames + kStreamedFrames;
    }
    /* Fills block (block_bytes() long) with the next samples: all of it
     * unless the stream ends first; the bytes filled. */
    uint32_t fill(char *block);
    /* The share of the input read so far. */
    double read_share() const { return stream_.read_share(); }

  private:
    void stop(Result result) {
        failure_ = std::move(result);
        going_ = false;
    }

    VorbisStream &stream_;
    const uint64_t limit_;
    const uint32_t block_bytes_;
    uint64_t decoded_ = 0;
    bool going_ = true;
    Result failure_;
};

uint32_t BlockDecoder::fill(char *block) {
    uint32_t filled = 0;
    while (filled < block_bytes_ && going_) {
        if (decoded_ == limit_) {
            stop(ends_at_limit(stream_));
            break;
        }
        const uint64_t room = std::min<uint64_t>(block_bytes_ - filled, limit_ - decoded_);
        long n = 0;
        Result decoded = stream_.decode(block + filled, static_cast<int>(room), &n);
        if (!decoded.ok() || n == 0) {
            stop(std::move(decoded));
        } else {
            filled += static_cast<uint32_t>(n);
            decoded_ += static_cast<uint64_t>(n);
        }
    }
    return filled;
}

/* Blocks on their way from the decoding thread to the encoder, in order:
 * the decoder fills the slot after the last filled one while one is free,
 * the encoder encodes the oldest and then frees it. */
class BlockQueue {
  public:
    struct Slot {
        MallocPtr<char> data;
        uint32_t bytes = 0;
        double share = 0; /* of the input read when it was filled */
    };

    /* False when there is no memory for the slots. */
    bool allocate(uint32_t block_bytes) {
        for (Slot &slot : slots_) {
            slot.data.reset(static_cast<char *>(std::malloc(block_bytes)));
            if (!slot.data) return false;
        }
        return true;
    }
    /* The decoder's next slot to fill, once one is free. */
    Slot &free_slot() {
        std::unique_lock lock(mutex_);
        if (count_ == kQueueBlocks) {
            TraceSpan span(TraceSpan::Wait{"wait for the encoder"});
            changed_.wait(lock, [&] { return count_ < kQueueBlocks; });
        }
        return slots_[(head_ + count_) % kQueueBlocks];
    }
    /* The decoder is done with the slot free_slot() gave it (one with no
     * bytes is not passed on); with last, the stream is done. */
    void filled(bool last) {
        {
            std::lock_guard lock(mutex_);
            if (slots_[(head_ + count_) % kQueueBlocks].bytes > 0) count_++;
            done_ = last;
        }
        changed_.notify_all();
    }
    /* The oldest filled slot, once there is one; null when the stream is
     * done and every slot has been taken. */
    Slot *oldest() {
        std::unique_lock lock(mutex_);
        if (count_ == 0 && !done_) {
            TraceSpan span(TraceSpan::Wait{"wait for the decoder"});
            changed_.wait(lock, [&] { return count_ > 0 || done_; });
        }
        return count_ > 0 ? &slots_[head_] : nullptr;
    }
    /* The encoder is done with the oldest slot. */
    void release() {
        {
            std::lock_guard lock(mutex_);
            head_ = (head_ + 1) % kQueueBlocks;
            count_--;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[kQueueBlocks];
    size_t head_ = 0;
    size_t count_ = 0;
    bool done_ = false;
};

/* The decoding thread: fills the queue to the end of the stream, then
 * gives its core back.  Its trace shows each block's decoding and its
 * waits for room, which are most of its time: decoding takes about a
 * seventh of what encoding takes. */
void decode_ahead(BlockDecoder &decoder, BlockQueue &queue, CoreLender &lender) {
    trace_name_thread("decoder", 0);
    while (decoder.going()) {
        BlockQueue::Slot &slot = queue.free_slot();
        TraceSpan span("Vorbis decode");
        slot.bytes = decoder.fill(slot.data.get());
        slot.share = decoder.read_share();
        span.end();
        queue.filled(!decoder.going());
    }
    lender.give_back();
}

/* The encoder's side of a long stream: encodes the blocks as they come,
 * decoding them itself until a core is lent for that; then flushes and
 * writes the tag frame.  Fails as the conversion that decodes first would. */
class StreamedConversion {
  public:
    StreamedConversion(VorbisStream &stream, const ProgressRange &progress, CoreLender &lender)
        : stream_(stream),
          progress_(progress),
          lender_(lender),
          decoder_(stream),
          block_(static_cast<char *>(std::malloc(decoder_.block_bytes()))) {}
    /* False when there is no memory for a block: nothing was decoded. */
    bool ready() const { return block_ != nullptr; }
    Result run(Mp3 &mp3);

  private:
    void encode(char *block, uint32_t bytes, double share, Mp3 &mp3);
    bool start_helper();

    VorbisStream &stream_;
    const ProgressRange &progress_;
    CoreLender &lender_;
    BlockDecoder decoder_;
    MallocPtr<char> block_; /* decoded here, before a core is lent */
    Encoder lame_;
    /* The encoder's failure, reported only once the stream has decoded. */
    Result encoder_failure_;
    BlockQueue queue_;
    std::thread helper_;
};

/* Encodes a block of the stream, unless the encoder has failed: the rest
 * is still decoded, for a decoding failure to be the one reported. */
void StreamedConversion::encode(char *block, uint32_t bytes, double share, Mp3 &mp3) {
    progress_.report(share);
    if (!encoder_failure_.ok()) return;
    const int channels = stream_.channels();
    const int count = static_cast<int>(bytes / (static_cast<uint32_t>(channels) * 2));
    encoder_failure_ =
        encode_block(lame_.get(), reinterpret_cast<short *>(block), count, channels, mp3);
}

/* Hands the decoding to a thread of its own on the core lent. */
bool StreamedConversion::start_helper() {
    if (!queue_.allocate(decoder_.block_bytes())) return false;
    try {
        helper_ =
            std::thread(decode_ahead, std::ref(decoder_), std::ref(queue_), std::ref(lender_));
    } catch (const std::system_error &) {
        return false; /* no thread to be had: decoded here */
    }
    return true;
}

Result StreamedConversion::run(Mp3 &mp3) {
    encoder_failure_ = start_encoder(stream_.channels(), stream_.rate(), &lame_);
    TraceSpan span("Vorbis decode and MP3 encode");
    bool helped = false;
    while (decoder_.going()) {
        if (encoder_failure_.ok() && decoder_.worth_a_helper() && lender_.borrow()) {
            if (start_helper()) {
                helped = true;
                break;
            }
            lender_.give_back();
        }
        const uint32_t bytes = decoder_.fill(block_.get());
        if (bytes > 0) encode(block_.get(), bytes, decoder_.read_share(), mp3);
    }
    if (helped) {
        while (BlockQueue::Slot *slot = queue_.oldest()) {
            encode(slot->data.get(), slot->bytes, slot->share, mp3);
            queue_.release();
        }
        helper_.join();
    }
    RETURN_IF_FAILED(decoder_.failure());
    RETURN_IF_FAILED(encoder_failure_);
    RETURN_IF_FAILED(flush_encoder(lame_.get(), mp3));
    return write_tag_frame(lame_.get(), mp3);
}

}  // namespace

Result check_mp3(const void *oggdata, uint32_t oggsize, double *seconds_ret, int *channels_ret) {
    return check_mp3_limited(oggdata, oggsize, kMaxPcmBytes, seconds_ret, channels_ret);
}

Result check_mp3_limited(const void *oggdata, uint32_t oggsize, uint64_t max_pcm_bytes,
                         double *seconds_ret, int *channels_ret) {
    PRECONDITION(oggdata != nullptr || oggsize == 0);
    VorbisStream stream(oggdata, oggsize, max_pcm_bytes);
    RETURN_IF_FAILED(stream.open_checked());
    std::vector<char> buffer(65536);
    uint64_t total = 0;
    for (;;) {
        long n = 0;
        RETURN_IF_FAILED(stream.decode(buffer.data(), static_cast<int>(buffer.size()), &n));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (!stream.pcm_within_limit(total)) return stream.pcm_limit_failure();
    }
    const int channels = stream.channels();
    const long rate = stream.rate();
    if (seconds_ret) *seconds_ret = rate > 0 ? total / (channels * 2.0) / rate : 0;
    if (channels_ret) *channels_ret = channels;
    return Result();
}

Result generate_mp3(const void *oggdata, uint32_t oggsize, void **mp3data_ret,
                    uint32_t *mp3size_ret, double progress_min, double progress_max) {
    return generate_mp3_limited(oggdata, oggsize, kMaxPcmBytes, mp3data_ret, mp3size_ret,
                                progress_min, progress_max);
}

Result generate_mp3_limited(const void *oggdata, uint32_t oggsize, uint64_t max_pcm_bytes,
                            void **mp3data_ret, uint32_t *mp3size_ret, double progress_min,
                            double progress_max) {
    PRECONDITION(oggdata != nullptr || oggsize == 0);
    PRECONDITION(mp3data_ret != nullptr);
    PRECONDITION(mp3size_ret != nullptr);
    const ProgressRange progress{progress_min, progress_max - progress_min};

    TraceSpan decoding("Vorbis decode");
    VorbisStream stream(oggdata, oggsize, max_pcm_bytes);
    RETURN_IF_FAILED(stream.open_checked());
    Mp3 mp3;
    CoreLender *lender = ui_core_lender();
    std::optional<StreamedConversion> streamed;
    if (lender && stream.declared_frames() >= kStreamedFrames) {
        streamed.emplace(stream, progress, *lender);
        if (!streamed->ready()) streamed.reset(); /* then decoded whole, as a short one */
    }
    if (streamed) {
        decoding.end();
        RETURN_IF_FAILED(streamed->run(mp3));
    } else {
        DecodedPcm pcm;
        RETURN_IF_FAILED(decode_to_pcm(stream, progress, pcm));
        decoding.end();

        TraceSpan encoding("MP3 encode");
        Encoder lame;
        RETURN_IF_FAILED(start_encoder(stream.channels(), stream.rate(), &lame));
        RETURN_IF_FAILED(encode_pcm(lame.get(), pcm, stream.channels(), progress, mp3));
        RETURN_IF_FAILED(write_tag_frame(lame.get(), mp3));
    }

    /* The caller gets a buffer even for an empty result. */
    if (!mp3.data && !grow(mp3.data, 1)) return out_of_memory_for_mp3();
    *mp3data_ret = mp3.data.release();
    *mp3size_ret = mp3.size;
    return Result();
}

}  // namespace ostevin

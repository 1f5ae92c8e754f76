#include "ogg-length.h"

#include "file-ends.h"
#include "mp3-internal.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>

namespace ostevin {

namespace {

/* The CPU time a conversion takes per sample frame, on one core, decoding
 * and encoding, and for each file whatever its length; as measured on the
 * large sample data, whose tracks have 22,050 to 48,000 frames a second
 * (the rate changes the cost per frame by less than a quarter).  Two
 * channels cost not quite twice one: the encoder's joint stereo shares
 * work between them. */
constexpr double kSecondsPerMonoFrame = 165e-9;
constexpr double kSecondsPerStereoFrame = 310e-9;
constexpr double kSecondsPerFile = 0.5e-3;

uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* The pages that bytes hold whole (their checksums checked), in order. */
template <class F>
void for_each_page(const std::string &bytes, F &&f) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    if (buffer) {
        std::memcpy(buffer, bytes.data(), bytes.size());
        ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
        for (;;) {
            ogg_page page;
            const int got = ogg_sync_pageout(&sync, &page);
            if (got == 0) break;
            if (got == 1 && !f(page)) break;
        }
    }
    ogg_sync_clear(&sync);
}

}  // namespace

bool ogg_declared_length(const std::string &head, const std::string &tail,
                         OggDeclaredLength *length) {
    /* The first page begins the stream and holds its identification
     * header: type 1, "vorbis", version 0, channels, rate. */
    bool found = false;
    int serial = 0;
    OggDeclaredLength l;
    for_each_page(head, [&](const ogg_page &page) {
        const unsigned char *p = page.body;
        if (ogg_page_bos(&page) && page.body_len >= 16 && p[0] == 1 &&
            std::memcmp(p + 1, "vorbis", 6) == 0 && le32(p + 7) == 0) {
            l.channels = p[11];
            l.rate = static_cast<long>(le32(p + 12));
            serial = ogg_page_serialno(&page);
            found = true;
        }
        return false; /* only the first page */
    });
    if (!found || (l.channels != 1 && l.channels != 2) || l.rate <= 0) return false;

    int64_t granule = -1;
    for_each_page(tail, [&](const ogg_page &page) {
        if (ogg_page_serialno(&page) == serial && ogg_page_granulepos(&page) >= 0) {
            granule = ogg_page_granulepos(&page);
        }
        return true;
    });
    if (granule < 0) return false;
    /* No conversion decodes more than its PCM limit. */
    const uint64_t most = kMaxPcmBytes / (static_cast<uint64_t>(l.channels) * 2);
    l.frames = std::min<uint64_t>(static_cast<uint64_t>(granule), most);
    *length = l;
    return true;
}

double ogg_expected_seconds(const char *path) {
    FileEnds ends;
    OggDeclaredLength length;
    if (!read_file_ends(path, kOggLengthHead, kOggLengthTail, ends)) return -1;
    if (!ogg_declared_length(ends.head, ends.tail, &length)) {
        if (ends.tail.size() < kOggLengthTail ||
            !read_file_ends(path, kOggLengthHead, kOggLengthLongTail, ends) ||
            !ogg_declared_length(ends.head, ends.tail, &length)) {
            return -1;
        }
    }
    const double per_frame = length.channels == 1 ? kSecondsPerMonoFrame : kSecondsPerStereoFrame;
    return kSecondsPerFile + per_frame * static_cast<double>(length.frames);
}

}  // namespace ostevin

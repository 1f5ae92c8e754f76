#include "ogg-length.h"

#include "common.h"
#include "file-ends.h"
#include "mp3-internal.h"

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

/* From the first page of head, which begins the stream and holds its
 * identification header (type 1, "vorbis", version 0, channels, rate):
 * the channels and rate, and the stream's serial number.  False unless it
 * is one of one or two channels. */
bool read_identification(const std::string &head, OggDeclaredLength &length, int &serial) {
    bool found = false;
    ogg_for_each_page(head.data(), head.size(), [&](const ogg_page &page) {
        const unsigned char *p = page.body;
        if (ogg_page_bos(&page) && page.body_len >= 16 && p[0] == 1 &&
            std::memcmp(p + 1, "vorbis", 6) == 0 && read_le32(p + 7) == 0) {
            length.channels = p[11];
            length.rate = static_cast<long>(read_le32(p + 12));
            serial = ogg_page_serialno(&page);
            found = true;
        }
        return false; /* only the first page */
    });
    return found && (length.channels == 1 || length.channels == 2) && length.rate > 0;
}

/* The granule position of the last whole page of that stream in tail that
 * has one, or -1. */
int64_t last_granule(const std::string &tail, int serial) {
    int64_t granule = -1;
    ogg_for_each_page(tail.data(), tail.size(), [&](const ogg_page &page) {
        if (ogg_page_serialno(&page) == serial && ogg_page_granulepos(&page) >= 0) {
            granule = ogg_page_granulepos(&page);
        }
        return true;
    });
    return granule;
}

/* The frames that granule declares, at most those a conversion decodes
 * (no conversion decodes more than its PCM limit); false for none. */
bool set_frames(int64_t granule, OggDeclaredLength &length) {
    if (granule < 0) return false;
    const uint64_t most = kMaxPcmBytes / (static_cast<uint64_t>(length.channels) * 2);
    length.frames = std::min<uint64_t>(static_cast<uint64_t>(granule), most);
    return true;
}

}  // namespace

bool ogg_declared_length(const std::string &head, const std::string &tail,
                         OggDeclaredLength *length) {
    OggDeclaredLength l;
    int serial = 0;
    if (!read_identification(head, l, serial) || !set_frames(last_granule(tail, serial), l)) {
        return false;
    }
    *length = l;
    return true;
}

double ogg_expected_seconds(const char *path) {
    FileEnds ends;
    OggDeclaredLength length;
    int serial = 0;
    if (!read_file_ends(path, kOggLengthHead, kOggLengthTail, ends) ||
        !read_identification(ends.head, length, serial)) {
        return -1;
    }
    int64_t granule = last_granule(ends.tail, serial);
    /* A last page longer than the tail read, in a file longer than it: the
     * longest tail a page needs, the head kept. */
    if (granule < 0 && ends.tail.size() == kOggLengthTail) {
        if (!read_file_ends(path, 0, kOggLengthLongTail, ends)) return -1;
        granule = last_granule(ends.tail, serial);
    }
    if (!set_frames(granule, length)) return -1;
    const double per_frame = length.channels == 1 ? kSecondsPerMonoFrame : kSecondsPerStereoFrame;
    return kSecondsPerFile + per_frame * static_cast<double>(length.frames);
}

}  // namespace ostevin

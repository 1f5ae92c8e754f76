#include "mp3-frame.h"

namespace ostevin {

bool starts_with_mp3_frame(const uint8_t *data, size_t size) {
    if (size < 4) return false;
    const unsigned version = (data[1] >> 3) & 3; /* 1 is reserved */
    const unsigned layer = (data[1] >> 1) & 3;   /* 1 is layer III */
    const unsigned bitrate = data[2] >> 4;       /* 15 is reserved */
    const unsigned rate = (data[2] >> 2) & 3;    /* 3 is reserved */
    return data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && version != 1 && layer == 1 &&
           bitrate != 15 && rate != 3;
}

}  // namespace ostevin

/*
 * The first and the last bytes of a file: enough to look at the headers a
 * format keeps at its ends without reading the file whole.
 */
#ifndef OSTEVIN_FILE_ENDS_H
#define OSTEVIN_FILE_ENDS_H

#include <cstdint>
#include <string>

namespace ostevin {

struct FileEnds {
    std::string head; /* up to head_max bytes from the start */
    std::string tail; /* up to tail_max bytes that end the file */
};

/* Reads both ends of the regular file at path; in a short file they
 * overlap.  False, with nothing read, when it cannot be opened or read or
 * is no regular file: a named pipe or a device is never waited for. */
bool read_file_ends(const char *path, uint32_t head_max, uint32_t tail_max, FileEnds &ends);

}  // namespace ostevin

#endif

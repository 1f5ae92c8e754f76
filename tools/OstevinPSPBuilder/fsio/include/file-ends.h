/*
 * The first and the last bytes of a file: enough to look at the headers a
 * format keeps at its ends without reading the file whole; and the read at
 * an offset of an open file that they are made of, for a reader that takes
 * a file's parts where its own header says they are.
 */
#ifndef OSTEVIN_FILE_ENDS_H
#define OSTEVIN_FILE_ENDS_H

#include <cstddef>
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

/* Reads length bytes at offset of the open file fd into out, fewer only
 * where the file ends first (an interrupted read goes on); *done is the
 * count read.  False, with errno kept from the read that failed and *done
 * the bytes read before it, when a read fails. */
bool read_at(int fd, uint64_t offset, void *out, size_t length, size_t *done);

}  // namespace ostevin

#endif

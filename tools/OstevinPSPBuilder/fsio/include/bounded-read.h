/*
 * Whole-file reads of outside input, bounded before any memory is taken.
 * The file is opened without waiting (a pipe without a writer, a device,
 * a terminal), looked at through its descriptor, refused unless it is a
 * regular file of at most the caller's limit, and then read to exactly the
 * size it had when it was opened: a file that grows or shrinks meanwhile is
 * a failure, never a silent short or long read.  Keeps no state: any
 * thread may read at once.
 */
#ifndef OSTEVIN_BOUNDED_READ_H
#define OSTEVIN_BOUNDED_READ_H

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ostevin {

/* Whether a symbolic link in the path's last place is followed. */
enum class LinkRule { follow, refuse };

/* Each returns success or a failure of reading path (result.h) with the
 * text for the user ("Failed to open file “PATH”: No such file or
 * directory", as the toolkit's whole-file read words its own failures) and
 * its cause: system (errnum the system's error; ENOMEM when the memory for
 * the file was refused), not_regular, too_large (errnum EFBIG) or changed,
 * the last two with the file's size when it was opened (file_size). */

/* Reads the file at path whole into a new buffer (free()), a zero byte
 * after its data.  limit is the most bytes the caller takes (at most
 * UINT32_MAX: lengths are 32-bit).  Nothing is handed out on a failure. */
Result read_bounded_file(const char *path, uint64_t limit, char **data_ret, uint32_t *length_ret,
                         LinkRule links = LinkRule::follow);

/* The same into bytes (emptied first; no zero byte added), for a caller
 * that keeps the data as a string: its length is the file's. */
Result read_bounded_file(const char *path, uint64_t limit, std::string &bytes,
                         LinkRule links = LinkRule::follow);

/* The same read handed to piece (a buffer of at most kReadPiece bytes at a
 * time, at the file's offset at) instead of kept: the way to copy a file of
 * any size in little memory.  A failure piece returns (a write of the copy,
 * say) stops the read and is returned as it is.  Success when the whole
 * file was read and handed on. */
constexpr size_t kReadPiece = size_t{1} << 20;
using ReadPiece = std::function<Result(const char *data, size_t length, uint64_t at)>;
Result read_bounded_pieces(const char *path, uint64_t limit, const ReadPiece &piece,
                           LinkRule links = LinkRule::follow);

/* Whether path can be read by read_bounded_file with that limit, told
 * without reading it whole: opens it, looks at its attributes and reads its
 * first byte (or finds the end of an empty file).  Fails as the read
 * would. */
Result check_bounded_file(const char *path, uint64_t limit, LinkRule links = LinkRule::follow);

}  // namespace ostevin

#endif

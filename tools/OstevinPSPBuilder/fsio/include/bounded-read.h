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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ostevin {

/* Whether a symbolic link in the path's last place is followed. */
enum class LinkRule { follow, refuse };

/* Why a read failed, with the text for the user ("Failed to open file
 * “PATH”: No such file or directory", as the toolkit's whole-file read
 * words its own failures). */
struct ReadFailure {
    enum Kind {
        system,      /* open, attributes or read failed: errnum */
        not_regular, /* a folder, pipe, device or socket */
        too_large,   /* size is more than the limit: nothing was read */
        changed,     /* its size changed while it was read */
    };
    Kind kind = system;
    int errnum = 0;
    uint64_t size = 0; /* too_large, changed: its size when it was opened */
    std::string message;
};

/* Reads the file at path whole into a new buffer (free()), a zero byte
 * after its data.  limit is the most bytes the caller takes (at most
 * UINT32_MAX: lengths are 32-bit).  False with *failure filled and
 * nothing handed out otherwise; failure may be null. */
bool read_bounded_file(const char *path, uint64_t limit, char **data_ret, uint32_t *length_ret,
                       ReadFailure *failure, LinkRule links = LinkRule::follow);

/* The same into bytes (emptied first; no zero byte added), for a caller
 * that keeps the data as a string: its length is the file's. */
bool read_bounded_file(const char *path, uint64_t limit, std::string &bytes, ReadFailure *failure,
                       LinkRule links = LinkRule::follow);

/* The same read handed to piece (a buffer of at most kReadPiece bytes at a
 * time, at the file's offset at) instead of kept: the way to copy a file of
 * any size in little memory.  piece returns 0 or an errno value, which
 * stops the read and comes back in *piece_error (failure is then not
 * filled).  True when the whole file was read and handed on. */
constexpr size_t kReadPiece = size_t{1} << 20;
bool read_bounded_pieces(
    const char *path, uint64_t limit,
    const std::function<int(const char *data, size_t length, uint64_t at)> &piece,
    ReadFailure *failure, int *piece_error, LinkRule links = LinkRule::follow);

/* Whether path can be read by read_bounded_file with that limit, told
 * without reading it whole: opens it, looks at its attributes and reads its
 * first byte (or finds the end of an empty file). */
bool check_bounded_file(const char *path, uint64_t limit, ReadFailure *failure,
                        LinkRule links = LinkRule::follow);

}  // namespace ostevin

#endif

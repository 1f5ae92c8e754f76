#include "bounded-read.h"
#include "quoting.h"

#include "unique-fd.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace ostevin {

namespace {

/* The toolkit's own words for its whole-file read's failures, in its own
 * translation, so that a question reads as it did before the read was
 * bounded. */
const char *glib_text(const char *text) {
    return g_dgettext("glib20", text);
}

/* The text made of format (one %s for the path, then more) and the rest;
 * the path as every message shows a name (quoting.h). */
template <typename... Args>
std::string path_text(const char *format, const char *path, Args... rest) {
    gchar *text = g_strdup_printf(format, quote_name(path).c_str(), rest...);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool fail(ReadFailure *failure, ReadFailure::Kind kind, int errnum, uint64_t size,
          std::string message) {
    if (failure) *failure = ReadFailure{kind, errnum, size, std::move(message)};
    return false;
}

bool fail_errno(ReadFailure *failure, const char *format, const char *path, int errnum) {
    return fail(failure, ReadFailure::system, errnum, 0,
                path_text(glib_text(format), path, g_strerror(errnum)));
}

/* Opens path and checks what it is; the descriptor in fd and the size in
 * *size when it may be read. */
bool open_bounded(const char *path, uint64_t limit, LinkRule links, UniqueFd &fd, uint64_t *size,
                  ReadFailure *failure) {
    /* Not blocking, so that a pipe without a writer (or a device that
     * waits) is refused rather than waited for; regular files ignore it. */
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == LinkRule::refuse ? O_NOFOLLOW : 0);
    do {
        fd.reset(open(path, flags));
    } while (fd.get() < 0 && errno == EINTR);
    if (fd.get() < 0) return fail_errno(failure, "Failed to open file “%s”: %s", path, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return fail_errno(failure, "Failed to get attributes of file “%s”: fstat() failed: %s",
                          path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(failure, ReadFailure::not_regular, 0, 0,
                    path_text(S_ISDIR(st.st_mode) ? "“%s” is a folder, not a file"
                                                  : "“%s” is not a regular file",
                              path));
    }
    *size = static_cast<uint64_t>(st.st_size);
    const uint64_t most = limit < UINT32_MAX ? limit : UINT32_MAX;
    if (*size > most) {
        return fail(failure, ReadFailure::too_large, EFBIG, *size,
                    path_text("File “%s” is too large: %llu bytes, more than the %llu allowed",
                              path, static_cast<unsigned long long>(*size),
                              static_cast<unsigned long long>(most)));
    }
    return true;
}

bool fail_changed(ReadFailure *failure, const char *path, uint64_t size) {
    return fail(failure, ReadFailure::changed, 0, size,
                path_text("File “%s” changed size while it was read (it had %llu bytes)", path,
                          static_cast<unsigned long long>(size)));
}

/* Reads up to length bytes at the descriptor's position; the count read
 * (short only at the end of the file), or -1 with errno. */
ssize_t read_fully(int fd, char *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

/* Reads the size bytes an open file had into buffer, and one past them to
 * tell a file that grew since. */
bool read_exactly(int fd, const char *path, uint64_t size, char *buffer, ReadFailure *failure) {
    const ssize_t got = read_fully(fd, buffer, static_cast<size_t>(size));
    char extra;
    const ssize_t more = got == static_cast<ssize_t>(size) ? read_fully(fd, &extra, 1) : 0;
    if (got < 0 || more < 0)
        return fail_errno(failure, "Failed to read from file “%s”: %s", path, errno);
    if (static_cast<uint64_t>(got) != size || more != 0) return fail_changed(failure, path, size);
    return true;
}

bool fail_allocation(ReadFailure *failure, const char *path, uint64_t size) {
    const unsigned long bytes = static_cast<unsigned long>(size) + 1;
    gchar *name = g_filename_display_name(path);
    gchar *text =
        g_strdup_printf(g_dngettext("glib20", "Could not allocate %lu byte to read file “%s”",
                                    "Could not allocate %lu bytes to read file “%s”", bytes),
                        bytes, name);
    std::string message = text ? text : "";
    g_free(text);
    g_free(name);
    return fail(failure, ReadFailure::system, ENOMEM, size, std::move(message));
}

}  // namespace

bool check_bounded_file(const char *path, uint64_t limit, ReadFailure *failure, LinkRule links) {
    UniqueFd fd;
    uint64_t size = 0;
    if (!open_bounded(path, limit, links, fd, &size, failure)) return false;
    /* Its first byte, or the end of an empty file: a file that opens but
     * cannot be read (a device's error) fails here. */
    char first;
    ssize_t n;
    do {
        n = pread(fd.get(), &first, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno(failure, "Failed to read from file “%s”: %s", path, errno);
    if ((n > 0) != (size > 0)) return fail_changed(failure, path, size);
    return true;
}

bool read_bounded_file(const char *path, uint64_t limit, char **data_ret, uint32_t *length_ret,
                       ReadFailure *failure, LinkRule links) {
    UniqueFd fd;
    uint64_t size = 0;
    if (!open_bounded(path, limit, links, fd, &size, failure)) return false;

    /* The size is within 32 bits here; one byte more for the zero. */
    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!data) return fail_allocation(failure, path, size);
    if (!read_exactly(fd.get(), path, size, data, failure)) {
        std::free(data);
        return false;
    }
    data[size] = '\0';
    *data_ret = data;
    *length_ret = static_cast<uint32_t>(size);
    return true;
}

bool read_bounded_pieces(
    const char *path, uint64_t limit,
    const std::function<int(const char *data, size_t length, uint64_t at)> &piece,
    ReadFailure *failure, int *piece_error, LinkRule links) {
    *piece_error = 0;
    UniqueFd fd;
    uint64_t size = 0;
    if (!open_bounded(path, limit, links, fd, &size, failure)) return false;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadPiece]);
    if (!buffer) return fail_allocation(failure, path, kReadPiece);
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kReadPiece));
        const ssize_t got = read_fully(fd.get(), buffer.get(), want);
        if (got < 0) return fail_errno(failure, "Failed to read from file “%s”: %s", path, errno);
        if (static_cast<size_t>(got) != want) return fail_changed(failure, path, size);
        if ((*piece_error = piece(buffer.get(), want, at)) != 0) return false;
        at += want;
    }
    /* One byte past the size tells a file that grew since it was opened. */
    char extra;
    const ssize_t more = read_fully(fd.get(), &extra, 1);
    if (more < 0) return fail_errno(failure, "Failed to read from file “%s”: %s", path, errno);
    if (more != 0) return fail_changed(failure, path, size);
    return true;
}

bool read_bounded_file(const char *path, uint64_t limit, std::string &bytes, ReadFailure *failure,
                       LinkRule links) {
    bytes.clear();
    UniqueFd fd;
    uint64_t size = 0;
    if (!open_bounded(path, limit, links, fd, &size, failure)) return false;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        return fail_allocation(failure, path, size);
    }
    if (!read_exactly(fd.get(), path, size, bytes.data(), failure)) {
        bytes.clear();
        bytes.shrink_to_fit();
        return false;
    }
    return true;
}

}  // namespace ostevin

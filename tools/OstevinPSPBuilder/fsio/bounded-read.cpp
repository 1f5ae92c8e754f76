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

using Cause = Result::Cause;

Result fail(const char *path, Cause cause, int errnum, uint64_t size, std::string message) {
    return Result::failure(false, path, std::move(message), errnum).because(cause, size);
}

Result fail_errno(const char *format, const char *path, int errnum) {
    return fail(path, Cause::system, errnum, 0,
                path_text(glib_text(format), path, system_error_text(errnum).c_str()));
}

/* Opens path and checks what it is; the descriptor in fd and the size in
 * *size when it may be read. */
Result open_bounded(const char *path, uint64_t limit, LinkRule links, UniqueFd &fd,
                    uint64_t *size) {
    /* Not blocking, so that a pipe without a writer (or a device that
     * waits) is refused rather than waited for; regular files ignore it. */
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == LinkRule::refuse ? O_NOFOLLOW : 0);
    do {
        fd.reset(open(path, flags));
    } while (fd.get() < 0 && errno == EINTR);
    if (fd.get() < 0) return fail_errno("Failed to open file “%s”: %s", path, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return fail_errno("Failed to get attributes of file “%s”: fstat() failed: %s", path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(path, Cause::not_regular, 0, 0,
                    path_text(S_ISDIR(st.st_mode) ? "“%s” is a folder, not a file"
                                                  : "“%s” is not a regular file",
                              path));
    }
    *size = static_cast<uint64_t>(st.st_size);
    const uint64_t most = limit < UINT32_MAX ? limit : UINT32_MAX;
    if (*size > most) {
        return fail(path, Cause::too_large, EFBIG, *size,
                    path_text("File “%s” is too large: %llu bytes, more than the %llu allowed",
                              path, static_cast<unsigned long long>(*size),
                              static_cast<unsigned long long>(most)));
    }
    return Result();
}

Result fail_changed(const char *path, uint64_t size) {
    return fail(path, Cause::changed, 0, size,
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
Result read_exactly(int fd, const char *path, uint64_t size, char *buffer) {
    const ssize_t got = read_fully(fd, buffer, static_cast<size_t>(size));
    char extra;
    const ssize_t more = got == static_cast<ssize_t>(size) ? read_fully(fd, &extra, 1) : 0;
    if (got < 0 || more < 0) return fail_errno("Failed to read from file “%s”: %s", path, errno);
    if (static_cast<uint64_t>(got) != size || more != 0) return fail_changed(path, size);
    return Result();
}

Result fail_allocation(const char *path, uint64_t size) {
    const unsigned long bytes = static_cast<unsigned long>(size) + 1;
    gchar *name = g_filename_display_name(path);
    gchar *text =
        g_strdup_printf(g_dngettext("glib20", "Could not allocate %lu byte to read file “%s”",
                                    "Could not allocate %lu bytes to read file “%s”", bytes),
                        bytes, name);
    std::string message = text ? text : "";
    g_free(text);
    g_free(name);
    return fail(path, Cause::system, ENOMEM, size, std::move(message));
}

}  // namespace

Result check_bounded_file(const char *path, uint64_t limit, LinkRule links) {
    UniqueFd fd;
    uint64_t size = 0;
    RETURN_IF_FAILED(open_bounded(path, limit, links, fd, &size));
    /* Its first byte, or the end of an empty file: a file that opens but
     * cannot be read (a device's error) fails here. */
    char first;
    ssize_t n;
    do {
        n = pread(fd.get(), &first, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno("Failed to read from file “%s”: %s", path, errno);
    if ((n > 0) != (size > 0)) return fail_changed(path, size);
    return Result();
}

Result read_bounded_file(const char *path, uint64_t limit, char **data_ret, uint32_t *length_ret,
                         LinkRule links) {
    UniqueFd fd;
    uint64_t size = 0;
    RETURN_IF_FAILED(open_bounded(path, limit, links, fd, &size));

    /* The size is within 32 bits here; one byte more for the zero. */
    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!data) return fail_allocation(path, size);
    if (Result read = read_exactly(fd.get(), path, size, data); !read.ok()) {
        std::free(data);
        return read;
    }
    data[size] = '\0';
    *data_ret = data;
    *length_ret = static_cast<uint32_t>(size);
    return Result();
}

Result read_bounded_pieces(const char *path, uint64_t limit, const ReadPiece &piece,
                           LinkRule links) {
    UniqueFd fd;
    uint64_t size = 0;
    RETURN_IF_FAILED(open_bounded(path, limit, links, fd, &size));
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadPiece]);
    if (!buffer) return fail_allocation(path, kReadPiece);
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kReadPiece));
        const ssize_t got = read_fully(fd.get(), buffer.get(), want);
        if (got < 0) return fail_errno("Failed to read from file “%s”: %s", path, errno);
        if (static_cast<size_t>(got) != want) return fail_changed(path, size);
        RETURN_IF_FAILED(piece(buffer.get(), want, at));
        at += want;
    }
    /* One byte past the size tells a file that grew since it was opened. */
    char extra;
    const ssize_t more = read_fully(fd.get(), &extra, 1);
    if (more < 0) return fail_errno("Failed to read from file “%s”: %s", path, errno);
    if (more != 0) return fail_changed(path, size);
    return Result();
}

Result read_bounded_file(const char *path, uint64_t limit, std::string &bytes, LinkRule links) {
    bytes.clear();
    UniqueFd fd;
    uint64_t size = 0;
    RETURN_IF_FAILED(open_bounded(path, limit, links, fd, &size));
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        return fail_allocation(path, size);
    }
    if (Result read = read_exactly(fd.get(), path, size, bytes.data()); !read.ok()) {
        bytes.clear();
        bytes.shrink_to_fit();
        return read;
    }
    return Result();
}

}  // namespace ostevin

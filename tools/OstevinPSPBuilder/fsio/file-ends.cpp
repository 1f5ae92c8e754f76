#include "file-ends.h"

#include "unique-fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostevin {

bool read_at(int fd, uint64_t offset, void *out, size_t length, size_t *done) {
    char *p = static_cast<char *>(out);
    *done = 0;
    while (*done < length) {
        const ssize_t n = pread(fd, p + *done, length - *done, static_cast<off_t>(offset + *done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

/* Reads length bytes at offset into bytes, or fewer where the file ends
 * first. */
bool read_into(int fd, uint64_t offset, uint64_t length, std::string &bytes) {
    bytes.resize(static_cast<size_t>(length));
    size_t done = 0;
    const bool read = read_at(fd, offset, bytes.data(), bytes.size(), &done);
    bytes.resize(done);
    return read;
}

}  // namespace

bool read_file_ends(const char *path, uint32_t head_max, uint32_t tail_max, FileEnds &ends) {
    ends = FileEnds();
    /* Not blocking: opening a named pipe for reading waits for a writer. */
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t tail = std::min<uint64_t>(tail_max, size);
    if (!read_into(fd.get(), 0, std::min<uint64_t>(head_max, size), ends.head) ||
        !read_into(fd.get(), size - tail, tail, ends.tail)) {
        ends = FileEnds();
        return false;
    }
    return true;
}

}  // namespace ostevin

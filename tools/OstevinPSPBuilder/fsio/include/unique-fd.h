/*
 * A file descriptor that is closed when its owner goes out of scope, and
 * writing all of a buffer to one.
 */
#ifndef OSTEVIN_UNIQUE_FD_H
#define OSTEVIN_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ostevin {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    /* Closes the descriptor held, if any, and holds fd (-1: none). */
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    /* Gives up the descriptor without closing it. */
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

/* Writes all of length bytes to fd, at its position or, with at given, at
 * offset at (its position unchanged); 0, or the errno value (ENOSPC when
 * the descriptor takes no more).  An interrupted write is repeated. */
inline int write_all(int fd, const void *data, size_t length, off_t at = -1) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = at < 0 ? write(fd, p + done, length - done)
                                 : pwrite(fd, p + done, length - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace ostevin

#endif

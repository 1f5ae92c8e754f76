/*
 * A file descriptor that is closed when its owner goes out of scope.
 */
#ifndef OSTEVIN_UNIQUE_FD_H
#define OSTEVIN_UNIQUE_FD_H

#include <unistd.h>

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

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

#endif

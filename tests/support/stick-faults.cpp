/*
 * Loaded into ostevin-psp copy-to-stick with LD_PRELOAD by the stick tests:
 *   OSTEVIN_STICK_STATVFS=MOUNT:CLUSTER:BLOCKS:FREE
 *       statvfs of a path on MOUNT reports BLOCKS clusters of CLUSTER bytes,
 *       FREE of them free, as a FAT driver that keeps count does (the FUSE
 *       driver of the tests reports no size at all); the tests take the
 *       numbers from the image itself, through mtools
 *   OSTEVIN_STICK_FLIP_IMAGE=IMAGE with OSTEVIN_STICK_FLIP_NAME=SUFFIX
 *       when the pages of a file whose path ends in SUFFIX are dropped
 *       (posix_fadvise DONTNEED: the read-back is next), one byte of its
 *       first sector is flipped in IMAGE itself (in every sector that holds
 *       the same bytes), below the file system, as a failing stick would
 *       return it
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

/* Fills *buf when path is on the mount OSTEVIN_STICK_STATVFS names. */
bool fake_size(const char *path, struct statvfs *buf) {
    const char *setting = std::getenv("OSTEVIN_STICK_STATVFS");
    if (!setting || !path) return false;
    char mount[4096];
    unsigned long cluster = 0, blocks = 0, free_blocks = 0;
    if (std::sscanf(setting, "%4095[^:]:%lu:%lu:%lu", mount, &cluster, &blocks, &free_blocks) != 4)
        return false;
    const size_t n = std::strlen(mount);
    if (std::strncmp(path, mount, n) != 0 || (path[n] != '\0' && path[n] != '/')) return false;
    buf->f_bsize = cluster;
    buf->f_frsize = cluster;
    buf->f_blocks = blocks;
    buf->f_bfree = free_blocks;
    buf->f_bavail = free_blocks;
    return true;
}

std::string fd_path(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* Flips a byte of the image sector that holds the start of fd's file. */
void flip_in_image(int fd) {
    static bool done = false;
    const char *image = std::getenv("OSTEVIN_STICK_FLIP_IMAGE");
    const char *name = std::getenv("OSTEVIN_STICK_FLIP_NAME");
    if (done || !image || !name || !ends_with(fd_path(fd), name)) return;
    char first[512];
    if (pread(fd, first, sizeof(first), 0) != static_cast<ssize_t>(sizeof(first))) return;
    const int img = open(image, O_RDWR | O_CLOEXEC);
    if (img < 0) return;
    std::vector<char> sector(512);
    for (off_t at = 0; pread(img, sector.data(), 512, at) == 512; at += 512) {
        if (std::memcmp(sector.data(), first, 512) != 0) continue;
        /* Every sector that matches: one may be left over from a file
         * removed earlier. */
        char byte = static_cast<char>(sector[300] ^ 0x20);
        if (pwrite(img, &byte, 1, at + 300) == 1) done = true;
    }
    fsync(img);
    close(img);
}

}  // namespace

extern "C" int statvfs(const char *path, struct statvfs *buf) {
    static const auto real = next<int (*)(const char *, struct statvfs *)>("statvfs");
    const int result = real(path, buf);
    if (result == 0) fake_size(path, buf);
    return result;
}

extern "C" int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
    static const auto real = next<int (*)(int, off_t, off_t, int)>("posix_fadvise");
    if (advice == POSIX_FADV_DONTNEED) flip_in_image(fd);
    return real(fd, offset, length, advice);
}

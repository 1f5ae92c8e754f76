/*
 * Loaded into a program under test with LD_PRELOAD, to see and break what
 * it asks of the file system:
 *   OSTEVIN_IO_LOG=FILE       appends "rename FOLDER/NAME" for every renameat
 *                             and "fsync FOLDER" for every flush of a folder
 *   OSTEVIN_IO_FAIL_CLOSE=1   a close of a temporary file (".ostevin-tmp-")
 *                             closes it but fails with EINTR
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void log_line(const std::string &line) {
    const char *log = std::getenv("OSTEVIN_IO_LOG");
    if (!log) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    syscall(SYS_close, fd);
}

}  // namespace

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    if (std::getenv("OSTEVIN_IO_FAIL_CLOSE") &&
        fd_path(fd).find("/.ostevin-tmp-") != std::string::npos) {
        real(fd);
        errno = EINTR;
        return -1;
    }
    return real(fd);
}

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) log_line("fsync " + fd_path(fd));
    return real(fd);
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    const int result = real(olddirfd, oldpath, newdirfd, newpath);
    if (result == 0) log_line("rename " + fd_path(newdirfd) + "/" + newpath);
    return result;
}

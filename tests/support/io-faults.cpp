/*
 * Loaded into a program under test with LD_PRELOAD, to see and break what
 * it asks of the file system:
 *   OSTEVIN_IO_LOG=FILE       appends "rename FOLDER/NAME" for every renameat
 *                             and "fsync FOLDER" for every flush of a folder,
 *                             "fchmod FILE" and "fchown FILE" for each asked
 *   OSTEVIN_IO_LOG_WALK=1     with OSTEVIN_IO_LOG: also "opendir FOLDER" for
 *                             every folder opened to be read
 *   OSTEVIN_IO_FAIL_CLOSE=1   a close of a temporary file (".ostevin-tmp-")
 *                             closes it but fails with EINTR
 *   OSTEVIN_IO_FAIL_CHMOD=1   every fchmod and fchown fails with EPERM, as
 *                             on a file system that keeps no modes or owners
 *   OSTEVIN_IO_FAIL_PARENT=1  every openat of ".." fails with EACCES, as
 *                             where a folder above may not be looked at
 *   OSTEVIN_IO_SWAP=PATH      with OSTEVIN_IO_SWAP_TO=TARGET: at the first
 *                             flush of a folder, PATH is moved aside (to
 *                             PATH.moved) and a link to TARGET put there
 *   OSTEVIN_IO_KILL_IN=FOLDER with OSTEVIN_IO_KILL_AFTER=N: the program is
 *                             killed (SIGKILL) right after the Nth rename or
 *                             removal of a name in FOLDER has been done
 *   OSTEVIN_IO_SLOW_IN=FOLDER  every rename to a name anywhere under FOLDER
 *                             takes 300 ms more, as on a slow disk
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

/* The path of name, relative to the folder dirfd (or the working folder). */
std::string at_path(int dirfd, const char *name) {
    if (name[0] == '/' || dirfd == AT_FDCWD) return name;
    return fd_path(dirfd) + "/" + name;
}

/* Called after each rename or removal that was done, with the name it made
 * or removed. */
void changed(const std::string &path) {
    static int count = 0;
    const char *folder = std::getenv("OSTEVIN_IO_KILL_IN");
    const char *after = std::getenv("OSTEVIN_IO_KILL_AFTER");
    if (!folder || !after) return;
    const std::string prefix = std::string(folder) + "/";
    if (path.compare(0, prefix.size(), prefix) != 0 ||
        path.find('/', prefix.size()) != std::string::npos)
        return;
    if (++count == std::atoi(after)) raise(SIGKILL);
}

/* A rename to a name under OSTEVIN_IO_SLOW_IN waits first. */
void slow(const std::string &path) {
    const char *folder = std::getenv("OSTEVIN_IO_SLOW_IN");
    if (!folder) return;
    const std::string prefix = std::string(folder) + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return;
    const struct timespec wait = {0, 300 * 1000 * 1000};
    nanosleep(&wait, nullptr);
}

}  // namespace

extern "C" int rename(const char *oldpath, const char *newpath) {
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    slow(newpath);
    const int result = real(oldpath, newpath);
    if (result == 0) changed(newpath);
    return result;
}

extern "C" int unlink(const char *path) {
    static const auto real = next<int (*)(const char *)>("unlink");
    const int result = real(path);
    if (result == 0) changed(path);
    return result;
}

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

extern "C" int fchmod(int fd, mode_t mode) {
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    log_line("fchmod " + fd_path(fd));
    if (std::getenv("OSTEVIN_IO_FAIL_CHMOD")) {
        errno = EPERM;
        return -1;
    }
    return real(fd, mode);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
    static const auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
    log_line("fchown " + fd_path(fd));
    if (std::getenv("OSTEVIN_IO_FAIL_CHMOD")) {
        errno = EPERM;
        return -1;
    }
    return real(fd, owner, group);
}

namespace {

template <int (*&Real)(int, const char *, int, ...)>
int open_at(int dirfd, const char *path, int flags, mode_t mode) {
    if (std::getenv("OSTEVIN_IO_FAIL_PARENT") && std::strcmp(path, "..") == 0) {
        errno = EACCES;
        return -1;
    }
    return Real(dirfd, path, flags, mode);
}

using OpenAt = int (*)(int, const char *, int, ...);
OpenAt real_openat = next<OpenAt>("openat");
OpenAt real_openat64 = next<OpenAt>("openat64");

mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_at<real_openat>(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_at<real_openat64>(dirfd, path, flags, mode);
}

extern "C" DIR *opendir(const char *name) {
    static const auto real = next<DIR *(*)(const char *)>("opendir");
    if (std::getenv("OSTEVIN_IO_LOG_WALK")) log_line(std::string("opendir ") + name);
    return real(name);
}

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        log_line("fsync " + fd_path(fd));
        static bool swapped = false;
        const char *swap = std::getenv("OSTEVIN_IO_SWAP");
        const char *to = std::getenv("OSTEVIN_IO_SWAP_TO");
        if (swap && to && !swapped) {
            swapped = true;
            (void)!::rename(swap, (std::string(swap) + ".moved").c_str());
            (void)!symlink(to, swap);
        }
    }
    return real(fd);
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    const int result = real(olddirfd, oldpath, newdirfd, newpath);
    if (result == 0) {
        log_line("rename " + at_path(newdirfd, newpath));
        changed(at_path(newdirfd, newpath));
    }
    return result;
}

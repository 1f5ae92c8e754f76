/*
 * Loaded into a program under test with LD_PRELOAD, to see and break what
 * it asks of the file system:
 *   OSTEVIN_IO_LOG=FILE       appends "rename FOLDER/NAME" for every renameat
 *                             and "fsync FOLDER" for every flush of a folder,
 *                             "fchmod FILE" and "fchown FILE" for each asked
 *   OSTEVIN_IO_LOG_WALK=1     with OSTEVIN_IO_LOG: also "opendir FOLDER" for
 *                             every folder opened to be read
 *   OSTEVIN_IO_LOG_LOOKS=1    with OSTEVIN_IO_LOG: also "look PATH" for every
 *                             look at a name that follows no link (fstatat
 *                             with AT_SYMLINK_NOFOLLOW), PATH as given
 *   OSTEVIN_IO_FAIL_CLOSE=1   a close of a temporary file (".ostevin-tmp-")
 *                             closes it but fails with EINTR (=EIO: with
 *                             EIO, as a network file system may)
 *   OSTEVIN_IO_STOP_AT_FSYNC=1  the first flush of a temporary file sends
 *                             the process SIGINT, as a Ctrl-C there would,
 *                             and waits (up to 10 s) for the stop to end it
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
 *   OSTEVIN_IO_SLOW_SYNCFS_IN=FOLDER
 *                             every syncfs through FOLDER or a name under it
 *                             takes 300 ms more, as on a slow disk
 *   OSTEVIN_IO_TRACE=FILE     appends one line for every call that changes
 *                             or flushes a file or a folder, in the order
 *                             they were done (while tracing, such calls are
 *                             made one at a time), fields split by tabs:
 *                               create PATH      a file made by an open
 *                               truncate PATH    an open that emptied a file
 *                               open PATH        another open for writing
 *                               write PATH       data written to a file
 *                               fsync PATH       a file or folder flushed
 *                               fdatasync PATH   a file's data flushed
 *                               syncfs PATH      the file system of PATH
 *                               rename FROM TO   a name moved
 *                               unlink PATH      a name removed
 *                               mkdir PATH       a folder made
 *                             paths absolute; a flush that failed is logged
 *                             with "-failed" after its name
 *   OSTEVIN_IO_FAIL_SYNCFS=N  the Nth syncfs (counting from 1; 0 means every
 *                             one) fails with EIO and flushes nothing
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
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

/* Appends a line to a file, with system calls alone: the calls this
 * library stands in for are not used for its own files. */
void append_line(const char *file, const std::string &line) {
    const int saved = errno;
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)!syscall(SYS_write, fd, text.data(), text.size());
        syscall(SYS_close, fd);
    }
    errno = saved;
}

void log_line(const std::string &line) {
    if (const char *log = std::getenv("OSTEVIN_IO_LOG")) append_line(log, line);
}

/* ---- the trace (OSTEVIN_IO_TRACE) */

const char *trace_file() {
    static const char *file = std::getenv("OSTEVIN_IO_TRACE");
    return file;
}

/* While tracing, each traced call and its line are made under one lock, so
 * that the trace is the order in which the calls were done. */
class Traced {
  public:
    Traced() {
        if (trace_file()) lock_ = std::unique_lock<std::recursive_mutex>(mutex());
    }

  private:
    static std::recursive_mutex &mutex() {
        static std::recursive_mutex m;
        return m;
    }
    std::unique_lock<std::recursive_mutex> lock_;
};

void trace(const std::string &op, const std::string &path, const std::string &to = {}) {
    if (!trace_file()) return;
    append_line(trace_file(), op + "\t" + path + (to.empty() ? "" : "\t" + to));
}

bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* The absolute path of name relative to the folder dirfd (or the working
 * folder), its folder part resolved as the system resolves it. */
std::string resolved(int dirfd, const char *name) {
    std::string path = name;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        const std::string base = dirfd != AT_FDCWD          ? fd_path(dirfd)
                                 : getcwd(cwd, sizeof(cwd)) ? std::string(cwd)
                                                            : std::string();
        path = base + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real)) return path;
    const std::string leaf = path.substr(slash + 1);
    return std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + leaf;
}

/* The path of name, relative to the folder dirfd (or the working folder),
 * as the program gave it. */
std::string at_path_of(int dirfd, const char *name) {
    if (name[0] == '/' || dirfd == AT_FDCWD) return name;
    return fd_path(dirfd) + "/" + name;
}

/* ---- planted faults */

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

/* A call on path waits first when path lies under the folder that the
 * setting variable names (or, with itself, is that folder). */
void slow(const std::string &path, const char *variable = "OSTEVIN_IO_SLOW_IN",
          bool itself = false) {
    const char *folder = std::getenv(variable);
    if (!folder) return;
    const std::string prefix = std::string(folder) + "/";
    if (path.compare(0, prefix.size(), prefix) != 0 && !(itself && path == folder)) return;
    const struct timespec wait = {0, 300 * 1000 * 1000};
    nanosleep(&wait, nullptr);
}

/* The opens: what a write-open made of the file is traced. */
template <typename Call>
int traced_open(int dirfd, const char *path, int flags, const Call &call) {
    if (!trace_file() || !(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) return call();
    Traced t;
    struct stat st;
    const bool existed = fstatat(dirfd, path, &st, 0) == 0;
    const int fd = call();
    if (fd >= 0 && is_regular(fd)) {
        const int saved = errno;
        trace(!existed ? "create" : (flags & O_TRUNC) ? "truncate" : "open", fd_path(fd));
        errno = saved;
    }
    return fd;
}

using OpenAt = int (*)(int, const char *, int, ...);
using Open = int (*)(const char *, int, ...);
OpenAt real_openat = next<OpenAt>("openat");
OpenAt real_openat64 = next<OpenAt>("openat64");
Open real_open = next<Open>("open");
Open real_open64 = next<Open>("open64");

mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_at(OpenAt real, int dirfd, const char *path, int flags, mode_t mode) {
    if (std::getenv("OSTEVIN_IO_FAIL_PARENT") && std::strcmp(path, "..") == 0) {
        errno = EACCES;
        return -1;
    }
    return traced_open(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

/* A write of n bytes to fd that was done. */
template <typename Call>
ssize_t traced_write(int fd, const Call &call) {
    if (!trace_file() || !is_regular(fd)) return call();
    Traced t;
    const ssize_t n = call();
    if (n > 0) trace("write", fd_path(fd));
    return n;
}

/* A flush of fd by fsync or fdatasync. */
int traced_flush(const char *op, int fd, int (*real)(int)) {
    Traced t;
    const int result = real(fd);
    const int saved = errno;
    trace(result == 0 ? op : std::string(op) + "-failed", fd_path(fd));
    errno = saved;
    return result;
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return traced_open(AT_FDCWD, path, flags, [&] { return real_open(path, flags, mode); });
}

extern "C" int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return traced_open(AT_FDCWD, path, flags, [&] { return real_open64(path, flags, mode); });
}

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_at(real_openat, dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return open_at(real_openat64, dirfd, path, flags, mode);
}

extern "C" ssize_t write(int fd, const void *data, size_t length) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return traced_write(fd, [&] { return real(fd, data, length); });
}

extern "C" ssize_t pwrite(int fd, const void *data, size_t length, off_t pos) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return traced_write(fd, [&] { return real(fd, data, length, pos); });
}

extern "C" ssize_t pwrite64(int fd, const void *data, size_t length, off_t pos) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    return traced_write(fd, [&] { return real(fd, data, length, pos); });
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    return traced_write(fd, [&] { return real(fd, iov, count); });
}

extern "C" int rename(const char *oldpath, const char *newpath) {
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    slow(newpath);
    Traced t;
    const std::string from = resolved(AT_FDCWD, oldpath), to = resolved(AT_FDCWD, newpath);
    const int result = real(oldpath, newpath);
    if (result == 0) {
        trace("rename", from, to);
        changed(newpath);
    }
    return result;
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    Traced t;
    const std::string from = resolved(olddirfd, oldpath), to = resolved(newdirfd, newpath);
    slow(at_path_of(newdirfd, newpath));
    const int result = real(olddirfd, oldpath, newdirfd, newpath);
    if (result == 0) {
        const int saved = errno;
        trace("rename", from, to);
        log_line("rename " + at_path_of(newdirfd, newpath));
        changed(at_path_of(newdirfd, newpath));
        errno = saved;
    }
    return result;
}

extern "C" int unlink(const char *path) {
    static const auto real = next<int (*)(const char *)>("unlink");
    Traced t;
    const std::string name = resolved(AT_FDCWD, path);
    const int result = real(path);
    if (result == 0) {
        trace("unlink", name);
        changed(path);
    }
    return result;
}

extern "C" int unlinkat(int dirfd, const char *path, int flags) {
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    Traced t;
    const std::string name = resolved(dirfd, path);
    const int result = real(dirfd, path, flags);
    if (result == 0) trace((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", name);
    return result;
}

extern "C" int mkdir(const char *path, mode_t mode) {
    static const auto real = next<int (*)(const char *, mode_t)>("mkdir");
    Traced t;
    const int result = real(path, mode);
    if (result == 0) trace("mkdir", resolved(AT_FDCWD, path));
    return result;
}

extern "C" int mkdirat(int dirfd, const char *path, mode_t mode) {
    static const auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
    Traced t;
    const int result = real(dirfd, path, mode);
    if (result == 0) trace("mkdir", resolved(dirfd, path));
    return result;
}

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const char *fail = std::getenv("OSTEVIN_IO_FAIL_CLOSE");
    if (fail && fd_path(fd).find("/.ostevin-tmp-") != std::string::npos) {
        real(fd);
        errno = std::strcmp(fail, "EIO") == 0 ? EIO : EINTR;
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

template <class Stat>
int traced_look(int (*real)(int, const char *, Stat *, int), int dirfd, const char *path, Stat *st,
                int flags) {
    if ((flags & AT_SYMLINK_NOFOLLOW) && path[0] && std::getenv("OSTEVIN_IO_LOG_LOOKS")) {
        log_line(std::string("look ") + at_path_of(dirfd, path));
    }
    return real(dirfd, path, st, flags);
}

}  // namespace

extern "C" int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    static const auto real = next<int (*)(int, const char *, struct stat *, int)>("fstatat");
    return traced_look(real, dirfd, path, st, flags);
}

extern "C" int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    static const auto real = next<int (*)(int, const char *, struct stat64 *, int)>("fstatat64");
    return traced_look(real, dirfd, path, st, flags);
}

extern "C" DIR *opendir(const char *name) {
    static const auto real = next<DIR *(*)(const char *)>("opendir");
    if (std::getenv("OSTEVIN_IO_LOG_WALK")) log_line(std::string("opendir ") + name);
    return real(name);
}

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    struct stat st;
    static bool stopped = false;
    if (std::getenv("OSTEVIN_IO_STOP_AT_FSYNC") && !stopped &&
        fd_path(fd).find("/.ostevin-tmp-") != std::string::npos) {
        stopped = true;
        kill(getpid(), SIGINT);
        /* The stop is the program's to act on: this writer waits here for
         * it, as on a slow disk, so that the stop comes before the file is
         * renamed, whichever thread runs first (for at most 10 s). */
        for (int i = 0; i < 1000; i++) usleep(10000);
    }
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
    return traced_flush("fsync", fd, real);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return traced_flush("fdatasync", fd, real);
}

extern "C" int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    static std::atomic<int> count{0};
    slow(fd_path(fd), "OSTEVIN_IO_SLOW_SYNCFS_IN", true);
    Traced t;
    const int n = ++count;
    const char *fail = std::getenv("OSTEVIN_IO_FAIL_SYNCFS");
    if (fail && (std::atoi(fail) == 0 || std::atoi(fail) == n)) {
        trace("syncfs-failed", fd_path(fd));
        errno = EIO;
        return -1;
    }
    const int result = real(fd);
    const int saved = errno;
    trace(result == 0 ? "syncfs" : "syncfs-failed", fd_path(fd));
    errno = saved;
    return result;
}

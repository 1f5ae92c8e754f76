#include "atomic-file.h"

#include "temp-files.h"
#include "unique-fd.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <utility>

namespace ostevin {

const char kTempFilePrefix[] = ".ostevin-tmp-";
const char kLockFileName[] = ".ostevin-build.lock";

namespace {

constexpr size_t kPrefixLength = sizeof(kTempFilePrefix) - 1;
constexpr size_t kRandomLength = 6;

std::string name_of(const std::string &path) {
    gchar *base = g_path_get_basename(path.c_str());
    std::string name = base ? base : "";
    g_free(base);
    return name;
}

/* A failure of writing on path when err (an errno value) is not 0. */
Result write_failure(const std::string &path, int err) {
    return err ? Result::failure(true, path, system_error_text(err), err) : Result();
}

/* The one close policy (atomic-file.h): an interrupted close has closed
 * the descriptor and is no failure. */
int close_checked(int fd) {
    if (close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

/* A file that replaces another keeps its permission bits and, where the
 * system lets us, its owner and group, as an in-place save would: a file
 * the user made private stays private.  A new file keeps 0666 less the
 * umask.  Set bits other than the permissions are not carried over.
 * Keeping them is best effort: a memory stick's or a network mount's file
 * system may refuse any change of mode or owner, and the write goes on
 * with what the new file has.  Nothing is asked that is already so.  The
 * file replaced is final_path in folder (AT_FDCWD: a path); a link there
 * is not followed. */
void keep_attributes(int fd, int folder, const std::string &final_path) {
    struct stat old, now;
    if (fstatat(folder, final_path.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(old.st_mode))
        return;
    if (fstat(fd, &now) != 0) return;
    /* The owner first, since a change of owner may clear bits.  Where it
     * may not be given away, the group alone; else the writer's stay. */
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid) {
            (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        if (fstat(fd, &now) != 0) return;
    }
    if ((now.st_mode & 07777) != (old.st_mode & 0777)) (void)!fchmod(fd, old.st_mode & 0777);
}

}  // namespace

std::string join_path(const char *folder, const char *name) {
    if (!folder) return name;
    gchar *path = g_build_filename(folder, name, nullptr);
    std::string joined = path;
    g_free(path);
    return joined;
}

std::string folder_of(const std::string &path) {
    gchar *dir = g_path_get_dirname(path.c_str());
    std::string folder = dir;
    g_free(dir);
    return folder;
}

bool is_temp_file_name(const char *name) {
    if (std::strncmp(name, kTempFilePrefix, kPrefixLength) != 0) return false;
    const char *rest = name + kPrefixLength;
    for (size_t k = 0; k < kRandomLength; k++) {
        if (!g_ascii_isalnum(rest[k])) return false;
    }
    return rest[kRandomLength] == '-';
}

std::string temp_file_name(const std::string &name) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    /* Each thread draws from a generator of its own: the shared one takes
     * a lock for every draw, and a build's workers make thousands. */
    thread_local std::mt19937 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    std::uniform_int_distribution<size_t> pick(0, sizeof(letters) - 2);
    std::string random(kRandomLength, 'X');
    for (char &c : random) c = letters[pick(generator)];
    /* The final name, cut so that the temporary name fits a file name. */
    const size_t room = NAME_MAX - kPrefixLength - kRandomLength - 1;
    return kTempFilePrefix + random + "-" + name.substr(0, room);
}

TempFile::~TempFile() {
    discard();
}

TempFile::TempFile(TempFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      path_(std::exchange(other.path_, {})),
      final_(std::exchange(other.final_, {})),
      recorded_(std::exchange(other.recorded_, false)) {}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        folder_ = std::exchange(other.folder_, -1);
        path_ = std::exchange(other.path_, {});
        final_ = std::exchange(other.final_, {});
        recorded_ = std::exchange(other.recorded_, false);
    }
    return *this;
}

Result TempFile::create(const std::string &final_path, TempFileRules rules) {
    discard();
    return write_failure(final_path,
                         open_in(AT_FDCWD, final_path, folder_of(final_path) + "/", rules));
}

Result TempFile::create_below(int folder, const std::string &name, TempFileRules rules) {
    discard();
    folder_ = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) return write_failure(name, errno);
    const int err = open_in(folder_, name, "", rules);
    if (err) drop_folder();
    return write_failure(name, err);
}

/* Makes the temporary file for final_path (in folder), its name prefix
 * (the folder part) followed by the temporary form of final_path's name. */
int TempFile::open_in(int folder, const std::string &final_path, const std::string &prefix,
                      TempFileRules rules) {
    const std::string name = name_of(final_path);
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string path = prefix + temp_file_name(name);
        auto open_file = [&] {
            return ::openat(folder, path.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        };
        int fd;
        if (rules.remove_at_stop) {
            fd = temp_file_open(path, open_file, folder);
        } else {
            fd = open_file();
            if (fd < 0) fd = -errno;
        }
        if (fd == -EEXIST) continue;
        if (fd < 0) return -fd;
        fd_ = fd;
        path_ = std::move(path);
        final_ = final_path;
        recorded_ = rules.remove_at_stop;
        if (rules.keep_attributes) keep_attributes(fd_, folder, final_);
        return 0;
    }
    return EEXIST;
}

Result TempFile::write_at(off_t pos, const void *data, size_t length) {
    return write_failure(final_, write_all(fd_, data, length, pos));
}

Result TempFile::finish() {
    int err = 0;
    if (fsync(fd_) != 0) err = errno;
    const int closed = close_checked(fd_);
    fd_ = -1;
    return write_failure(final_, err ? err : closed);
}

Result TempFile::finish_unflushed() {
    const int closed = close_checked(fd_);
    fd_ = -1;
    return write_failure(final_, closed);
}

Result TempFile::commit(bool sync) {
    /* After a failed flush of the folder, a second call only flushes. */
    if (!path_.empty()) {
        auto put_in_place = [&] {
            const int done = folder_ >= 0
                                 ? renameat(folder_, path_.c_str(), folder_, final_.c_str())
                                 : g_rename(path_.c_str(), final_.c_str());
            return done != 0 ? errno : 0;
        };
        const int err =
            recorded_ ? temp_file_rename(path_, put_in_place, folder_ >= 0 ? folder_ : AT_FDCWD)
                      : put_in_place();
        if (err) return write_failure(final_, err);
        path_.clear();
        recorded_ = false;
    }
    if (folder_ >= 0) {
        drop_folder();
        return Result();
    }
    return sync ? sync_folder(folder_of(final_)) : Result();
}

void TempFile::discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
        const int folder = folder_ >= 0 ? folder_ : AT_FDCWD;
        if (recorded_) {
            temp_file_remove(path_, folder);
        } else if (folder == AT_FDCWD) {
            unlink(path_.c_str());
        } else {
            unlinkat(folder, path_.c_str(), 0);
        }
    }
    path_.clear();
    recorded_ = false;
    drop_folder();
}

void TempFile::drop_folder() {
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
}

Result sync_folder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return write_failure(folder, errno);
    int err = 0;
    /* Some file systems cannot flush a folder; that is no failure. */
    if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
    close(fd);
    return write_failure(folder, err);
}

Result sync_file_system(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return write_failure(folder, errno);
    const int err = syncfs(fd) != 0 ? errno : 0;
    close(fd);
    return write_failure(folder, err);
}

Result write_file_atomic(const std::string &path, const void *data, size_t length,
                         TempFileRules rules) {
    TempFile file;
    RETURN_IF_FAILED(file.create(path, rules));
    RETURN_IF_FAILED(file.write_at(0, data, length));
    RETURN_IF_FAILED(file.finish());
    return file.commit();
}

}  // namespace ostevin

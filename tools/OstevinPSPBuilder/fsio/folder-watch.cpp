#include "folder-watch.h"

#include "unique-fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ostevin {

namespace {

/* What the watch asks the system for: every change of a name or of a
 * file's bytes in a watched folder, and the folder's own going. */
constexpr uint32_t kChanges = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                              IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

/* File systems whose every change passes through this system, so that a
 * watch sees it: the local disk's and memory's.  A network file system
 * (changed from other machines) or one served by a program is not one. */
bool reports_every_change(int folder) {
    struct statfs fs;
    if (fstatfs(folder, &fs) != 0) return false;
    switch (static_cast<uint32_t>(fs.f_type)) {
        case 0xEF53:     /* ext2, ext3, ext4 */
        case 0x58465342: /* xfs */
        case 0x9123683E: /* btrfs */
        case 0xF2F52010: /* f2fs */
        case 0x01021994: /* tmpfs */
        case 0x858458F6: /* ramfs */
        case 0x3153464A: /* jfs */
        case 0x52654973: /* reiserfs */
        case 0x2FC12FC1: /* zfs */
        case 0xCA451A4E: /* bcachefs */
        case 0x4D44:     /* vfat */
        case 0x2011BAB0: /* exfat */
        case 0x7366746E: /* ntfs3 */
        case 0x482B:     /* hfsplus */
        case 0x794C7630: /* overlay */
            return true;
        default:
            return false;
    }
}

}  // namespace

FolderWatch::~FolderWatch() {
    stop();
}

bool FolderWatch::start(const std::string &root, const Found &found, Judge judge) {
    stop();
    judge_ = std::move(judge);
    folders_.clear();
    finished_ = false;
    answer_ = false;
    unchanged_ = true;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watching_ = inotify_ >= 0;
    const UniqueFd folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || !list(folder.get(), root, "", found)) {
        watching_ = false;
        stop();
        return false;
    }
    if (watching_) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watching_ = watching_ && wake_ >= 0;
    if (watching_) {
        thread_ = std::thread([this] { run(); });
    } else {
        stop();
    }
    return true;
}

void FolderWatch::add_watch(int folder_fd, const std::string &path, const std::string &rel) {
    if (!watching_) return;
    if (!reports_every_change(folder_fd)) {
        watching_ = false;
        return;
    }
    const int wd =
        inotify_add_watch(inotify_, path.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
        watching_ = false; /* the system's limit of watches, or a path too long */
        return;
    }
    folders_[wd] = rel;
}

/* The folder open at folder_fd, at path (rel below the root): watched
 * first, then read, its subfolders in turn. */
bool FolderWatch::list(int folder_fd, const std::string &path, const std::string &rel,
                       const Found &found) {
    add_watch(folder_fd, path, rel);
    const int listed = dup(folder_fd);
    if (listed < 0) return false;
    DIR *dir = fdopendir(listed);
    if (!dir) {
        close(listed);
        return false;
    }
    bool whole = true;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0) whole = false;
            break;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue; /* gone since: a change the watch saw */
                whole = false;
                break;
            }
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
        }
        const std::string child = rel.empty() ? name : rel + "/" + name;
        if (type == DT_LNK) {
            whole = false;
            break;
        }
        if (type == DT_REG) {
            found(child, folder_fd, name);
        } else if (type == DT_DIR) {
            const UniqueFd sub(
                openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0 || !list(sub.get(), path + "/" + name, child, found)) {
                whole = false;
                break;
            }
        }
    }
    closedir(dir);
    return whole;
}

void FolderWatch::run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            unchanged_ = false;
            return;
        }
        const bool stopping = fds[1].revents != 0;
        /* All that is queued, and at the stop all that came before it. */
        for (;;) {
            const ssize_t n = read(inotify_, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (unchanged_ && !judge_events(buf, static_cast<size_t>(n))) unchanged_ = false;
        }
        if (stopping) return;
    }
}

bool FolderWatch::judge_events(const char *buf, size_t length) {
    for (size_t at = 0; at < length;) {
        inotify_event event;
        std::memcpy(&event, buf + at, sizeof(event));
        const char *name = buf + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        /* The tree's shape changed, or what the system reports of it. */
        if (event.mask &
            (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF | IN_ISDIR)) {
            return false;
        }
        const auto folder = folders_.find(event.wd);
        if (folder == folders_.end() || event.len == 0) return false;
        const std::string path =
            folder->second.empty() ? std::string(name) : folder->second + "/" + name;
        Change change;
        if (event.mask & IN_CREATE) {
            change = Change::created;
        } else if (event.mask & IN_MOVED_TO) {
            change = Change::moved_in;
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            change = Change::removed;
        } else {
            change = Change::written;
        }
        if (!judge_(path, change)) return false;
    }
    return true;
}

bool FolderWatch::finish() {
    if (finished_) return answer_;
    finished_ = true;
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof(one)) != sizeof(one)) unchanged_ = false;
        thread_.join();
        answer_ = watching_ && unchanged_;
    }
    stop();
    return answer_;
}

void FolderWatch::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        /* The thread ends at its next look when the write fails: it
         * cannot, for an eventfd with room. */
        (void)!write(wake_, &one, sizeof(one));
        thread_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
    inotify_ = wake_ = -1;
}

}  // namespace ostevin

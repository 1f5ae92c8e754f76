#include "folder-holds.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ostevin {

namespace {

/* Another build that starts at this moment holds the folders around its
 * own for as long as it looks at them: a lock refused is tried again a few
 * times before the folder counts as held. */
constexpr int kTries = 5;
constexpr gulong kWaitMicroseconds = 20000;

int lock_mode(bool writing) {
    return writing ? LOCK_EX : LOCK_SH;
}

/* Whether another holder keeps the folder open as fd from being held so;
 * the lock tried is let go at once. */
bool held_elsewhere(int fd, bool writing) {
    for (int attempt = 0; attempt < kTries; attempt++) {
        if (flock(fd, lock_mode(writing) | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
            return false;
        }
        if (errno != EWOULDBLOCK) return false;
        g_usleep(kWaitMicroseconds);
    }
    return true;
}

bool is_held(const std::vector<FolderHold> &held, const struct stat &st) {
    for (const FolderHold &h : held) {
        if (h.dev == st.st_dev && h.ino == st.st_ino) return true;
    }
    return false;
}

/* A folder that another build holds, seen from fd: it conflicts with a
 * hold for writing or reading. */
bool conflicts(int fd, const std::vector<FolderHold> &held, bool writing) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || is_held(held, st)) return false;
    return held_elsewhere(fd, writing);
}

std::string above(const FolderHold &hold, const std::vector<FolderHold> &held) {
    std::string folder = hold.path;
    while (folder.size() > 1) {
        const size_t slash = folder.rfind('/');
        folder = slash == 0 ? "/" : folder.substr(0, slash);
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        const bool found = conflicts(fd, held, hold.writing);
        close(fd);
        if (found) return folder;
    }
    return "";
}

std::string below(const FolderHold &hold, const std::vector<FolderHold> &held) {
    struct Open {
        DIR *dir;
        std::string path;
    };
    std::vector<Open> stack;
    const int top = dup(hold.fd);
    if (top < 0) return "";
    DIR *dir = fdopendir(top);
    if (!dir) {
        close(top);
        return "";
    }
    stack.push_back({dir, hold.path});
    std::string found;
    while (!stack.empty() && found.empty()) {
        const struct dirent *entry = readdir(stack.back().dir);
        if (!entry) {
            closedir(stack.back().dir);
            stack.pop_back();
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        const int fd = openat(dirfd(stack.back().dir), entry->d_name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue; /* a link, not a folder, or not to be opened */
        std::string path = stack.back().path + "/" + entry->d_name;
        if (conflicts(fd, held, hold.writing)) {
            found = std::move(path);
            close(fd);
        } else if (DIR *sub = fdopendir(fd)) {
            stack.push_back({sub, std::move(path)});
        } else {
            close(fd);
        }
    }
    for (const Open &open : stack) closedir(open.dir);
    return found;
}

/* The folder opened by its real path, as a hold of that kind would have
 * it, without a lock. */
bool open_folder(const char *folder, bool writing, FolderHold *hold) {
    char real[PATH_MAX];
    if (!realpath(folder, real)) return false;
    const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    *hold = {fd, st.st_dev, st.st_ino, real, writing};
    return true;
}

}  // namespace

bool hold_folder(const char *folder, bool writing, FolderHold *hold) {
    FolderHold opened;
    if (!open_folder(folder, writing, &opened)) return false;
    /* Refused only while another build starting looks at it (the lock
     * file has kept every other build from the folder itself). */
    bool locked = false;
    for (int attempt = 0; attempt < kTries && !locked; attempt++) {
        if (attempt) g_usleep(kWaitMicroseconds);
        locked = flock(opened.fd, lock_mode(writing) | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK) break;
    }
    if (!locked) {
        close(opened.fd);
        return false;
    }
    *hold = std::move(opened);
    return true;
}

std::string conflicting_hold(const std::vector<FolderHold> &held) {
    for (const FolderHold &hold : held) {
        std::string found = above(hold, held);
        if (found.empty()) found = below(hold, held);
        if (!found.empty()) return found;
    }
    return "";
}

std::string conflicting_hold_around(const char *folder, bool writing) {
    FolderHold looked;
    if (!open_folder(folder, writing, &looked)) return "";
    std::string found = conflicting_hold({looked});
    close(looked.fd);
    return found;
}

}  // namespace ostevin

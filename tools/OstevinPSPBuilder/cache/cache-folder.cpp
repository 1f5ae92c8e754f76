#include "cache-folder-internal.h"

#include "atomic-file.h"
#include "quoting.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ostevin {

const char kCacheEntriesFolder[] = "entries";
const char kCacheTagFile[] = "CACHEDIR.TAG";
const char kCacheTagText[] =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This folder holds the conversion cache of ostevin-psp; it can be removed\n"
    "# at any time (ostevin-psp cache clear).\n";

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

/* The user the cache's folders and files must belong to: asked once, not
 * at each of a build's thousands of look-ups. */
uid_t user_id() {
    static const uid_t uid = geteuid();
    return uid;
}

std::string mode_text(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", unsigned(mode & 07777));
    return text;
}

/* The folder's parents, from the nearest up to the root, must not let
 * another user put another folder in its place: each belongs to the user
 * or to root, and one that others can write has the sticky bit (as /tmp
 * has), so that they cannot rename what is not theirs. */
std::string unsafe_parent(const std::string &dir, int fd) {
    char *real = realpath(dir.c_str(), nullptr);
    if (!real)
        return "cannot look at the cache folder " + quote_name(dir) + ": " +
               system_error_text(errno);
    std::string path = real;
    std::free(real);
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return "the cache folder " + quote_name(dir) + " was moved while it was being opened";
    }
    const uid_t me = user_id();
    while (path.size() > 1) {
        const size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            return "cannot look at " + quote_name(path) + ", above the cache folder " +
                   quote_name(dir) + ": " + system_error_text(errno);
        }
        if (st.st_uid != me && st.st_uid != 0) {
            return "the cache folder " + quote_name(dir) + " lies inside " + quote_name(path) +
                   ", which belongs to another user";
        }
        if ((st.st_mode & kOthersWrite) && !(st.st_mode & S_ISVTX)) {
            return "the cache folder " + quote_name(dir) + " lies inside " + quote_name(path) +
                   ", which others can write to (mode " + mode_text(st.st_mode) + ")";
        }
    }
    return "";
}

/* Whether the folder holds our tag: a small regular file with our text. */
bool has_our_tag(int folder) {
    const UniqueFd tag(
        openat(folder, kCacheTagFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    const size_t length = sizeof(kCacheTagText) - 1;
    if (tag.get() < 0 || fstat(tag.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != length) {
        return false;
    }
    char text[sizeof(kCacheTagText)] = {};
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(tag.get(), text + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return std::memcmp(text, kCacheTagText, length) == 0;
}

/* 1 when the folder holds nothing, 0 when it holds something, -1 when it
 * cannot be listed. */
int is_empty_folder(int folder) {
    const int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return -1;
    DIR *d = fdopendir(copy);
    if (!d) {
        close(copy);
        return -1;
    }
    int empty = 1;
    errno = 0;
    while (const struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    if (empty && errno != 0) empty = -1;
    closedir(d);
    return empty;
}

/* The names of folder's entries for which keep() is true, or false with
 * errno when it cannot be read. */
template <typename Keep>
bool list_folder(int folder, Keep keep, std::vector<std::string> *names) {
    const int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR *d = fdopendir(copy);
    if (!d) {
        const int err = errno;
        close(copy);
        errno = err;
        return false;
    }
    errno = 0;
    while (const struct dirent *e = readdir(d)) {
        if (keep(e->d_name)) names->emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    closedir(d);
    errno = err;
    return err == 0;
}

}  // namespace

Result cache_failure(bool writing, const std::string &path, std::string sentence, int errnum) {
    return Result::failure(writing, path, std::move(sentence), errnum);
}

CacheFolder open_cache_folder(const std::string &dir, CacheTrust trust, bool create) {
    CacheFolder f;
    /* The system's error, errno, in a sentence naming the folder. */
    auto system = [&](bool writing, const char *doing) {
        const int err = errno;
        return cache_failure(writing, dir,
                             std::string(doing) + " the cache folder " + quote_name(dir) + ": " +
                                 system_error_text(err),
                             err);
    };
    struct stat st;
    if (create && stat(dir.c_str(), &st) != 0 && errno == ENOENT &&
        g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        f.problem = system(true, "cannot make");
        return f;
    }
    f.fd.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd.get() < 0) {
        if (errno == ENOENT && !create) {
            f.absent = true;
        } else {
            f.problem = system(false, "cannot open");
        }
        return f;
    }
    auto refuse = [&](Result why) {
        f.fd.reset();
        f.problem = std::move(why);
        return std::move(f);
    };
    auto unsafe = [&](std::string why) {
        return refuse(cache_failure(false, dir, std::move(why)));
    };
    if (fstat(f.fd.get(), &st) != 0) return refuse(system(false, "cannot look at"));
    if (trust == CacheTrust::trusted) {
        if (st.st_uid != user_id()) {
            return unsafe("the cache folder " + quote_name(dir) + " belongs to another user");
        }
        if (st.st_mode & kOthersWrite) {
            return unsafe("others can write to the cache folder " + quote_name(dir) + " (mode " +
                          mode_text(st.st_mode) + ")");
        }
        if (std::string why = unsafe_parent(dir, f.fd.get()); !why.empty()) {
            return unsafe(std::move(why));
        }
    }
    if (has_our_tag(f.fd.get())) return f;
    /* Only an empty folder becomes a cache: in one that holds files the
     * tag would make backup programs pass over the user's own files. */
    const int empty = is_empty_folder(f.fd.get());
    if (empty < 0) return refuse(system(false, "cannot read"));
    if (empty == 0) {
        return unsafe("the folder " + quote_name(dir) +
                      " holds files and is not a conversion cache (it has no CACHEDIR.TAG of "
                      "ours); choose an empty or a new folder");
    }
    if (!create) {
        f.fd.reset();
        f.absent = true;
        return f;
    }
    if (const Result tagged =
            replace_in_folder(f.fd.get(), kCacheTagFile, kCacheTagText, sizeof(kCacheTagText) - 1);
        !tagged.ok()) {
        return refuse(cache_failure(
            true, dir,
            "cannot write to the cache folder " + quote_name(dir) + ": " + tagged.message(),
            tagged.errnum()));
    }
    return f;
}

int open_private_folder(int parent, const char *name, bool create) {
    for (bool made = false;;) {
        const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT || !create || made) return -1;
            if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
            made = true;
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_uid != user_id() || (st.st_mode & kOthersWrite)) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
}

std::string untrusted_file(int fd, struct stat *attributes) {
    struct stat own;
    struct stat &st = attributes ? *attributes : own;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a file";
    if (st.st_uid != user_id()) return "it belongs to another user";
    if (st.st_mode & kOthersWrite) return "others can write it";
    return "";
}

bool is_key_name(const char *name) {
    if (std::strlen(name) != 64) return false;
    for (const char *p = name; *p; p++) {
        if (!g_ascii_isxdigit(*p) || g_ascii_isupper(*p)) return false;
    }
    return true;
}

bool is_hex_pair(const char *name) {
    return std::strlen(name) == 2 && g_ascii_isxdigit(name[0]) && g_ascii_isxdigit(name[1]) &&
           !g_ascii_isupper(name[0]) && !g_ascii_isupper(name[1]);
}

CacheWalk walk_cache(int folder, const std::string &dir) {
    CacheWalk walk;
    auto unreadable = [](const std::string &path) {
        const int err = errno;
        return cache_failure(
            false, path, "cannot read " + quote_name(path) + ": " + system_error_text(err), err);
    };
    const std::string entries = dir + "/" + kCacheEntriesFolder;
    walk.entries.reset(
        openat(folder, kCacheEntriesFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (walk.entries.get() < 0) {
        /* No entries yet, or something else under the name: not ours. */
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            walk.errors.push_back(unreadable(entries));
        }
        return walk;
    }
    std::vector<std::string> names;
    if (!list_folder(walk.entries.get(), is_hex_pair, &names)) {
        walk.errors.push_back(unreadable(entries));
    }
    for (std::string &name : names) {
        const std::string sub = entries + "/" + name;
        UniqueFd fd(openat(walk.entries.get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOTDIR && errno != ELOOP) {
                walk.errors.push_back(unreadable(sub));
            }
            continue;
        }
        std::vector<std::string> files;
        if (!list_folder(
                fd.get(), [](const char *n) { return is_key_name(n) || is_temp_file_name(n); },
                &files)) {
            walk.errors.push_back(unreadable(sub));
        }
        const size_t index = walk.folders.size();
        for (std::string &file : files) {
            struct stat st;
            if (fstatat(fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                continue;
            }
            const bool temporary = is_temp_file_name(file.c_str());
            walk.files.push_back(
                {index, std::move(file), uint64_t(st.st_size), st.st_mtim, temporary});
        }
        walk.names.push_back(std::move(name));
        walk.folders.push_back(std::move(fd));
    }
    return walk;
}

void remove_empty_entry_folders(CacheWalk &walk, int folder) {
    if (walk.entries.get() < 0) return;
    for (const std::string &name : walk.names) {
        unlinkat(walk.entries.get(), name.c_str(), AT_REMOVEDIR);
    }
    unlinkat(folder, kCacheEntriesFolder, AT_REMOVEDIR);
}

Result replace_in_folder(int folder, const char *name, const void *data, size_t length) {
    /* What is left of the file goes with it. */
    TempFile file;
    RETURN_IF_FAILED(file.create_below(folder, name, kCacheFileRules));
    int err = fchmod(file.fd(), 0600) != 0 ? errno : 0;
    if (!err) err = write_all(file.fd(), data, length);
    if (err) return Result::failure(true, name, system_error_text(err), err);
    RETURN_IF_FAILED(file.finish_unflushed());
    return file.commit(false);
}

}  // namespace ostevin

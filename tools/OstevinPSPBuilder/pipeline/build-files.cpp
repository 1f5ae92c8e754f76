#include "build-files.h"
#include "quoting.h"

#include "bounded-read.h"
#include "deleters.h"
#include "build-trace.h"
#include "frontend.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ostevin {

namespace {

/* A folder on the path from the scan's root down to the folder being listed,
 * so that a link leading back into one of them is not followed again. */
struct FolderId {
    dev_t dev;
    ino_t ino;
};

struct ScanState {
    LongPaths long_paths = LongPaths::ask;
    UniqueFd root;      /* the folder being built, opened once */
    FolderId root_id{}; /* and what it is */
    bool root_known = false;
    std::vector<FolderId> ancestors;
};

bool same_file(const struct stat &st, const FolderId &id) {
    return st.st_dev == id.dev && st.st_ino == id.ino;
}

enum class Holds { no, yes, unknown };

/* Whether the folder open at fd, or one of the folders above it, is the
 * folder id; unknown when a folder on the way cannot be looked at.  The walk goes up through ".."
 * and compares devices and inodes, so that no spelling of either folder misleads it: a link to a
 * folder above, a second path to the same folder (a bind mount, an alias), a trailing slash,
 * "a/./b" or "a//b".  fd stays the caller's. */
Holds folder_holds(int fd, const FolderId &id) {
    struct stat here;
    if (fd < 0 || fstat(fd, &here) != 0) return Holds::unknown;
    UniqueFd up_fd;
    for (int at = fd;; at = up_fd.get()) {
        if (same_file(here, id)) return Holds::yes;
        UniqueFd up(openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (up.get() < 0 || fstat(up.get(), &above) != 0) return Holds::unknown;
        /* At the top, ".." is the folder itself. */
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return Holds::no;
        up_fd.reset(up.release());
        here = above;
    }
}

/* The folder that path leads to (a link is followed), or for a file the
 * folder that holds what it leads to; -1 when there is none. */
int open_folder_of(const char *path, const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char *real = realpath(path, nullptr);
    if (!real) return -1;
    const std::string folder = folder_of(real);
    std::free(real);
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

enum class Entry { found, nothing, too_long };

/* The attributes of what fullpath leads to (a link is followed) in *found,
 * asking the user about every failure but these: nothing when there is
 * nothing there (a link that leads nowhere, or an entry removed since it
 * was listed), too_long for a path longer than the system takes when the
 * scan lists such paths.  A link loop, or a path too long for a scan that
 * does not list it, is asked about like any other failure, never passed
 * over without a word. */
Result entry_attributes(const char *fullpath, LongPaths long_paths, struct stat *st, bool *is_link,
                        Entry *found) {
    auto listed = [&] { return errno == ENAMETOOLONG && long_paths == LongPaths::list; };
    *found = Entry::found;
    RETURN_IF_FAILED(build_until_done([&] {
        if (g_lstat(fullpath, st) == 0) return Result();
        if (errno == ENOENT) *found = Entry::nothing;
        if (listed()) *found = Entry::too_long;
        if (*found != Entry::found) return Result();
        return system_failure(fullpath, false, "Unable to read file attributes: %s", errno);
    }));
    *is_link = *found == Entry::found && S_ISLNK(st->st_mode);
    if (!*is_link) return Result();
    return build_until_done([&] {
        if (g_stat(fullpath, st) == 0) return Result();
        if (errno == ENOENT || errno == ENOTDIR) *found = Entry::nothing;
        if (listed()) *found = Entry::too_long;
        if (*found != Entry::found) return Result();
        return system_failure(fullpath, false, "Unable to read file attributes: %s", errno);
    });
}

/* A folder listing that is closed when it goes. */
struct DirList {
    GDir *dir = nullptr;
    DirList() = default;
    DirList(const DirList &) = delete;
    DirList &operator=(const DirList &) = delete;
    ~DirList() {
        if (dir) g_dir_close(dir);
    }
};

Result scan_folder(void *filelist_ptr, uint32_t *nfiles_ptr, const char *basepath,
                   const char *subdir, ScanDirCallback callback, void *userdata, ScanState &state) {
    const std::string dirpath = join_path(subdir ? basepath : nullptr, subdir ? subdir : basepath);

    DirList list;
    RETURN_IF_FAILED(build_until_done([&] {
        GError *failure = nullptr;
        list.dir = g_dir_open(dirpath.c_str(), 0, &failure);
        if (list.dir) return Result();
        const GErrorPtr error(failure);
        return Result::failure(false, dirpath, error && error->message ? error->message : "");
    }));
    GDir *dir = list.dir;
    struct stat st;
    if (!state.root_known) {
        state.root.reset(open(basepath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (state.root.get() >= 0 && fstat(state.root.get(), &st) == 0) {
            state.root_id = {st.st_dev, st.st_ino};
            state.root_known = true;
        }
    }
    if (g_stat(dirpath.c_str(), &st) == 0) state.ancestors.push_back({st.st_dev, st.st_ino});
    const size_t depth = state.ancestors.size();

    while (const gchar *name = g_dir_read_name(dir)) {
        const GCharPtr full(g_build_filename(dirpath.c_str(), name, nullptr));
        const GCharPtr local(subdir ? g_build_filename(subdir, name, nullptr) : g_strdup(name));
        if (!full || !local) ui_oom();
        const char *fullpath = full.get(), *localpath = local.get();

        bool is_link = false;
        Entry found = Entry::found;
        RETURN_IF_FAILED(entry_attributes(fullpath, state.long_paths, &st, &is_link, &found));
        if (found == Entry::nothing) continue; /* leads nowhere */
        if (found == Entry::too_long) {
            /* Listed as it is: its read fails in its turn, as the failure
             * of this one file, and the scan goes on. */
            callback(filelist_ptr, nfiles_ptr, fullpath, localpath, 0, userdata);
            continue;
        }
        if (is_link && state.root_known) {
            /* Links are followed, but one that leaves the folder being
             * built is named, and one to a folder that holds it would
             * walk everything around it: that is a loop. */
            const UniqueFd target(open_folder_of(fullpath, st));
            const Holds around = S_ISDIR(st.st_mode)
                                     ? folder_holds(state.root.get(), {st.st_dev, st.st_ino})
                                     : Holds::no;
            if (target.get() < 0) {
                /* Gone since it was looked at: nothing to follow. */
            } else if (around == Holds::yes) {
                DMSG(
                    "WARNING: skipping %s: it leads to a folder that holds the folder being "
                    "built\n",
                    quote_name(fullpath).c_str());
                continue;
            } else if (around == Holds::unknown) {
                DMSG(
                    "WARNING: skipping %s: cannot tell whether it leads to a folder that holds "
                    "the folder being built\n",
                    quote_name(fullpath).c_str());
                continue;
            } else if (folder_holds(target.get(), state.root_id) != Holds::yes) {
                DMSG("WARNING: %s is a link to outside the folder being built\n",
                     quote_name(fullpath).c_str());
            }
        }

        if (S_ISDIR(st.st_mode)) {
            bool loop = false;
            for (const FolderId &id : state.ancestors) {
                if (id.dev == st.st_dev && id.ino == st.st_ino) loop = true;
            }
            if (loop) {
                DMSG("WARNING: skipping %s: it leads back into a folder being scanned\n",
                     quote_name(fullpath).c_str());
                continue;
            }
            RETURN_IF_FAILED(scan_folder(filelist_ptr, nfiles_ptr, basepath, localpath, callback,
                                         userdata, state));
            state.ancestors.resize(depth);
        } else if (S_ISREG(st.st_mode)) {
            /* Sizes are 32-bit: a file of 4 GiB or more is refused the way a
             * 32-bit stat() refuses it, rather than reported with a cut size. */
            while (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
                RETURN_IF_FAILED(build_report_error(system_failure(
                    fullpath, false, "Unable to read file attributes: %s", EOVERFLOW)));
                RETURN_IF_FAILED(entry_attributes(fullpath, LongPaths::ask, &st, &is_link, &found));
                if (found != Entry::found) break;
            }
            if (found != Entry::found) continue;
            if (static_cast<uint64_t>(st.st_size) > UINT32_MAX || !S_ISREG(st.st_mode)) continue;
            callback(filelist_ptr, nfiles_ptr, fullpath, localpath,
                     static_cast<uint32_t>(st.st_size), userdata);
        }
        /* Anything else (devices, pipes, sockets) is passed over. */
    }
    return Result();
}

}  // namespace

Result build_report_error(const Result &failure) {
    /* As long as a line the question has ever shown. */
    std::string line = failure.line();
    if (line.size() > 11999) line.resize(11999);
    TraceSpan span("question", failure.path().c_str());
    if (ui_frontend().ask_retry(line.c_str())) return Result();
    return Result::abort();
}

Result system_failure(const char *path, bool writing, const char *format, int errnum) {
    char message[1000];
    std::snprintf(message, sizeof(message), format, system_error_text(errnum).c_str());
    return Result::failure(writing, path, message, errnum);
}

Result build_read_file(const char *directory, const char *filename, char **contents_ret,
                       uint32_t *length_ret, uint64_t limit, const char *too_large) {
    const std::string path = join_path(directory, filename);
    return build_until_done([&] {
        const Result read = read_bounded_file(path.c_str(), limit, contents_ret, length_ret);
        if (read.cause() != Result::Cause::too_large || !too_large) return read;
        char message[1000];
        std::snprintf(message, sizeof(message), too_large,
                      static_cast<unsigned long long>(read.file_size()),
                      static_cast<unsigned long long>(limit));
        return Result::failure(false, path, message, read.errnum());
    });
}

Result build_stage_file(const char *directory, const char *filename, const void *contents,
                        int32_t length, TempFile *file) {
    PRECONDITION(length >= 0); /* a negative length would mean "up to a zero byte" */
    const std::string path = join_path(directory, filename);
    const std::string parent = folder_of(path);

    RETURN_IF_FAILED(build_until_done([&] {
        if (g_mkdir_with_parents(parent.c_str(), 0777) == 0) return Result();
        return system_failure(path.c_str(), true, "Unable to create parent directory: %s", errno);
    }));
    return build_until_done([&] {
        /* A failed flush may have lost what was written: Retry writes the
         * whole file again. */
        Result written = file->create(path);
        if (written.ok()) written = file->write_at(0, contents, static_cast<size_t>(length));
        if (written.ok()) written = file->finish();
        if (!written.ok()) file->discard();
        return written;
    });
}

Result build_commit_file(TempFile &file, const char *format) {
    return build_until_done([&] {
        const Result committed = file.commit();
        return committed.ok()
                   ? committed
                   : system_failure(file.final_path().c_str(), true, format, committed.errnum());
    });
}

Result build_write_file(const char *directory, const char *filename, const void *contents,
                        int32_t length) {
    TempFile file;
    RETURN_IF_FAILED(build_stage_file(directory, filename, contents, length, &file));
    /* The folder is not flushed after each of the thousands of files of a
     * build: the generate build flushes the whole file system once, before
     * its stamp (finish_generate_output). */
    return build_until_done([&] { return file.commit(false); });
}

Result build_scan_directory(void *filelist_ptr, uint32_t *nfiles_ptr, const char *basepath,
                            const char *subdir, ScanDirCallback callback, void *userdata,
                            LongPaths long_paths) {
    ScanState state;
    state.long_paths = long_paths;
    return scan_folder(filelist_ptr, nfiles_ptr, basepath, subdir, callback, userdata, state);
}

void add_to_file_list(void *filelist_ptr, uint32_t *nfiles_ptr, const char *, const char *localpath,
                      uint32_t filesize, void *) {
    FileListEntry **list = static_cast<FileListEntry **>(filelist_ptr);
    const uint32_t n = *nfiles_ptr + 1;
    void *grown = std::realloc(*list, n * sizeof(FileListEntry));
    if (!grown) ui_oom();
    *list = static_cast<FileListEntry *>(grown);
    char *copy = strdup(localpath);
    if (!copy) ui_oom();
    (*list)[n - 1].path = copy;
    (*list)[n - 1].size = filesize;
    *nfiles_ptr = n;
}

void FileList::clear() {
    for (uint32_t i = 0; i < count; i++) std::free(entries[i].path);
    std::free(entries);
    entries = nullptr;
    count = 0;
}

int stricmp_ptr(const void *a, const void *b) {
    return path_casecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

}  // namespace ostevin

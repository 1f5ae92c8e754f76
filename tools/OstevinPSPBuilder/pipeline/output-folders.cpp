#include "output-folders.h"

#include "output-batch.h"

#include "atomic-file.h"
#include "build-files.h"
#include "build-trace.h"
#include "eboot.h"
#include "folder-checks.h"
#include "frontend.h"
#include "package.h"
#include "temp-files.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostevin {

namespace {

Result make_folder(const char *folder) {
    return build_until_done([&] {
        if (g_mkdir_with_parents(folder, 0777) == 0) return Result();
        return system_failure(folder, true, "Unable to create directory: %s", errno);
    });
}

/* Removes the completion stamp and makes the removal durable before any
 * output file is written: a build stopped from here on leaves a folder that
 * is refused for reuse. */
Result remove_stamp(const char *pspout) {
    const std::string stamp = join_path(pspout, "data-version.txt");
    RETURN_IF_FAILED(build_until_done([&] {
        if (g_unlink(stamp.c_str()) == 0 || errno == ENOENT) return Result();
        return system_failure(stamp.c_str(), true, "Unable to remove the data version: %s", errno);
    }));
    return build_until_done([&] { return sync_folder(pspout); });
}

/* Removes the old bundle and makes the removal durable before the new
 * package takes the old one's name: from then until the new bundle is in
 * place the folder has no EBOOT.PBP, so a build stopped in between leaves a
 * folder that the PSP does not list and that is seen to be incomplete,
 * never a new package beside the bundle of another build (whose engine
 * module may not go with the package's scripts). */
Result remove_old_bundle(const char *gameout) {
    const std::string bundle = join_path(gameout, "EBOOT.PBP");
    bool removed = false;
    RETURN_IF_FAILED(build_until_done([&] {
        if (g_unlink(bundle.c_str()) == 0) {
            removed = true;
            return Result();
        }
        if (errno == ENOENT) return Result(); /* a first build: nothing to remove */
        return system_failure(bundle.c_str(), true, "Unable to remove the old bundle: %s", errno);
    }));
    if (!removed) return Result();
    return build_until_done([&] { return sync_folder(gameout); });
}

}  // namespace

std::string folder_busy_text(const char *folder) {
    return std::string("Another build is using the folder ") + folder +
           ".\nWait until it has finished, or choose another folder.";
}

namespace {

/* Whether another build holds folder's lock file so that it cannot be
 * taken for writing or reading: the lock tried and let go at once; no lock
 * file is made (a folder no build has held has none). */
bool lock_file_taken(const char *folder, bool writing) {
    const std::string path = join_path(folder, kLockFileName);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool taken = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        taken = flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    close(fd);
    return taken;
}

}  // namespace

std::string folder_used_by_another_build(const char *folder, bool writing, bool itself) {
    if (itself && lock_file_taken(folder, writing)) return folder;
    return conflicting_hold_around(folder, writing);
}

BuildLocks::~BuildLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) lock_file_release(*it);
    for (const FolderHold &hold : folders_) close(hold.fd);
}

BuildLocks::BuildLocks(BuildLocks &&other) noexcept
    : held_(std::move(other.held_)), folders_(std::move(other.folders_)) {
    other.held_.clear();
    other.folders_.clear();
}

Result BuildLocks::acquire(const char *folder, bool exclusive) {
    const std::string path = join_path(folder, kLockFileName);
    for (;;) {
        int fd = -1;
        bool without = false; /* read-only: read without a lock */
        RETURN_IF_FAILED(build_until_done([&] {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) return Result();
            const int err = errno;
            if (!exclusive && (err == EROFS || err == EACCES || err == EPERM)) {
                without = true;
                return Result();
            }
            return system_failure(path.c_str(), true, "Unable to create file: %s", err);
        }));
        if (without) return Result();
        if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) return Result::refusal(folder_busy_text(folder));
            RETURN_IF_FAILED(build_report_error(
                system_failure(path.c_str(), true, "Unable to lock the folder: %s", err)));
            continue;
        }
        /* The build that held it may have removed the file between our
         * open and our lock: then the lock is on a file nobody else sees. */
        struct stat held, now;
        if (fstat(fd, &held) == 0 && g_stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            /* Recorded, so that a stop anywhere removes it too. */
            lock_file_held(path, fd, exclusive);
            held_.push_back(fd);
            return Result();
        }
        close(fd);
    }
}

Result BuildLocks::lock_output(const char *folder) {
    RETURN_IF_FAILED(make_folder(folder));
    return acquire(folder, true);
}

Result BuildLocks::lock_input(const char *folder) {
    return acquire(folder, false);
}

void BuildLocks::hold(const char *folder, bool writing) {
    FolderHold hold;
    if (hold_folder(folder, writing, &hold)) folders_.push_back(std::move(hold));
}

Result BuildLocks::refuse_nested_builds() {
    const std::string other = conflicting_hold(folders_);
    if (!other.empty()) return Result::refusal(folder_busy_text(other.c_str()));
    return Result();
}

Result check_folder_writable(const char *folder) {
    const std::string probe = join_path(folder, "probe");
    return build_until_done([&] {
        TempFile file;
        const Result created = file.create(probe);
        file.discard();
        return created.ok() ? created
                            : system_failure(folder, true, "Unable to write in this folder: %s",
                                             created.errnum());
    });
}

namespace {

/* remove_leftover_temp_files below folder, whose path in the top folder is
 * prefix ("" for the top folder itself).  The entries' types come from the
 * listing, where the file system gives them. */
Result remove_temp_files_below(const std::string &folder, const std::string &prefix, bool recursive,
                               FolderFiles *held) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return Result();
    Result result;
    while (const struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string path = join_path(folder.c_str(), name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (is_temp_file_name(name) && type != DT_DIR) {
            result = build_until_done([&] {
                if (g_unlink(path.c_str()) == 0 || errno == ENOENT) return Result();
                return system_failure(path.c_str(), true, "Unable to remove a temporary file: %s",
                                      errno);
            });
        } else if (recursive && type == DT_DIR) {
            result = remove_temp_files_below(path, prefix + name + "/", true, held);
        } else if (held && type == DT_REG) {
            held->add(prefix + name);
        }
        if (!result.ok()) break;
    }
    closedir(dir);
    return result;
}

}  // namespace

Result remove_leftover_temp_files(const char *folder, bool recursive, FolderFiles *held) {
    if (held) held->set_listed();
    return remove_temp_files_below(folder, "", recursive, held);
}

Result start_generate_output(const char *pspout, const char *gameout, BuildLocks &locks,
                             const char *pcdata, FolderFiles *held) {
    for (const char *folder : {pspout, gameout}) {
        RETURN_IF_FAILED(make_folder(folder));
        locks.hold(folder, true);
    }
    if (pcdata) locks.hold(pcdata, false);
    RETURN_IF_FAILED(locks.refuse_nested_builds());
    for (const char *folder : {pspout, gameout}) RETURN_IF_FAILED(check_folder_writable(folder));
    RETURN_IF_FAILED(locks.lock_output(pspout));
    RETURN_IF_FAILED(locks.lock_output(gameout));
    RETURN_IF_FAILED(remove_stamp(pspout));
    RETURN_IF_FAILED(remove_leftover_temp_files(pspout, true, held));
    return remove_leftover_temp_files(gameout, false);
}

namespace {

/* The one text of the stamp. */
std::string stamp_text() {
    char version[16];
    std::snprintf(version, sizeof(version), "%d", kDataVersion);
    return version;
}

}  // namespace

bool stage_stamp(const char *pspout, TempFile *stamp) {
    const std::string text = stamp_text();
    return stage_output(pspout, "data-version.txt", text.data(), text.size(), stamp).ok();
}

Result finish_generate_output(const char *pspout, const std::vector<std::string> &file_systems,
                              TempFile *staged) {
    /* The outputs' data were flushed batch by batch, but not their last
     * renames: the folder's file system is flushed, and each other one the
     * outputs were written to (a subfolder mounted from another), those
     * alone: a link in the folder to anywhere else leads nowhere here. */
    TraceSpan span("flush and stamp");
    std::vector<std::string> folders = {pspout};
    folders.insert(folders.end(), file_systems.begin(), file_systems.end());
    std::vector<dev_t> flushed;
    for (const std::string &folder : folders) {
        GStatBuf st;
        RETURN_IF_FAILED(build_until_done([&] {
            return g_stat(folder.c_str(), &st) == 0
                       ? Result()
                       : system_failure(folder.c_str(), true, "%s", errno);
        }));
        if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) continue;
        flushed.push_back(st.st_dev);
        RETURN_IF_FAILED(build_until_done([&] { return sync_file_system(folder); }));
    }
    /* Written ahead: its bytes were flushed with the rest. */
    if (staged && !staged->path().empty()) return build_commit_file(*staged);
    const std::string text = stamp_text();
    TempFile stamp;
    RETURN_IF_FAILED(build_stage_file(pspout, "data-version.txt", text.data(),
                                      static_cast<int32_t>(text.size()), &stamp));
    return build_commit_file(stamp);
}

Result start_reuse_output(const char *pspin, const char *gameout, BuildLocks &locks) {
    RETURN_IF_FAILED(make_folder(gameout));
    locks.hold(pspin, false);
    locks.hold(gameout, true);
    RETURN_IF_FAILED(locks.refuse_nested_builds());
    RETURN_IF_FAILED(check_folder_writable(gameout));
    RETURN_IF_FAILED(locks.lock_input(pspin));
    RETURN_IF_FAILED(locks.lock_output(gameout));
    return remove_leftover_temp_files(gameout, false);
}

Result build_game_files(const char *pspdata, const char *gameout, double progress_min,
                        double progress_max, const EngineFiles &engine, GameFilesAhead ahead) {
    TempFile eboot, package;
    TraceSpan writing("EBOOT.PBP");
    RETURN_IF_FAILED(stage_eboot(pspdata, gameout, &eboot, engine, ahead.eboot));
    writing.end();
    TraceSpan packing("package");
    RETURN_IF_FAILED(stage_package(pspdata, gameout, progress_min, progress_max, &package, engine,
                                   ahead.package));
    packing.end();
    TraceSpan renaming("rename game files");
    RETURN_IF_FAILED(remove_old_bundle(gameout));
    RETURN_IF_FAILED(commit_package(package));
    return build_commit_file(eboot);
}

}  // namespace ostevin

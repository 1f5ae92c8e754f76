#include "output-folders.h"

#include "atomic-file.h"
#include "build-files.h"
#include "build-trace.h"
#include "eboot.h"
#include "folder-checks.h"
#include "frontend.h"
#include "package.h"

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

void make_folder(const char *folder) {
    while (g_mkdir_with_parents(folder, 0777) != 0) {
        build_report_errno(folder, 1, "Unable to create directory: %s", errno);
    }
}

[[noreturn]] void folder_busy(const char *folder) {
    ui_show_error("%s", folder_busy_text(folder).c_str());
    ui_end_process(1);
}

/* Removes the completion stamp and makes the removal durable before any
 * output file is written: a build stopped from here on leaves a folder that
 * is refused for reuse. */
void remove_stamp(const char *pspout) {
    const std::string stamp = join_path(pspout, "data-version.txt");
    while (g_unlink(stamp.c_str()) != 0 && errno != ENOENT) {
        build_report_errno(stamp.c_str(), 1, "Unable to remove the data version: %s", errno);
    }
    while (const int err = sync_folder(pspout)) {
        build_report_errno(pspout, 1, "%s", err);
    }
}

/* Removes the old bundle and makes the removal durable before the new
 * package takes the old one's name: from then until the new bundle is in
 * place the folder has no EBOOT.PBP, so a build stopped in between leaves a
 * folder that the PSP does not list and that is seen to be incomplete,
 * never a new package beside the bundle of another build (whose engine
 * module may not go with the package's scripts). */
void remove_old_bundle(const char *gameout) {
    const std::string bundle = join_path(gameout, "EBOOT.PBP");
    while (g_unlink(bundle.c_str()) != 0) {
        if (errno == ENOENT) return; /* a first build: nothing to remove */
        build_report_errno(bundle.c_str(), 1, "Unable to remove the old bundle: %s", errno);
    }
    while (const int err = sync_folder(gameout)) build_report_errno(gameout, 1, "%s", err);
}

}  // namespace

std::string folder_busy_text(const char *folder) {
    return std::string("Another build is using the folder ") + folder +
           ".\nWait until it has finished, or choose another folder.";
}

bool folder_in_use(const char *folder, bool writing) {
    /* The lock a build takes, tried and let go at once; no lock file is
     * made (a folder no build has held has none). */
    const std::string path = join_path(folder, kLockFileName);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool in_use = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        in_use = flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    close(fd);
    return in_use;
}

BuildLocks::~BuildLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        /* The file goes only while this build is its one holder; a build
         * that opened it meanwhile sees it gone and makes a new one. */
        if (it->exclusive || flock(it->fd, LOCK_EX | LOCK_NB) == 0) g_unlink(it->path.c_str());
        close(it->fd);
    }
    for (const FolderHold &hold : folders_) close(hold.fd);
}

BuildLocks::BuildLocks(BuildLocks &&other) noexcept
    : held_(std::move(other.held_)), folders_(std::move(other.folders_)) {
    other.held_.clear();
    other.folders_.clear();
}

bool BuildLocks::acquire(const char *folder, bool exclusive) {
    const std::string path = join_path(folder, kLockFileName);
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            if (!exclusive && (err == EROFS || err == EACCES || err == EPERM)) return false;
            build_report_errno(path.c_str(), 1, "Unable to create file: %s", err);
            continue;
        }
        if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) folder_busy(folder);
            build_report_errno(path.c_str(), 1, "Unable to lock the folder: %s", err);
            continue;
        }
        /* The build that held it may have removed the file between our
         * open and our lock: then the lock is on a file nobody else sees. */
        struct stat held, now;
        if (fstat(fd, &held) == 0 && g_stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            held_.push_back({fd, path, exclusive});
            return true;
        }
        close(fd);
    }
}

void BuildLocks::lock_output(const char *folder) {
    make_folder(folder);
    acquire(folder, true);
}

void BuildLocks::lock_input(const char *folder) {
    acquire(folder, false);
}

void BuildLocks::hold(const char *folder, bool writing) {
    FolderHold hold;
    if (hold_folder(folder, writing, &hold)) folders_.push_back(std::move(hold));
}

void BuildLocks::refuse_nested_builds() {
    const std::string other = conflicting_hold(folders_);
    if (!other.empty()) folder_busy(other.c_str());
}

void check_folder_writable(const char *folder) {
    const std::string probe = join_path(folder, "probe");
    for (;;) {
        TempFile file;
        const int err = file.create(probe);
        file.discard();
        if (!err) return;
        build_report_errno(folder, 1, "Unable to write in this folder: %s", err);
    }
}

void remove_leftover_temp_files(const char *folder, bool recursive) {
    GDir *dir = g_dir_open(folder, 0, nullptr);
    if (!dir) return;
    while (const gchar *name = g_dir_read_name(dir)) {
        const std::string path = join_path(folder, name);
        struct stat st;
        if (g_lstat(path.c_str(), &st) != 0) continue;
        if (is_temp_file_name(name) && !S_ISDIR(st.st_mode)) {
            while (g_unlink(path.c_str()) != 0 && errno != ENOENT) {
                build_report_errno(path.c_str(), 1, "Unable to remove a temporary file: %s", errno);
            }
        } else if (recursive && S_ISDIR(st.st_mode)) {
            remove_leftover_temp_files(path.c_str(), true);
        }
    }
    g_dir_close(dir);
}

BuildLocks start_generate_output(const char *pspout, const char *gameout, const char *pcdata) {
    BuildLocks locks;
    for (const char *folder : {pspout, gameout}) {
        make_folder(folder);
        locks.hold(folder, true);
    }
    if (pcdata) locks.hold(pcdata, false);
    locks.refuse_nested_builds();
    for (const char *folder : {pspout, gameout}) check_folder_writable(folder);
    locks.lock_output(pspout);
    locks.lock_output(gameout);
    remove_stamp(pspout);
    remove_leftover_temp_files(pspout, true);
    remove_leftover_temp_files(gameout, false);
    return locks;
}

void finish_generate_output(const char *pspout, const std::vector<std::string> &file_systems) {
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
        while (g_stat(folder.c_str(), &st) != 0) {
            build_report_errno(folder.c_str(), 1, "%s", errno);
        }
        if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) continue;
        flushed.push_back(st.st_dev);
        while (const int err = sync_file_system(folder)) {
            build_report_errno(folder.c_str(), 1, "%s", err);
        }
    }
    char version[16];
    const int n = std::snprintf(version, sizeof(version), "%d", kDataVersion);
    TempFile stamp = build_stage_file(pspout, "data-version.txt", version, n);
    build_commit_file(stamp);
}

BuildLocks start_reuse_output(const char *pspin, const char *gameout) {
    make_folder(gameout);
    BuildLocks locks;
    locks.hold(pspin, false);
    locks.hold(gameout, true);
    locks.refuse_nested_builds();
    check_folder_writable(gameout);
    locks.lock_input(pspin);
    locks.lock_output(gameout);
    remove_leftover_temp_files(gameout, false);
    return locks;
}

void build_game_files(const char *pspdata, const char *gameout, double progress_min,
                      double progress_max, const EngineFiles &engine) {
    TraceSpan writing("EBOOT.PBP");
    TempFile eboot = stage_eboot(pspdata, gameout, engine);
    writing.end();
    TraceSpan packing("package");
    TempFile package = stage_package(pspdata, gameout, progress_min, progress_max, engine);
    packing.end();
    TraceSpan renaming("rename game files");
    remove_old_bundle(gameout);
    commit_package(package);
    build_commit_file(eboot);
}

}  // namespace ostevin

/*
 * Memory Sticks among the mounts (stick-mounts.h): the system's mount
 * table through GIO, a look at each mount's root, and the unmount.
 */
#include "stick-mounts.h"

#include "atomic-file.h"

#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ostevin {

namespace {

/* File systems that are not looked into: a stat of a network mount's root
 * can hang for minutes. */
bool network_type(const std::string &type) {
    static const char *const kNetwork[] = {
        "nfs", "nfs4", "cifs",  "smb3",       "smbfs",           "9p",
        "afs", "ceph", "davfs", "fuse.sshfs", "fuse.gvfsd-fuse", "fuse.rclone"};
    for (const char *t : kNetwork) {
        if (type == t) return true;
    }
    return false;
}

bool fat_type(const std::string &type) {
    return type == "vfat" || type == "msdos" || type == "exfat" || type == "fuseblk" ||
           type == "fuse.fusefat" || type == "fuse.exfat";
}

/* Whether folder holds a folder "PSP", any letter case. */
bool holds_psp_folder(const std::string &folder) {
    GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char *name = g_dir_read_name(dir)) {
        if (g_ascii_strcasecmp(name, "PSP") == 0 &&
            g_file_test((folder + "/" + name).c_str(), G_FILE_TEST_IS_DIR)) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

/* Whether the block device is one a user plugs in (a card reader, a PSP
 * in USB mode): its disk's "removable" flag in /sys. */
bool removable_device(const std::string &device) {
    if (device.rfind("/dev/", 0) != 0) return false;
    char *real = realpath(device.c_str(), nullptr);
    if (!real) return false;
    const std::string name = std::strrchr(real, '/') + 1;
    std::free(real);
    char *sys = realpath(("/sys/class/block/" + name).c_str(), nullptr);
    if (!sys) return false;
    std::string disk = sys;
    std::free(sys);
    if (g_file_test((disk + "/partition").c_str(), G_FILE_TEST_EXISTS)) disk = folder_of(disk);
    gchar *flag = nullptr;
    const bool removable =
        g_file_get_contents((disk + "/removable").c_str(), &flag, nullptr, nullptr) &&
        flag[0] == '1';
    g_free(flag);
    return removable;
}

}  // namespace

std::vector<StickMount> find_sticks() {
    std::vector<StickMount> with_psp, fresh;
    GList *mounts = g_unix_mounts_get(nullptr);
    for (GList *l = mounts; l; l = l->next) {
        auto *entry = static_cast<GUnixMountEntry *>(l->data);
        StickMount m;
        m.root = g_unix_mount_get_mount_path(entry);
        m.device = g_unix_mount_get_device_path(entry);
        m.fs_type = g_unix_mount_get_fs_type(entry);
        const bool internal = g_unix_mount_is_system_internal(entry);
        if (internal || network_type(m.fs_type) || m.root == "/") continue;
        m.has_psp_folder = holds_psp_folder(m.root);
        if (m.has_psp_folder) {
            with_psp.push_back(m);
        } else if (fat_type(m.fs_type) && removable_device(m.device)) {
            fresh.push_back(m);
        }
    }
    g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
    with_psp.insert(with_psp.end(), fresh.begin(), fresh.end());
    return with_psp;
}

StickResult stick_for_path(const std::string &path, StickMount &stick) {
    char *real = realpath(path.c_str(), nullptr);
    if (!real) {
        return StickResult{
            StickResult::What::no_stick, path, errno,
            "Cannot use " + path + " as the Memory Stick: " + system_error_text(errno) + "."};
    }
    std::string at = real;
    std::free(real);
    struct stat st;
    if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return StickResult{StickResult::What::no_stick, path, ENOTDIR,
                           "Cannot use " + path + " as the Memory Stick: it is not a folder."};
    }
    const dev_t dev = st.st_dev;
    /* Up to the mount point: the first folder that holds PSP. */
    std::string mount_point;
    for (std::string p = at;;) {
        if (holds_psp_folder(p)) {
            stick.root = p;
            stick.has_psp_folder = true;
            break;
        }
        const std::string up = folder_of(p);
        struct stat ust;
        if (p == "/" || stat(up.c_str(), &ust) != 0 || ust.st_dev != dev) {
            mount_point = p;
            break;
        }
        p = up;
    }
    if (!stick.has_psp_folder) {
        if (mount_point != at || at == "/") {
            return StickResult{StickResult::What::no_stick, path, ENOENT,
                               path +
                                   " is not on a Memory Stick: neither it nor a folder above it "
                                   "holds a PSP folder, and it is not where a stick is "
                                   "mounted."};
        }
        stick.root = at;
    }
    /* The mount's type and device, when the table knows it. */
    GUnixMountEntry *entry = g_unix_mount_at(stick.root.c_str(), nullptr);
    if (entry) {
        stick.device = g_unix_mount_get_device_path(entry);
        stick.fs_type = g_unix_mount_get_fs_type(entry);
        g_unix_mount_free(entry);
    }
    return {};
}

std::string stick_description(const StickMount &stick) {
    std::string text = stick.root;
    if (!stick.fs_type.empty()) {
        text += " (" + stick.fs_type;
        if (!stick.device.empty()) text += ", " + stick.device;
        text += ")";
    }
    if (!stick.has_psp_folder) text += ", no PSP folder yet";
    return text;
}

namespace {

struct AsyncEnd {
    GMainLoop *loop;
    GError *error = nullptr;
    bool ok = false;
    bool eject = false;
};

void on_unmounted(GObject *source, GAsyncResult *result, gpointer data) {
    auto *end = static_cast<AsyncEnd *>(data);
    GMount *mount = G_MOUNT(source);
    end->ok = end->eject ? g_mount_eject_with_operation_finish(mount, result, &end->error)
                         : g_mount_unmount_with_operation_finish(mount, result, &end->error);
    g_main_loop_quit(end->loop);
}

/* GIO's mount at root, or null. */
GMount *gio_mount_at(const std::string &root) {
    GVolumeMonitor *monitor = g_volume_monitor_get();
    GList *mounts = g_volume_monitor_get_mounts(monitor);
    GMount *found = nullptr;
    for (GList *l = mounts; l; l = l->next) {
        GFile *file = g_mount_get_root(G_MOUNT(l->data));
        gchar *path = g_file_get_path(file);
        if (!found && path && root == path) found = G_MOUNT(g_object_ref(l->data));
        g_free(path);
        g_object_unref(file);
    }
    g_list_free_full(mounts, g_object_unref);
    g_object_unref(monitor);
    return found;
}

bool run_unmount(const char *program, const std::string &root, std::string &said) {
    const gchar *argv[] = {program, "-u", root.c_str(), nullptr};
    const gchar *umount_argv[] = {program, root.c_str(), nullptr};
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    const bool is_fusermount = std::strcmp(program, "fusermount") == 0;
    const bool ran =
        g_spawn_sync(nullptr, const_cast<gchar **>(is_fusermount ? argv : umount_argv), nullptr,
                     G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    bool ok = false;
    if (!ran) {
        said = error->message;
        g_error_free(error);
    } else {
        ok = g_spawn_check_wait_status(status, nullptr);
        said = g_strstrip(err);
    }
    g_free(out);
    g_free(err);
    return ok;
}

}  // namespace

StickResult eject_stick(const std::string &root, std::string &message) {
    /* Best effort: the unmount flushes what this could not. */
    (void)sync_file_system(root);
    if (GMount *mount = gio_mount_at(root)) {
        AsyncEnd end{g_main_loop_new(nullptr, FALSE)};
        end.eject = g_mount_can_eject(mount);
        if (end.eject) {
            g_mount_eject_with_operation(mount, G_MOUNT_UNMOUNT_NONE, nullptr, nullptr,
                                         on_unmounted, &end);
        } else {
            g_mount_unmount_with_operation(mount, G_MOUNT_UNMOUNT_NONE, nullptr, nullptr,
                                           on_unmounted, &end);
        }
        g_main_loop_run(end.loop);
        g_main_loop_unref(end.loop);
        g_object_unref(mount);
        if (end.ok) {
            message =
                end.eject ? "The Memory Stick was ejected." : "The Memory Stick was unmounted.";
            return {};
        }
        message = "Could not eject the Memory Stick at " + root + ": " + end.error->message + ".";
        g_error_free(end.error);
        return StickResult{StickResult::What::eject, root, EBUSY, message};
    }
    std::string said;
    bool ok = run_unmount("umount", root, said);
    if (!ok) {
        std::string fuse_said;
        if (run_unmount("fusermount", root, fuse_said)) {
            ok = true;
        }
    }
    if (ok) {
        message = "The Memory Stick was unmounted.";
        return {};
    }
    message = "Could not eject the Memory Stick at " + root + (said.empty() ? "" : ": " + said) +
              ". It was flushed: unmount it in your file manager before you unplug it.";
    return StickResult{StickResult::What::eject, root, EBUSY, message};
}

MountWatch::MountWatch(std::function<void()> on_change, unsigned look_seconds)
    : on_change_(std::move(on_change)) {
    GUnixMountMonitor *monitor = g_unix_mount_monitor_get();
    monitor_ = monitor;
    handler_ = g_signal_connect(monitor, "mounts-changed",
                                G_CALLBACK(+[](GUnixMountMonitor *, gpointer self) {
                                    static_cast<MountWatch *>(self)->on_change_();
                                }),
                                this);
    timer_ = g_timeout_add_seconds(
        look_seconds,
        +[](gpointer self) -> gboolean {
            static_cast<MountWatch *>(self)->on_change_();
            return TRUE;
        },
        this);
}

MountWatch::~MountWatch() {
    g_source_remove(timer_);
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
}

}  // namespace ostevin

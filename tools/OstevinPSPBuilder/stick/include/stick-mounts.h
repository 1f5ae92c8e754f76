/*
 * Finding Memory Sticks among the mounted file systems, and ejecting one.
 *
 * A stick is a mount whose root holds a folder "PSP" (any letter case), as
 * a PSP in USB mode or a card reader shows it.  A removable FAT or exFAT
 * volume without that folder may be a fresh stick; it is offered too, but
 * marked, so that a front end asks before it uses one.
 */
#ifndef OSTEVIN_STICK_MOUNTS_H
#define OSTEVIN_STICK_MOUNTS_H

#include "stick-copy.h"

#include <functional>
#include <string>
#include <vector>

namespace ostevin {

struct StickMount {
    std::string root;    /* the mount point */
    std::string device;  /* what is mounted ("/dev/sdb1", "fusefat") */
    std::string fs_type; /* "vfat", "exfat", "fuse.fusefat", ... */
    bool has_psp_folder = false;
};

/* The sticks in the system's mount table, those with a PSP folder first,
 * each group in the table's order.  Network and system mounts are not
 * looked into. */
std::vector<StickMount> find_sticks();

/* The stick that holds path, which is its mount point or any folder on it:
 * the nearest folder from path up to its mount point that holds a "PSP"
 * folder, or the mount point itself.  A folder that is neither on a mount
 * with a PSP folder nor a mount point is refused (no_stick). */
StickResult stick_for_path(const std::string &path, StickMount &stick);

/* "/media/u/STICK (vfat, /dev/sdb1)". */
std::string stick_description(const StickMount &stick);

/* Flushes and unmounts the stick mounted at root: through GIO when it
 * knows the mount (ejecting the device where it can be), else with the
 * system's umount.  message (set either way) says what happened. */
StickResult eject_stick(const std::string &root, std::string &message);

/* While it lives, calls on_change from the main loop of the thread that
 * made it whenever the system's mount table changes, and every few seconds
 * besides (a PSP folder made on a mounted stick changes no table). */
class MountWatch {
  public:
    MountWatch(std::function<void()> on_change, unsigned look_seconds = 2);
    ~MountWatch();
    MountWatch(const MountWatch &) = delete;
    MountWatch &operator=(const MountWatch &) = delete;

  private:
    std::function<void()> on_change_;
    void *monitor_ = nullptr; /* the GUnixMountMonitor */
    unsigned long handler_ = 0;
    unsigned timer_ = 0;
};

}  // namespace ostevin

#endif

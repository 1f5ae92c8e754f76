/*
 * Holds on the folders of running builds, by which no build starts in a
 * folder inside or around another's: one would pack the other's half-made
 * files, or remove them as a stopped build's leftovers.  A build holds each
 * of its folders by a lock on the folder itself, shared where it only
 * reads the folder and exclusive where it writes it; no file is made for
 * it.  Once it holds them all, it looks at the folders above each and at
 * every folder below it (links not followed): another build's hold on one
 * of them, where either of the two writes, refuses the start.  As each
 * build holds before it looks, of two builds that start at once at least
 * one sees the other.
 */
#ifndef OSTEVIN_FOLDER_HOLDS_H
#define OSTEVIN_FOLDER_HOLDS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostevin {

struct FolderHold {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    bool writing = false;
};

/* Holds folder for writing or reading.  False, with nothing held, where
 * the folder cannot be opened or its file system keeps no such locks: the
 * hold is a guard against mistakes, and the lock file decides who has the
 * folder itself. */
bool hold_folder(const char *folder, bool writing, FolderHold *hold);

/* The first folder above or below one of held (not one of held itself)
 * that another build holds in a way that conflicts; empty when there is
 * none. */
std::string conflicting_hold(const std::vector<FolderHold> &held);

/* The same look for one folder before a build holds anything (the window
 * asks when a folder is chosen): the folder above or below folder that
 * another build holds in a way that conflicts with writing or reading
 * folder; empty when there is none or folder cannot be opened.  Nothing
 * is held, so that the look never makes a starting build refuse. */
std::string conflicting_hold_around(const char *folder, bool writing);

}  // namespace ostevin

#endif

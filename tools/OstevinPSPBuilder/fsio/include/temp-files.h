/*
 * The temporary files a build has made and not yet renamed into place or
 * removed, and the lock files by which it holds its folders, so that a
 * build stopped at any moment (a signal, the window closed, memory run
 * out) can remove them.
 *
 * A file is known by its path, or by its name in a folder open at a
 * descriptor (folder; AT_FDCWD for a path), which its writer keeps open
 * until the file is forgotten.
 */
#ifndef OSTEVIN_TEMP_FILES_H
#define OSTEVIN_TEMP_FILES_H

#include <fcntl.h>

#include <functional>
#include <string>

namespace ostevin {

/* Runs open_file (which makes the file at path and returns its descriptor,
 * or -1 with errno set) and records the file when it was made, both under
 * the lock that a stop takes: a stop comes before the file is made or after
 * it is recorded, so it neither leaves a file it does not know of nor
 * removes one that another writer made under that name.  Returns the
 * descriptor, or minus the errno value. */
int temp_file_open(const std::string &path, const std::function<int()> &open_file,
                   int folder = AT_FDCWD);
/* Removes a recorded file and forgets it, under the same lock. */
void temp_file_remove(const std::string &path, int folder = AT_FDCWD);
/* Runs rename (which puts the file in place and returns 0 or an errno
 * value) and forgets the file when it succeeds, both under the lock that a
 * stop takes: a stop never removes a file that is being renamed. */
int temp_file_rename(const std::string &path, const std::function<int()> &rename,
                     int folder = AT_FDCWD);

/* Records a lock file the process holds: fd, open on path, is locked with
 * flock (exclusive, or else shared).  The record owns fd. */
void lock_file_held(const std::string &path, int fd, bool exclusive);
/* Releases the recorded lock of fd and forgets it: the file is removed
 * while this process is its one holder (a build that opened it meanwhile
 * sees it gone and makes a new one), then fd is closed. */
void lock_file_release(int fd);

/* For a stop: removes every recorded temporary file, releases and removes
 * every recorded lock file, and keeps the lock, so that no file is made or
 * renamed afterwards.  Only the process's end follows. */
void remove_temp_files_and_hold();

}  // namespace ostevin

#endif

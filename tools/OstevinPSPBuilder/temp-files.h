/*
 * The temporary files a build has made and not yet renamed into place or
 * removed, so that a build stopped by a signal can remove them.
 */
#ifndef OSTEVIN_TEMP_FILES_H
#define OSTEVIN_TEMP_FILES_H

#include <functional>
#include <string>

/* Records a temporary file about to be made (before it is created, so that
 * a stop in between removes it too). */
void temp_file_made(const std::string &path);
/* Forgets a temporary file that was removed. */
void temp_file_gone(const std::string &path);
/* Runs rename (which puts the file in place and returns 0 or an errno
 * value) and forgets the file when it succeeds, both under the lock that a
 * stop takes: a stop never removes a file that is being renamed. */
int temp_file_rename(const std::string &path, const std::function<int()> &rename);

/* For a stop: removes every recorded file and keeps the lock, so that no
 * file is made or renamed afterwards.  Only the process's end follows. */
void remove_temp_files_and_hold();

#endif

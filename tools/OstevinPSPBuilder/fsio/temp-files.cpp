#include "temp-files.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace ostevin {

namespace {

/* The one record of the process: a signal may stop the build anywhere. */
struct Record {
    std::mutex mutex;
    std::set<std::string> paths;
};

Record &record() {
    static Record r;
    return r;
}

}  // namespace

int temp_file_open(const std::string &path, const std::function<int()> &open_file) {
    std::lock_guard lock(record().mutex);
    const int fd = open_file();
    if (fd < 0) return -errno;
    record().paths.insert(path);
    return fd;
}

void temp_file_remove(const std::string &path) {
    std::lock_guard lock(record().mutex);
    unlink(path.c_str());
    record().paths.erase(path);
}

int temp_file_rename(const std::string &path, const std::function<int()> &rename) {
    std::lock_guard lock(record().mutex);
    const int err = rename();
    if (err == 0) record().paths.erase(path);
    return err;
}

void remove_temp_files_and_hold() {
    record().mutex.lock();
    for (const std::string &path : record().paths) unlink(path.c_str());
}

}  // namespace ostevin

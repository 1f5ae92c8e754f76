#include "temp-files.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace ostevin {

namespace {

/* A recorded file: its folder's descriptor (AT_FDCWD) and its path. */
using Recorded = std::pair<int, std::string>;

/* The one record of the process: a signal may stop the build anywhere. */
struct Record {
    std::mutex mutex;
    std::set<Recorded> files;
};

Record &record() {
    static Record r;
    return r;
}

void remove_file(const Recorded &file) {
    if (file.first == AT_FDCWD) {
        unlink(file.second.c_str());
    } else {
        unlinkat(file.first, file.second.c_str(), 0);
    }
}

}  // namespace

int temp_file_open(const std::string &path, const std::function<int()> &open_file, int folder) {
    std::lock_guard lock(record().mutex);
    const int fd = open_file();
    if (fd < 0) return -errno;
    record().files.emplace(folder, path);
    return fd;
}

void temp_file_remove(const std::string &path, int folder) {
    std::lock_guard lock(record().mutex);
    Recorded file(folder, path);
    remove_file(file);
    record().files.erase(file);
}

int temp_file_rename(const std::string &path, const std::function<int()> &rename, int folder) {
    std::lock_guard lock(record().mutex);
    const int err = rename();
    if (err == 0) record().files.erase(Recorded(folder, path));
    return err;
}

void remove_temp_files_and_hold() {
    record().mutex.lock();
    for (const Recorded &file : record().files) remove_file(file);
}

}  // namespace ostevin

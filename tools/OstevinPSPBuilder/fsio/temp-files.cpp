#include "temp-files.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace ostevin {

namespace {

/* A recorded file: its folder's descriptor (AT_FDCWD) and its path. */
using Recorded = std::pair<int, std::string>;

/* A lock file held: its path, its descriptor, and how it is held. */
struct Lock {
    std::string path;
    int fd;
    bool exclusive;
};

/* The one record of the process: a signal may stop the build anywhere.
 * Makers, renamers and removers of files share the gate, each holding it
 * over its call and its change of the record, so that they never wait for
 * one another's calls (a batch's thousand renames would hold up every
 * worker's next file); a stop takes it alone, and is let in before any
 * maker that comes after it (the gate prefers the one who takes it alone).
 * The set itself has a mutex of its own, held only to change it. */
struct Record {
    Record() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&gate, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    pthread_rwlock_t gate;
    std::mutex mutex;
    std::set<Recorded> files;
    std::vector<Lock> locks; /* in the order taken */
};

Record &record() {
    static Record r;
    return r;
}

/* Holds the gate shared for its lifetime. */
class SharedGate {
  public:
    SharedGate() { pthread_rwlock_rdlock(&record().gate); }
    ~SharedGate() { pthread_rwlock_unlock(&record().gate); }
    SharedGate(const SharedGate &) = delete;
    SharedGate &operator=(const SharedGate &) = delete;
};

void remove_file(const Recorded &file) {
    if (file.first == AT_FDCWD) {
        unlink(file.second.c_str());
    } else {
        unlinkat(file.first, file.second.c_str(), 0);
    }
}

void release(const Lock &lock) {
    if (lock.exclusive || flock(lock.fd, LOCK_EX | LOCK_NB) == 0) unlink(lock.path.c_str());
    close(lock.fd);
}

}  // namespace

int temp_file_open(const std::string &path, const std::function<int()> &open_file, int folder) {
    SharedGate gate;
    const int fd = open_file();
    if (fd < 0) return -errno;
    std::lock_guard lock(record().mutex);
    record().files.emplace(folder, path);
    return fd;
}

void temp_file_remove(const std::string &path, int folder) {
    SharedGate gate;
    Recorded file(folder, path);
    remove_file(file);
    std::lock_guard lock(record().mutex);
    record().files.erase(file);
}

int temp_file_rename(const std::string &path, const std::function<int()> &rename, int folder) {
    SharedGate gate;
    const int err = rename();
    if (err != 0) return err;
    std::lock_guard lock(record().mutex);
    record().files.erase(Recorded(folder, path));
    return 0;
}

void lock_file_held(const std::string &path, int fd, bool exclusive) {
    SharedGate gate;
    std::lock_guard lock(record().mutex);
    record().locks.push_back({path, fd, exclusive});
}

void lock_file_release(int fd) {
    SharedGate gate;
    std::lock_guard lock(record().mutex);
    std::vector<Lock> &locks = record().locks;
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it->fd != fd) continue;
        release(*it);
        locks.erase(it);
        return;
    }
}

void remove_temp_files_and_hold() {
    pthread_rwlock_wrlock(&record().gate);
    std::lock_guard lock(record().mutex);
    for (const Recorded &file : record().files) remove_file(file);
    /* The last taken first, as a build lets go of them. */
    for (auto it = record().locks.rbegin(); it != record().locks.rend(); ++it) release(*it);
}

}  // namespace ostevin

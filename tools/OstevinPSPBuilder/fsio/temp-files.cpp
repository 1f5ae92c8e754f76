#include "temp-files.h"

#include "frontend.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <list>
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

void remove_temp_files_at_end();

/* The one record of the process: a signal may stop the build anywhere,
 * and memory may run out anywhere.
 * Makers, renamers and removers of files share the gate, each holding it
 * over its call and its change of the record, so that they never wait for
 * one another's calls (a batch's thousand renames would hold up every
 * worker's next file); a stop takes it alone, and is let in before any
 * maker that comes after it (the gate prefers the one who takes it alone).
 * The record itself has mutexes of its own, held only to change it, and
 * never over anything that takes memory or waits: the end for want of
 * memory takes them from wherever memory ran out.  The files are kept in
 * shards by path, each with its mutex, so that the workers making files
 * and the thread renaming a batch seldom wait for one another there; the
 * record's own mutex keeps the locks, and a stop takes it, then every
 * shard's in turn. */
struct FileShard {
    std::mutex mutex;
    std::set<Recorded> files;
};

constexpr size_t kFileShards = 16;

struct Record {
    Record() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&gate, &attr);
        pthread_rwlockattr_destroy(&attr);
        ui_set_out_of_memory_end(remove_temp_files_at_end);
    }
    pthread_rwlock_t gate;
    std::mutex mutex;
    FileShard shards[kFileShards];
    std::list<Lock> locks; /* in the order taken */
    bool removed = false;  /* by a stop or the end: nothing is left to do */
};

Record &record() {
    static Record r;
    return r;
}

FileShard &shard_of(const std::string &path) {
    return record().shards[std::hash<std::string>{}(path) % kFileShards];
}

/* How deep the calling thread is in the gate (a recorded call may run out
 * of memory inside it). */
thread_local int gate_depth = 0;

/* Holds the gate shared for its lifetime. */
class SharedGate {
  public:
    SharedGate() {
        pthread_rwlock_rdlock(&record().gate);
        gate_depth++;
    }
    ~SharedGate() {
        gate_depth--;
        pthread_rwlock_unlock(&record().gate);
    }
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
    /* The record's entry is made first: what it takes is not taken under
     * the mutex. */
    std::set<Recorded> entry;
    entry.emplace(folder, path);
    FileShard &shard = shard_of(path);
    SharedGate gate;
    const int fd = open_file();
    if (fd < 0) return -errno;
    std::lock_guard lock(shard.mutex);
    shard.files.insert(entry.extract(entry.begin()));
    return fd;
}

void temp_file_remove(const std::string &path, int folder) {
    const Recorded file(folder, path);
    FileShard &shard = shard_of(path);
    SharedGate gate;
    remove_file(file);
    std::lock_guard lock(shard.mutex);
    shard.files.erase(file);
}

int temp_file_rename(const std::string &path, const std::function<int()> &rename, int folder) {
    const Recorded file(folder, path);
    FileShard &shard = shard_of(path);
    SharedGate gate;
    const int err = rename();
    if (err != 0) return err;
    std::lock_guard lock(shard.mutex);
    shard.files.erase(file);
    return 0;
}

void lock_file_held(const std::string &path, int fd, bool exclusive) {
    std::list<Lock> entry;
    entry.push_back({path, fd, exclusive});
    SharedGate gate;
    std::lock_guard lock(record().mutex);
    record().locks.splice(record().locks.end(), entry);
}

void lock_file_release(int fd) {
    SharedGate gate;
    std::lock_guard lock(record().mutex);
    std::list<Lock> &locks = record().locks;
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it->fd != fd) continue;
        release(*it);
        locks.erase(it);
        return;
    }
}

namespace {

/* Removes every recorded file and releases every lock, once; the caller
 * holds the record's mutex.  Takes no memory. */
void remove_all(Record &r) {
    if (r.removed) return;
    r.removed = true;
    for (FileShard &shard : r.shards) {
        std::lock_guard lock(shard.mutex);
        for (const Recorded &file : shard.files) remove_file(file);
    }
    /* The last taken first, as a build lets go of them. */
    for (auto it = r.locks.rbegin(); it != r.locks.rend(); ++it) release(*it);
}

/* The end for want of memory (ui_set_out_of_memory_end): what a stop
 * does, from any thread.  The gate is taken alone unless this thread is
 * inside it (memory ran out in a recorded call), and waited for two
 * seconds at the most (another thread may have run out inside it, and
 * waits for this end): then the files are removed while the makers still
 * go on, as well as can be done. */
void remove_temp_files_at_end() {
    Record &r = record();
    if (gate_depth == 0) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 2;
        (void)pthread_rwlock_clockwrlock(&r.gate, CLOCK_MONOTONIC, &until);
    }
    std::lock_guard lock(r.mutex);
    remove_all(r);
}

}  // namespace

void remove_temp_files_and_hold() {
    pthread_rwlock_wrlock(&record().gate);
    std::lock_guard lock(record().mutex);
    remove_all(record());
}

}  // namespace ostevin

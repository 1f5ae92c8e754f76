/*
 * What changes in a folder tree while a build works in it, so that a step
 * at the build's end can tell, without listing the tree again, that it
 * holds what the build expects.
 *
 * The watch lists the tree once, every folder watched by the system
 * (inotify) from before it is listed, so that each change made after the
 * listing saw a folder is reported.  A thread of the watch takes the
 * changes as they come (the system keeps only so many) and asks the
 * caller's judge whether each is one it expects, such as the build's own
 * writes.  finish() returns once every change made before it was called
 * has been judged: whether the tree can still be taken as listed, changed
 * only as the judge allowed.
 *
 * Only what the system reports can be trusted: the watch says nothing
 * (watching() is false) when a folder of the tree lies on a file system
 * others may change behind the system's back (a network one, or one a
 * program serves, which are not reported), or when the system refuses a
 * watch.  It never follows a link: a tree that holds one is not listed,
 * since the files behind it change where no watch sees.  A folder made,
 * removed or moved inside the tree, a change lost by the system (too many
 * at once) and a watched folder that goes make the tree changed,
 * whatever the judge says.
 */
#ifndef OSTEVIN_FOLDER_WATCH_H
#define OSTEVIN_FOLDER_WATCH_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

namespace ostevin {

class FolderWatch {
  public:
    /* A change to a file of the tree (not a folder). */
    enum class Change {
        created, /* made under its name (an open that creates it, a link) */
        moved_in,
        removed, /* deleted, or moved away */
        written, /* its bytes or its length */
    };
    /* Whether a change to the file at path (below the root, "/" between
     * names) is expected; called on the watch's thread only, in the order
     * the changes were made. */
    using Judge = std::function<bool(const std::string &path, Change change)>;
    /* A file met by the listing: its path below the root, and its folder
     * (an open descriptor, for fstatat) with its name in it. */
    using Found = std::function<void(const std::string &path, int folder, const char *name)>;

    FolderWatch() = default;
    /* Stops the watch (as finish()). */
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    /* Lists the tree at root, calling found for every regular file (other
     * kinds but folders are passed over), and watches it for judge.  False
     * when the tree cannot be listed whole: a link in it, a folder that
     * cannot be opened or read; nothing is watched then.  The watch may
     * still be off (watching()): the listing holds. */
    bool start(const std::string &root, const Found &found, Judge judge);
    /* Whether every folder of the tree is watched. */
    bool watching() const { return watching_; }
    /* Ends the watch once every change made before the call has been
     * judged: true when the watch was on, and every change was expected
     * and reported.  A second call returns the first's answer. */
    bool finish();

  private:
    bool list(int folder_fd, const std::string &path, const std::string &rel, const Found &found);
    void add_watch(int folder_fd, const std::string &path, const std::string &rel);
    void run();
    /* Judges the events read into buf; false once one is not expected. */
    bool judge_events(const char *buf, size_t length);
    void stop();

    int inotify_ = -1;
    int wake_ = -1; /* eventfd: finish() */
    bool watching_ = false;
    bool finished_ = false;
    bool answer_ = false;
    std::atomic<bool> unchanged_{true};
    Judge judge_;
    std::unordered_map<int, std::string> folders_; /* watch to path below the root */
    std::thread thread_;
};

}  // namespace ostevin

#endif

#include "folder-watch.h"
#include "test-support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

using Change = FolderWatch::Change;
using Seen = std::vector<std::pair<std::string, Change>>;

void make_tree(const fs::path &root) {
    write_file(root / "a.txt", "a");
    write_file(root / "sub/b.txt", "b");
    write_file(root / "sub/deeper/c.txt", "c");
}

/* Starts a watch of root whose judge records every change and expects
 * all but those of names starting with "bad"; the files listed go to
 * listed. */
bool start_watch(FolderWatch &watch, const fs::path &root, Seen &seen,
                 std::set<std::string> *listed = nullptr) {
    return watch.start(
        root.string(),
        [=](const std::string &path, int folder, const char *name) {
            struct stat st;
            EXPECT_EQ(fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW), 0) << path;
            if (listed) listed->insert(path);
        },
        [&seen](const std::string &path, Change change) {
            seen.emplace_back(path, change);
            return fs::path(path).filename().string().rfind("bad", 0) != 0;
        });
}

}  // namespace

TEST(FolderWatch, ListsTheTreeAndRefusesOneWithALink) {
    TempDir dir;
    make_tree(dir.path());
    FolderWatch watch;
    Seen seen;
    std::set<std::string> listed;
    ASSERT_TRUE(start_watch(watch, dir.path(), seen, &listed));
    EXPECT_EQ(listed, (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
    const bool watching = watch.watching();
    EXPECT_EQ(watch.finish(), watching) << "nothing changed";
    EXPECT_EQ(watch.finish(), watching) << "the same answer again";
    EXPECT_TRUE(seen.empty());
    /* Behind a link the files change where no watch sees. */
    for (const bool to_folder : {false, true}) {
        SCOPED_TRACE(to_folder ? "a link to a folder" : "a link to a file");
        TempDir linked;
        make_tree(linked.path());
        if (to_folder) {
            fs::create_directory_symlink(dir.path(), linked.path() / "sub/elsewhere");
        } else {
            fs::create_symlink(dir.path() / "a.txt", linked.path() / "sub/deeper/link.txt");
        }
        FolderWatch refused;
        EXPECT_FALSE(start_watch(refused, linked.path(), seen));
        EXPECT_FALSE(refused.finish());
    }
    if (!watching) GTEST_SKIP() << "the test folder's file system is not watched";
}

/* Every change made before finish() is judged, in order: a file's own
 * changes as the judge says, any change of a folder as a change. */
TEST(FolderWatch, JudgesEveryChangeMadeBeforeTheFinish) {
    struct Case {
        const char *what;
        std::function<void(const fs::path &root)> change;
        bool unchanged;
        Seen seen; /* what the judge saw, in order */
    };
    const std::vector<Case> cases = {
        {"a file written beside and renamed over another",
         [](const fs::path &root) {
             const int fd = open((root / "sub/.new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "new", 3), 3);
             ASSERT_EQ(close(fd), 0);
             fs::rename(root / "sub/.new", root / "sub/b.txt");
         },
         true,
         {{"sub/.new", Change::created},
          {"sub/.new", Change::written},
          {"sub/.new", Change::written},
          {"sub/.new", Change::removed},
          {"sub/b.txt", Change::moved_in}}},
        {"a file the judge does not expect",
         [](const fs::path &root) { write_file(root / "sub/deeper/bad.txt", ""); },
         false,
         {{"sub/deeper/bad.txt", Change::created}}},
        {"a file removed, then its folder",
         [](const fs::path &root) {
             fs::remove(root / "sub/deeper/c.txt");
             fs::remove(root / "sub/deeper");
         },
         false,
         {{"sub/deeper/c.txt", Change::removed}}},
        {"a folder made",
         [](const fs::path &root) { fs::create_directory(root / "new"); },
         false,
         {}},
        {"a folder moved in",
         [](const fs::path &root) {
             fs::create_directory(root.parent_path() / (root.filename().string() + "-other"));
             fs::rename(root.parent_path() / (root.filename().string() + "-other"),
                        root / "sub/other");
         },
         false,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_tree(dir / "tree");
        FolderWatch watch;
        Seen seen;
        ASSERT_TRUE(start_watch(watch, dir / "tree", seen));
        if (!watch.watching()) GTEST_SKIP() << "the test folder's file system is not watched";
        ASSERT_NO_FATAL_FAILURE(c.change(dir / "tree"));
        EXPECT_EQ(watch.finish(), c.unchanged);
        EXPECT_EQ(seen, c.seen);
    }
}

/*
 * What a crash or a power loss can leave of a build.  The build runs under
 * the fault library's trace (support/io-faults.cpp), which records every
 * call that makes, writes, renames, removes or flushes a file, in the order
 * done.  The trace is then checked twice:
 *
 *  - the flush order: every file that takes a final name had its data
 *    flushed before the rename, the folders of the PSP data folder were
 *    flushed before the stamp, and the stamp comes last;
 *  - the crash states: the calls are replayed, one at a time, onto a model
 *    of the folders as they were before the build, and every state that a
 *    crash could leave on the disk is judged.  A file system keeps what was
 *    flushed; of what was not, it may keep everything or only a part, in
 *    any order: data not flushed may be lost under a name that was kept.
 *    Two states are judged after each call, the extremes of that: every
 *    call so far reached the disk (and unflushed data did not), and only
 *    what was flushed before the call reached it, with that call alone
 *    after it.  Each must hold the old pair, the new pair or no bundle in
 *    the game folder, a stamp only over the finished PSP data folder, and
 *    never a partial file under a final name.
 */
#include "atomic-file.h"
#include "test-support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ostevin;

namespace {

struct Call {
    std::string op, path, to;
};

std::vector<Call> read_trace(const fs::path &file) {
    std::vector<Call> calls;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        Call c;
        std::istringstream fields(line);
        std::getline(fields, c.op, '\t');
        std::getline(fields, c.path, '\t');
        std::getline(fields, c.to, '\t');
        calls.push_back(c);
    }
    return calls;
}

std::string folder_part(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}
std::string name_part(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}
bool below(const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}
/* A name a file keeps: not a temporary file's, not the lock's. */
bool final_name(const std::string &path) {
    const std::string name = name_part(path);
    return !is_temp_file_name(name.c_str()) && name != kLockFileName;
}

/* The folders of a build replayed from its trace onto what they held
 * before it: the names as the build saw them, and the names sure to be on
 * the disk (those whose folder was flushed after they changed). */
class Replay {
  public:
    using Names = std::map<std::string, int>; /* path to inode */

    /* before: the files in the folders before the build. */
    Replay(const fs::path &psp, const fs::path &game, const std::set<std::string> &before)
        : psp_(psp.string()), game_(game.string()) {
        for (const std::string &path : before) names_[path] = new_inode(true);
        durable_ = names_;
    }

    /* Applies call k of the trace; faults of the flush order it shows go
     * to faults. */
    void step(const Call &c, size_t k, std::vector<std::string> *faults) {
        changed_names_ = false;
        const bool scoped = in_scope(c.path) || in_scope(c.to) || c.path == psp_ || c.path == game_;
        if (c.op == "syncfs") {
            for (Inode &i : inodes_) i.dirty = false;
            flushed("");
        } else if (!scoped) {
            return;
        } else if (c.op == "write" || c.op == "truncate") {
            if (const int id = inode_at(c.path); id >= 0) inodes_[id].dirty = true;
        } else if (c.op == "fsync" || c.op == "fdatasync") {
            if (const int id = inode_at(c.path); id >= 0) {
                inodes_[id].dirty = false;
            } else if (c.op == "fsync") {
                flushed(c.path);
            }
        } else if (c.op == "create" || c.op == "rename" || c.op == "unlink") {
            Pending p{c, -1, {folder_part(c.path)}};
            if (c.op == "create") p.inode = new_inode(false);
            if (c.op == "rename") {
                p.inode = inode_at(c.path);
                if (p.inode < 0) p.inode = new_inode(false);
                p.folders.insert(folder_part(c.to));
                check_order(c, k, p.inode, faults);
            }
            apply_names(names_, p);
            pending_.push_back(std::move(p));
            changed_names_ = true;
        }
    }

    /* The state where every call so far reached the disk. */
    const Names &everything() const { return names_; }
    /* Whether the last call changed names, and the state where only what
     * was flushed before it reached the disk, and it. */
    bool changed_names() const { return changed_names_; }
    Names flushed_and_last() const {
        Names names = durable_;
        apply_names(names, pending_.back());
        return names;
    }

    /* What is wrong with a state a crash could leave; empty when nothing.
     * end is the state the whole build left. */
    std::string judge(const Names &state, const Names &end) const {
        for (const auto &[path, id] : state) {
            if (final_name(path) && inodes_[id].dirty) return shown(path) + " is partial";
        }
        auto find = [&](const Names &names, const std::string &path) {
            const auto it = names.find(path);
            return it == names.end() ? -1 : it->second;
        };
        const int bundle = find(state, game_ + "/EBOOT.PBP");
        const int package = find(state, game_ + "/ostevin.dat");
        if (bundle >= 0 && (package < 0 || inodes_[bundle].old != inodes_[package].old)) {
            return std::string("the game folder holds ") +
                   (inodes_[bundle].old ? "the old EBOOT.PBP" : "the new EBOOT.PBP") + " with " +
                   (package < 0            ? "no package"
                    : inodes_[package].old ? "the old package"
                                           : "the new package");
        }
        const int stamp = find(state, psp_ + "/data-version.txt");
        if (stamp < 0) return "";
        for (const auto &[path, id] : state) {
            if (!below(path, psp_) || !final_name(path)) continue;
            if (inodes_[stamp].old && !inodes_[id].old)
                return "the old stamp stands over " + shown(path);
            if (!inodes_[stamp].old && find(end, path) != id)
                return "the stamp stands over " + shown(path) + ", not the finished one";
        }
        if (!inodes_[stamp].old) {
            for (const auto &[path, id] : end) {
                if (below(path, psp_) && final_name(path) && find(state, path) != id)
                    return "the stamp stands over a folder without the finished " + shown(path);
            }
        }
        return "";
    }

    /* A call as a message shows it, its paths below the folder that holds
     * the PSP data folder. */
    std::string describe(const Call &c, size_t k) const {
        return "call " + std::to_string(k + 1) + " (" + c.op + " " + shown(c.path) +
               (c.to.empty() ? "" : " -> " + shown(c.to)) + ")";
    }
    std::string shown(const std::string &path) const {
        const std::string top = folder_part(psp_);
        return below(path, top) ? path.substr(top.size() + 1) : path;
    }

  private:
    struct Inode {
        bool old = false;   /* there before the build */
        bool dirty = false; /* data written since its last flush */
    };
    /* A change of names not yet flushed, and the folders to be flushed
     * before it is sure to be on the disk. */
    struct Pending {
        Call call;
        int inode = -1;
        std::set<std::string> folders;
    };

    int new_inode(bool old) {
        inodes_.push_back({old, false});
        return static_cast<int>(inodes_.size()) - 1;
    }
    int inode_at(const std::string &path) const {
        const auto it = names_.find(path);
        return it == names_.end() ? -1 : it->second;
    }
    bool in_scope(const std::string &path) const { return below(path, psp_) || below(path, game_); }
    static void apply_names(Names &names, const Pending &p) {
        const Call &c = p.call;
        if (c.op == "create") {
            names[c.path] = p.inode;
        } else if (c.op == "rename") {
            names.erase(c.path);
            names[c.to] = p.inode;
        } else if (c.op == "unlink") {
            names.erase(c.path);
        }
    }
    /* A folder (or, when empty, the whole file system) was flushed: the
     * changes of names in it are on the disk. */
    void flushed(const std::string &folder) {
        std::vector<Pending> left;
        for (Pending &p : pending_) {
            if (folder.empty()) p.folders.clear();
            p.folders.erase(folder);
            if (p.folders.empty()) {
                apply_names(durable_, p);
            } else {
                left.push_back(std::move(p));
            }
        }
        pending_ = std::move(left);
    }

    /* The flush order, at a rename to a final name: the file's data are on
     * the disk; in the PSP data folder, the old stamp's removal is too, and
     * nothing comes after the stamp; the stamp comes after every change of
     * a name in the folder was flushed. */
    void check_order(const Call &c, size_t k, int inode, std::vector<std::string> *faults) const {
        if (!final_name(c.to) || !in_scope(c.to)) return;
        const std::string at = ", at " + describe(c, k);
        if (inodes_[inode].dirty) faults->push_back(shown(c.to) + " took its name unflushed" + at);
        if (!below(c.to, psp_)) return;
        const std::string stamp = psp_ + "/data-version.txt";
        if (names_.count(stamp) && c.to != stamp)
            faults->push_back(shown(c.to) + " was put in place after the stamp" + at);
        for (const Pending &p : pending_) {
            const std::string &name = p.call.op == "rename" ? p.call.to : p.call.path;
            if (p.call.op == "unlink" && name == stamp) {
                faults->push_back(shown(c.to) +
                                  " was put in place before the old stamp's removal was flushed" +
                                  at);
            } else if (c.to == stamp && below(name, psp_) && final_name(name)) {
                faults->push_back("the stamp was put in place before " + shown(name) +
                                  "'s change was flushed" + at);
            }
        }
    }

    std::string psp_, game_;
    std::vector<Inode> inodes_;
    Names names_, durable_;
    std::vector<Pending> pending_;
    bool changed_names_ = false;
};

/* The regular files below the folders. */
std::set<std::string> files_below(const std::vector<fs::path> &roots) {
    std::set<std::string> files;
    for (const fs::path &root : roots) {
        if (!fs::exists(root)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) files.insert(entry.path().string());
        }
    }
    return files;
}

/* A build run under the trace, over a copy of an earlier build's folders. */
class FlushOrder : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = new TempDir;
        for (const auto &[pc, seed] : {std::pair{"pc", "1"}, std::pair{"old-pc", "2"}}) {
            ASSERT_NO_FATAL_FAILURE(write_sample_pcdata(*work / pc, std::string("--seed ") + seed));
        }
        std::string out;
        ASSERT_EQ(cli("generate --yes --no-cache " + shell_quote(*work / "old-pc") + " " +
                          shell_quote(*work / "old-psp") + " " + shell_quote(*work / "old-game"),
                      &out),
                  0)
            << out;
    }
    static void TearDownTestSuite() { delete work; }
    void SetUp() override {
        if (kSanitizerBuild)
            GTEST_SKIP() << "the fault library would be preloaded before the sanitizer's runtime";
        reset();
    }
    /* The folders as the earlier build left them. */
    void reset() {
        fs::remove_all(here / "psp");
        fs::remove_all(here / "game");
        fs::copy(*work / "old-psp", here / "psp", fs::copy_options::recursive);
        fs::copy(*work / "old-game", here / "game", fs::copy_options::recursive);
        psp = fs::canonical(here / "psp");
        game = fs::canonical(here / "game");
    }
    /* Runs ostevin-psp with args under the trace, env (NAME=VALUE words)
     * set for it; the trace goes to calls. */
    int traced(const std::string &env, const std::string &args, std::string *out) {
        before = files_below({psp, game});
        const fs::path trace = here / "trace";
        fs::remove(trace);
        const int status = run_command("LD_PRELOAD=" + shell_quote(OSTEVIN_IO_FAULTS) +
                                           " OSTEVIN_IO_TRACE=" + shell_quote(trace) + " " + env +
                                           " " + cli_path() + " " + args + " </dev/null",
                                       out);
        calls = read_trace(trace);
        return status;
    }
    std::string generate_args(const std::string &options) const {
        return "generate --yes " + options + " " + shell_quote(*work / "pc") + " " +
               shell_quote(psp) + " " + shell_quote(game);
    }

    /* The flush order of the last traced build. */
    void expect_flush_order(const std::string &what) {
        Replay replay(psp, game, before);
        std::vector<std::string> faults;
        for (size_t k = 0; k < calls.size(); k++) replay.step(calls[k], k, &faults);
        for (size_t k = 0; k < faults.size() && k < 5; k++)
            ADD_FAILURE() << what << ": " << faults[k];
        if (faults.size() > 5) ADD_FAILURE() << what << ": and " << faults.size() - 5 << " more";
        /* The trace saw every file the build left. */
        std::set<std::string> traced, found;
        for (const auto &[path, id] : replay.everything()) {
            if (final_name(path)) traced.insert(path);
        }
        for (const std::string &path : files_below({psp, game})) {
            if (final_name(path)) found.insert(path);
        }
        EXPECT_EQ(traced, found) << what << ": the trace does not account for the folders";
    }

    /* In the last traced build, which failed nowhere, every temporary file
     * below the PSP data folder's subfolders was made once and renamed:
     * none was removed, so none was written twice (a worker's staged
     * outputs are what its turn renames). */
    void expect_each_output_written_once(const std::string &what) {
        std::vector<std::string> removed;
        for (const Call &c : calls) {
            if (c.op == "unlink" && below(folder_part(c.path), psp.string()) &&
                is_temp_file_name(name_part(c.path).c_str())) {
                removed.push_back(c.path.substr(psp.string().size() + 1));
            }
        }
        EXPECT_TRUE(removed.empty()) << what << ": " << removed.size()
                                     << " temporary files removed, the first " << removed.front();
    }

    /* Every state a crash could have left during the last traced build;
     * returns how many were judged. */
    size_t expect_crash_states_sound(const std::string &what) {
        std::vector<std::string> ignored;
        Replay whole(psp, game, before);
        for (size_t k = 0; k < calls.size(); k++) whole.step(calls[k], k, &ignored);
        const Replay::Names end = whole.everything();
        Replay replay(psp, game, before);
        size_t judged = 0, faults = 0;
        for (size_t k = 0; k < calls.size() && faults < 3; k++) {
            replay.step(calls[k], k, &ignored);
            const std::string all = replay.judge(replay.everything(), end);
            judged++;
            if (!all.empty()) {
                ADD_FAILURE() << what << ": a crash after " << replay.describe(calls[k], k)
                              << " could leave a state where " << all;
                faults++;
            }
            if (!replay.changed_names()) continue;
            const std::string last = replay.judge(replay.flushed_and_last(), end);
            judged++;
            if (!last.empty()) {
                ADD_FAILURE() << what << ": a crash that kept only what was flushed and "
                              << replay.describe(calls[k], k) << " could leave a state where "
                              << last;
                faults++;
            }
        }
        return judged;
    }

    /* Traces each build of kRuns in turn (after a build that fills the
     * cache, where the run wants it full), each over the earlier one's
     * folders, calling after_generate with its name once its trace is in
     * calls; then a reuse build over a fresh build, and after_reuse. */
    void trace_each_build(const std::function<void(const char *what)> &after_generate,
                          const std::function<void()> &after_reuse);

    TempDir here;
    fs::path psp, game;
    std::set<std::string> before;
    std::vector<Call> calls;
    static TempDir *work;
};
TempDir *FlushOrder::work = nullptr;

/* The builds traced: each writes over the earlier build's folders. */
struct TracedRun {
    const char *what;
    const char *options;
    bool warm_cache; /* run once before, to fill the cache */
};
const TracedRun kRuns[] = {
    {"one job, no cache", "--jobs 1 --no-cache", false},
    {"four jobs, no cache", "--jobs 4 --no-cache", false},
    {"four jobs, an empty cache", "--jobs 4 --cache-dir CACHE", false},
    {"four jobs, every file from the cache", "--jobs 4 --cache-dir CACHE", true},
};

std::string with_cache(std::string options, const fs::path &cache) {
    const size_t at = options.find("CACHE");
    if (at != std::string::npos) options.replace(at, 5, shell_quote(cache));
    return options;
}

void FlushOrder::trace_each_build(const std::function<void(const char *what)> &after_generate,
                                  const std::function<void()> &after_reuse) {
    for (const TracedRun &run : kRuns) {
        const std::string options = with_cache(run.options, here / "cache");
        std::string out;
        if (run.warm_cache) {
            ASSERT_EQ(traced("", generate_args(options), &out), 0) << run.what << ": " << out;
            reset();
        }
        ASSERT_EQ(traced("", generate_args(options), &out), 0) << run.what << ": " << out;
        after_generate(run.what);
        reset();
        fs::remove_all(here / "cache");
    }
    std::string out;
    ASSERT_EQ(cli(generate_args("--no-cache"), &out), 0) << out;
    ASSERT_EQ(traced("", "reuse --yes " + shell_quote(psp) + " " + shell_quote(game), &out), 0)
        << out;
    after_reuse();
}

}  // namespace

TEST_F(FlushOrder, EveryFileIsFlushedBeforeItTakesItsNameAndTheStampComesLast) {
    trace_each_build(
        [&](const char *what) {
            ASSERT_FALSE(calls.empty()) << what << ": nothing traced";
            EXPECT_EQ(read_file(psp / "data-version.txt"), "5") << what;
            expect_flush_order(what);
            expect_each_output_written_once(what);
        },
        /* A reuse build replaces the pair the same way. */
        [&] { expect_flush_order("reuse"); });
}

/* A failed flush of the file system may have lost any file written since
 * the last one: the files of the batch it was to flush are each written
 * again and flushed on their own, and the flush before the stamp is asked
 * about. */
TEST_F(FlushOrder, AFailedFileSystemFlushRewritesEachFileOrAsks) {
    std::string out;
    ASSERT_EQ(traced("", generate_args("--jobs 4 --no-cache"), &out), 0) << out;
    const std::map<std::string, std::string> built = read_tree(psp);
    const size_t flushes =
        std::count_if(calls.begin(), calls.end(), [](const Call &c) { return c.op == "syncfs"; });
    ASSERT_GE(flushes, 2u) << "a batch's and the one before the stamp";

    /* The batch's flush fails: each of its files is flushed on its own. */
    reset();
    ASSERT_EQ(traced("OSTEVIN_IO_FAIL_SYNCFS=1", generate_args("--jobs 4 --no-cache"), &out), 0)
        << out;
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const Call &c) { return c.op == "syncfs-failed"; }));
    EXPECT_TRUE(read_tree(psp) == built) << tree_differences(psp, *work / "old-psp");
    expect_flush_order("the batch's flush failed");
    expect_crash_states_sound("the batch's flush failed");

    /* Every flush fails: the one before the stamp is asked about, and with
     * no one to answer, the build stops without a stamp. */
    reset();
    EXPECT_EQ(traced("OSTEVIN_IO_FAIL_SYNCFS=0", generate_args("--jobs 4 --no-cache"), &out), 1)
        << out;
    EXPECT_NE(out.find("An error occurred during the build!\nWhile writing " + psp.string() +
                       ": Input/output error"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(psp / "data-version.txt"));
    expect_flush_order("every flush failed");
    expect_crash_states_sound("every flush failed");
}

TEST_F(FlushOrder, EveryStateACrashCanLeaveHoldsTheOldPairTheNewPairOrNoBundle) {
    trace_each_build(
        [&](const char *what) {
            EXPECT_GT(expect_crash_states_sound(what), 2 * files_below({psp}).size()) << what;
        },
        [&] { expect_crash_states_sound("reuse"); });
}

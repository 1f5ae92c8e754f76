#include "output-batch.h"
#include "output-folders.h"
#include "test-support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* A malloc() copy of text, for a batch to take. */
MallocBuffer owned(const std::string &text) {
    char *p = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(p, text.data(), text.size() + 1);
    return MallocBuffer(p, static_cast<uint32_t>(text.size()));
}

/* The names below root that have the temporary form. */
std::vector<std::string> temporaries(const fs::path &root) {
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename();
        if (is_temp_file_name(name.c_str())) found.push_back(name);
    }
    return found;
}

}  // namespace

TEST(OutputBatch, FilesTakeTheirNamesOnlyWhenCommittedAndADroppedBatchLeavesTheOld) {
    TempDir dir;
    ScriptedFrontend ui;
    write_file(dir / "a.txt", "old a");
    for (bool commit : {false, true}) {
        {
            OutputBatch batch;
            EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "a.txt", owned("new a"))));
            EXPECT_TRUE(
                succeeded(batch.add(dir.str().c_str(), "sub/deeper/b.bin", owned("new b"))));
            EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "empty", MallocBuffer())));
            /* Written, but under temporary names until the commit. */
            EXPECT_EQ(read_file(dir / "a.txt"), "old a");
            EXPECT_FALSE(fs::exists(dir / "sub/deeper/b.bin"));
            EXPECT_FALSE(fs::exists(dir / "empty"));
            EXPECT_EQ(temporaries(dir.path()).size(), 3u);
            if (commit) {
                EXPECT_TRUE(succeeded(batch.commit()));
            }
        }
        EXPECT_TRUE(temporaries(dir.path()).empty()) << "commit " << commit;
        EXPECT_EQ(read_file(dir / "a.txt"), commit ? "new a" : "old a");
        EXPECT_EQ(fs::exists(dir / "sub/deeper/b.bin"), commit);
        EXPECT_EQ(fs::exists(dir / "empty"), commit);
    }
    EXPECT_EQ(read_file(dir / "sub/deeper/b.bin"), "new b");
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
    EXPECT_TRUE(ui.retry_lines.empty());
}

/* What a batch holds in memory is told, for the pass's memory budget; a
 * file flushed on its own (a large copy) is held by no one, renamed in its
 * order and never written again. */
TEST(OutputBatch, CountsTheBytesItHoldsAndTakesFilesFlushedOnTheirOwn) {
    TempDir dir;
    ScriptedFrontend ui;
    OutputBatch batch;
    EXPECT_EQ(batch.bytes_held(), 0u);
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "a.txt", owned("12345"))));
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "b.txt", owned("678"))));
    EXPECT_EQ(batch.bytes_held(), 8u);
    TempFile big;
    ASSERT_TRUE(succeeded(big.create((dir / "big.bin").string())));
    ASSERT_TRUE(succeeded(big.write_at(0, "big contents", 12)));
    ASSERT_TRUE(succeeded(big.finish()));
    EXPECT_TRUE(succeeded(batch.add_flushed(dir.str().c_str(), "big.bin", std::move(big))));
    EXPECT_EQ(batch.bytes_held(), 8u) << "the flushed file's bytes are not held";
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
    /* A full batch goes to be flushed: what it holds is still held until
     * its files have their names. */
    const std::string piece(OutputBatch::kMaxBytes / 2, 'x');
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "c.bin", owned(piece))));
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "d.bin", owned(piece))));
    EXPECT_GE(batch.bytes_held(), OutputBatch::kMaxBytes);
    EXPECT_TRUE(succeeded(batch.commit()));
    EXPECT_EQ(batch.bytes_held(), 0u);
    EXPECT_EQ(read_file(dir / "big.bin"), "big contents");
    EXPECT_EQ(read_file(dir / "a.txt"), "12345");
    EXPECT_EQ(fs::file_size(dir / "d.bin"), piece.size());
    EXPECT_TRUE(temporaries(dir.path()).empty());
    EXPECT_TRUE(ui.retry_lines.empty());
}

TEST(OutputBatch, FilesStagedOnOtherThreadsAndAFullBatchGoInPlace) {
    TempDir dir;
    ScriptedFrontend ui;
    /* One more file than two batches hold, written ahead by four threads. */
    const size_t n = 2 * OutputBatch::kMaxFiles + 1;
    std::vector<TempFile> staged(n);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (size_t i = t; i < n; i += 4) {
                const std::string text = "file " + std::to_string(i);
                ASSERT_TRUE(
                    succeeded(stage_output(dir.str().c_str(), ("d/f" + std::to_string(i)).c_str(),
                                           text.data(), text.size(), &staged[i])));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(temporaries(dir.path()).size(), n);
    OutputBatch batch;
    for (size_t i = 0; i < n; i++) {
        const std::string text = "file " + std::to_string(i);
        EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), ("d/f" + std::to_string(i)).c_str(),
                                        owned(text), std::move(staged[i]))));
    }
    /* The first full batch went in place on its own (the second waited
     * for it); the last file waits for the commit. */
    const size_t last_of_first = OutputBatch::kMaxFiles - 1;
    EXPECT_EQ(read_file(dir / ("d/f" + std::to_string(last_of_first))),
              "file " + std::to_string(last_of_first));
    EXPECT_FALSE(fs::exists(dir / ("d/f" + std::to_string(n - 1))));
    EXPECT_TRUE(succeeded(batch.commit()));
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(read_file(dir / ("d/f" + std::to_string(i))), "file " + std::to_string(i));
    }
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

/* Near a pass's end a batch goes to be flushed as soon as the flush is
 * free, however small: the files then wait for no more to come. */
TEST(OutputBatch, HandedOverEarlyAFileGoesToTheFlushAtOnceWhenItIsFree) {
    TempDir dir;
    ScriptedFrontend ui;
    OutputBatch batch;
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "a.txt", owned("a"))));
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "b.txt", owned("b"))));
    EXPECT_EQ(batch.files_waiting(), 2u) << "a batch far from full waits";
    /* No flush under way: the two go now, and the next file goes at once. */
    EXPECT_TRUE(succeeded(batch.hand_over_early()));
    EXPECT_EQ(batch.files_waiting(), 0u);
    EXPECT_TRUE(succeeded(batch.commit()));
    EXPECT_EQ(read_file(dir / "b.txt"), "b");
    EXPECT_TRUE(succeeded(batch.add(dir.str().c_str(), "c.txt", owned("c"))));
    EXPECT_EQ(batch.files_waiting(), 0u);
    /* Whether the next goes too depends on the flush of c: whichever, the
     * commit puts every file in place with its bytes. */
    for (int i = 0; i < 50; i++) {
        EXPECT_TRUE(succeeded(
            batch.add(dir.str().c_str(), ("d/" + std::to_string(i)).c_str(), owned("d"))));
    }
    EXPECT_TRUE(succeeded(batch.commit()));
    EXPECT_EQ(batch.files_waiting(), 0u);
    EXPECT_EQ(batch.bytes_held(), 0u);
    EXPECT_EQ(read_file(dir / "c.txt"), "c");
    for (int i = 0; i < 50; i++) EXPECT_EQ(read_file(dir / ("d/" + std::to_string(i))), "d");
    EXPECT_TRUE(temporaries(dir.path()).empty());
    EXPECT_TRUE(ui.retry_lines.empty());
}

TEST(OutputBatch, AFileThatCannotBeWrittenIsAskedAboutWithItsPath) {
    TempDir dir;
    ScriptedFrontend ui;
    write_file(dir / "blocker", "a file where a folder should be");
    const std::string path = (dir / "blocker/out.bin").string();
    ui.on_retry = [&](const std::string &) {
        fs::remove(dir / "blocker");
        return true;
    };
    /* A worker's write that failed leaves nothing staged: the batch writes
     * the file itself and asks. */
    TempFile staged;
    EXPECT_FALSE(stage_output(dir.str().c_str(), "blocker/out.bin", "data", 4, &staged).ok());
    EXPECT_TRUE(staged.path().empty());
    OutputBatch batch;
    EXPECT_TRUE(succeeded(
        batch.add(dir.str().c_str(), "blocker/out.bin", owned("data"), std::move(staged))));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0],
              "While writing " + path + ": Unable to create parent directory: Not a directory");
    EXPECT_TRUE(succeeded(batch.commit()));
    EXPECT_EQ(read_file(path), "data");
}

TEST(OutputBatch, RecordsEachFileSystemItWroteToOnce) {
    TempDir dir;
    const fs::path psp = dir / "psp";
    fs::create_directories(psp / "gfx/title");
    fs::create_directories(psp / "mus");
    /* Links to elsewhere that nothing is written through are not its. */
    fs::create_directory_symlink("/", psp / "gfx/root");
    fs::create_directory_symlink(psp, psp / "gfx/loop");
    std::string skipped;
    /* A subfolder mounted from another file system (needs root). */
    const bool mounted = geteuid() == 0 && run_command("mount -t tmpfs -o size=1m tmpfs " +
                                                       shell_quote(psp / "mus")) == 0;
    if (!mounted) skipped += "a mounted subfolder (needs root); ";
    OutputBatch batch;
    for (const char *name : {"gfx/a.tex", "gfx/title/logo.tex", "mus/a.mp3", "mus/b.mp3"}) {
        EXPECT_TRUE(succeeded(batch.add(psp.c_str(), name, owned("x"))));
    }
    EXPECT_TRUE(succeeded(batch.commit()));
    std::vector<std::string> expected = {(psp / "gfx").string()};
    if (mounted) expected.push_back((psp / "mus").string());
    EXPECT_EQ(batch.file_systems(), expected);
    if (mounted) run_command("umount " + shell_quote(psp / "mus"));
    if (!skipped.empty()) GTEST_SKIP() << "not tried: " << skipped;
}

/* The start of a build lists what its folder holds while it removes the
 * leftovers: regular files below it, in any case, and nothing else. */
TEST(FolderFiles, AreTheRegularFilesTheFolderHeldWhenListed) {
    TempDir dir;
    write_file(dir / "top.txt", "t");
    write_file(dir / "gfx/deep/Hero.TEX", "h");
    write_file(dir / ("gfx/" + temp_file_name("left.tex")), "leftover");
    fs::create_directories(dir / "gfx/empty");
    fs::create_symlink("top.txt", dir / "gfx/link.tex");
    FolderFiles unlisted;
    EXPECT_TRUE(unlisted.may_hold("anything/at/all"));
    FolderFiles held;
    ASSERT_TRUE(succeeded(remove_leftover_temp_files(dir.str().c_str(), true, &held)));
    EXPECT_TRUE(temporaries(dir.path()).empty());
    const struct {
        const char *path;
        bool held;
    } cases[] = {
        {"top.txt", true},       {"gfx/deep/Hero.TEX", true},   {"GFX/deep/hero.tex", true},
        {"gfx/deep", false},     {"gfx/empty", false},          {"gfx/link.tex", false},
        {"gfx/left.tex", false}, {"gfx/deep/other.tex", false}, {"top.txt/x", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(held.may_hold(c.path), c.held) << c.path;
        EXPECT_EQ(held.rules_for(c.path).keep_attributes, c.held) << c.path;
    }
}

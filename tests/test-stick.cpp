/*
 * ostevin-psp copy-to-stick on real FAT32 file systems: images made with
 * mkfs.vfat, mounted with the FUSE driver fusefat, and what landed read
 * back from the image itself with mtools, past the mount.
 *
 * Each test runs in a mount namespace of its own, with every FAT mount it
 * found there taken away, so that the sticks it finds are its own.
 */
#include "fat-stick.h"
#include "quoting.h"
#include "stick-copy.h"
#include "test-support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ostevin;

namespace {

/* Runs the command (stdout and stderr apart); returns its exit status. */
int copy(const std::string &args, std::string *err = nullptr, std::string *out = nullptr,
         const std::string &env = "") {
    const TempDir logs;
    const std::string command = "(" + env + " " + shell_quote(cli_path()) + " copy-to-stick " +
                                args + " </dev/null >" + shell_quote(logs / "out") + " 2>" +
                                shell_quote(logs / "err") + ")";
    const int status = run_command(command);
    if (err) *err = read_file(logs / "err");
    if (out) *out = read_file(logs / "out");
    return status;
}

class StickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = stick_test_requirement(); !why.empty())
            GTEST_SKIP() << "FAT image tests skipped: " << why;
        ASSERT_NO_FATAL_FAILURE(private_mounts());
        game = dir / "Ostevin";
        other = dir / "build2" / "Ostevin";
    }

    /* The game folder's files as they must be on the image. */
    void expect_on_image(FatStick &stick, const fs::path &from, const std::string &as) {
        for (const char *name : {"EBOOT.PBP", "ostevin.dat"}) {
            const std::string on_image = stick.file("PSP/GAME/" + as + "/" + name);
            const std::string wanted = read_file(from / name);
            EXPECT_TRUE(on_image == wanted)
                << name << " on the image (" << on_image.size() << " bytes) differs from " << from
                << " (" << wanted.size() << " bytes)";
        }
    }

    /* Nothing of a copy's own is left on the image. */
    void expect_no_leftovers(FatStick &stick) {
        for (const std::string &p : stick.tree()) {
            if (p.ends_with("/.ostevin-checked")) continue; /* the record of the checksums */
            EXPECT_EQ(p.find(".ostevin-"), std::string::npos) << "left on the stick: " << p;
        }
    }

    TempDir dir;
    fs::path game, other;
};

TEST_F(StickTest, FirstCopyReplacementAndUnchangedCopy) {
    FatStick stick(dir / "s");
    make_game(game, 300000, 3 << 20, 1);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err, out;
    ASSERT_EQ(copy("--json " + shell_quote(game) + " " + shell_quote(stick.root()), &err, &out), 0)
        << err;
    EXPECT_NE(err.find("You can unplug the PSP now."), std::string::npos) << err;
    EXPECT_NE(out.find("\"files_written\": 2"), std::string::npos) << out;
    const std::set<std::string> first = stick.tree();
    EXPECT_EQ(first,
              (std::set<std::string>{
                  "PSP/", "PSP/GAME/", "PSP/GAME/Ostevin/", "PSP/GAME/Ostevin/.ostevin-checked",
                  "PSP/GAME/Ostevin/EBOOT.PBP", "PSP/GAME/Ostevin/ostevin.dat"}));
    expect_on_image(stick, game, "Ostevin");

    /* A rebuild that changed the package only: EBOOT.PBP is not written. */
    fs::create_directories(other);
    fs::copy_file(game / "EBOOT.PBP", other / "EBOOT.PBP");
    write_file(other / "ostevin.dat",
               one_file_package("data/level9.bin", random_bytes(2 << 20, 9)));
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    ASSERT_EQ(
        copy("--json " + shell_quote(other) + " " + shell_quote(stick.root() / "PSP"), &err, &out),
        0)
        << err;
    EXPECT_NE(
        out.find("\"name\": \"EBOOT.PBP\",\n      \"size\": 300000,\n      \"written\": false"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find("\"bytes_written\": " + std::to_string(fs::file_size(other / "ostevin.dat"))),
        std::string::npos)
        << out;
    EXPECT_EQ(stick.tree(), first);
    expect_on_image(stick, other, "Ostevin");

    /* A byte changed on the stick since, the size kept: the record of the
     * checksums no longer vouches for the file, and it is written again. */
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    {
        const fs::path on_stick = stick.root() / "PSP/GAME/Ostevin/ostevin.dat";
        std::string bytes = read_file(on_stick);
        bytes[bytes.size() / 2] ^= 1;
        /* Made anew and renamed over it: the FUSE driver cannot rewrite a
         * file in place. */
        const fs::path changed = stick.root() / "PSP/GAME/changed";
        write_file(changed, bytes);
        fs::rename(changed, on_stick);
        /* Its time as another program leaves it: not the one recorded.
         * (A file replaced within FAT's two-second tick of the copy would
         * keep it: the record does not see a change that quick.) */
        ASSERT_EQ(run_command("touch -d '2020-01-02 03:04:06' " + shell_quote(on_stick)), 0);
    }
    ASSERT_EQ(copy("--json " + shell_quote(other) + " " + shell_quote(stick.root()), &err, &out), 0)
        << err;
    EXPECT_NE(out.find("\"files_written\": 1"), std::string::npos) << out;
    expect_on_image(stick, other, "Ostevin");

    /* The same again: nothing is written, and it says so. */
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    ASSERT_EQ(copy("--json " + shell_quote(other) + " " + shell_quote(stick.root()), &err, &out), 0)
        << err;
    EXPECT_NE(err.find("nothing was written"), std::string::npos) << err;
    EXPECT_NE(out.find("\"unchanged\": true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"bytes_written\": 0"), std::string::npos) << out;
    expect_on_image(stick, other, "Ostevin");
}

TEST_F(StickTest, FolderOfTheSameNameInOtherCaseIsTheSameFolder) {
    FatStick stick(dir / "s");
    make_game(game, 100000, 1 << 20, 2);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    fs::create_directories(stick.root() / "psp/game/OSTEVIN");
    write_file(stick.root() / "psp/game/OSTEVIN/eboot.pbp", "old");
    std::string err;
    ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
    EXPECT_EQ(stick.tree(),
              (std::set<std::string>{
                  "psp/", "psp/game/", "psp/game/OSTEVIN/", "psp/game/OSTEVIN/.ostevin-checked",
                  "psp/game/OSTEVIN/EBOOT.PBP", "psp/game/OSTEVIN/ostevin.dat"}));
    expect_on_image(stick, game, "OSTEVIN");
}

/* Refusals before anything is written: the image is as it was. */
TEST_F(StickTest, RefusedBeforeAByteIsWritten) {
    FatStick stick(dir / "s");
    make_game(game, 100000, 1 << 20, 3);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    fs::create_directories(stick.root() / "PSP/GAME");
    make_game(stick.root() / "PSP/GAME/Ostevin", 1000, 1000, 1);
    const std::set<std::string> before = stick.tree();

    const fs::path damaged = dir / "damaged" / "Ostevin";
    make_game(damaged, 100000, 1 << 20, 3);
    std::string pkg = read_file(damaged / "ostevin.dat");
    pkg[11] = 9; /* the entry count */
    write_file(damaged / "ostevin.dat", pkg);
    const fs::path incomplete = dir / "incomplete" / "Ostevin";
    make_game(incomplete, 100000, 1 << 20, 3);
    fs::remove(incomplete / "EBOOT.PBP");
    struct Case {
        const char *what;
        fs::path from;
        bool writable;
        const char *message;
    };
    const Case cases[] = {
        {"damaged package", damaged, true, "ostevin.dat is damaged"},
        {"no EBOOT.PBP", incomplete, true, "is not a complete game folder: it has no EBOOT.PBP"},
        {"read-only stick", game, false, "is read-only"},
        {"the game folder on the stick itself", stick.root() / "PSP/GAME/Ostevin", true,
         "can't be the game folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(stick.mount(c.writable));
        std::string err;
        EXPECT_EQ(copy(shell_quote(c.from) + " " + shell_quote(stick.root()), &err), 1) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(stick.tree(), before);
    }
}

/* Every path below root, folders with a '/' after them. */
std::set<std::string> all_below(const fs::path &root) {
    std::set<std::string> paths;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        paths.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    return paths;
}

class QuietStickUser final : public StickUser {
  public:
    void progress(const StickProgress &) override {}
    void note(const std::string &) override {}
    bool replace_in_place(const std::string &) override { return false; }
};

/* The game's folder on the stick (PSP/GAME/NAME) that is, holds or lies
 * inside the game folder or one of the build's data folders is refused
 * before anything is written, naming both; plain folders stand in for the
 * stick, as the relation is the same on any file system. */
TEST(StickFolders, TheCopysFolderLiesApartFromTheBuildsFolders) {
    TempDir tmp;
    const fs::path psp = tmp / "psp", pc = tmp / "pc";
    fs::create_directories(psp / "data");
    fs::create_directories(pc / "data");
    struct Case {
        const char *what;
        fs::path game, stick;
        std::string says; /* after "can't " */
        fs::path pc_data = {};
    };
    const Case cases[] = {
        {"the game folder itself", tmp / "s1/PSP/GAME/Ostevin", tmp / "s1",
         "be the game folder " + (tmp / "s1/PSP/GAME/Ostevin").string()},
        {"inside the game folder", tmp / "g2/Ostevin", tmp / "g2/Ostevin/stick",
         "lie inside the game folder " + (tmp / "g2/Ostevin").string()},
        {"around the game folder", tmp / "s3/PSP/GAME/Ostevin/build/Ostevin", tmp / "s3",
         "hold the game folder " + (tmp / "s3/PSP/GAME/Ostevin/build/Ostevin").string()},
        {"inside the PSP data folder", tmp / "g4/Ostevin", psp / "data/stick",
         "lie inside the PSP data folder " + psp.string()},
        {"around the PC data folder", tmp / "g5/Ostevin", tmp / "s5",
         "hold the PC data folder " + (tmp / "s5/PSP/GAME/Ostevin/pc").string(),
         tmp / "s5/PSP/GAME/Ostevin/pc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_game(c.game, 1000, 1000, 1);
        fs::create_directories(c.stick);
        if (!c.pc_data.empty()) fs::create_directories(c.pc_data);
        const std::set<std::string> before = all_below(tmp.path());
        StickCopyRequest request;
        request.game_folder = c.game.string();
        request.stick_root = c.stick.string();
        request.psp_data = psp.string();
        request.pc_data = (c.pc_data.empty() ? pc : c.pc_data).string();
        QuietStickUser user;
        StickCopyReport report;
        const StickResult r = copy_to_stick(request, user, report);
        EXPECT_EQ(r.what, StickResult::What::build_folder) << r.message;
        EXPECT_NE(r.message.find(", can't " + c.says + ": the copy would write "),
                  std::string::npos)
            << r.message;
        EXPECT_EQ(all_below(tmp.path()), before) << "written before the refusal";
    }
    /* Apart, it goes through. */
    make_game(tmp / "g6/Ostevin", 1000, 1000, 1);
    StickCopyRequest request;
    request.game_folder = (tmp / "g6/Ostevin").string();
    request.stick_root = (tmp / "s6").string();
    request.psp_data = psp.string();
    request.pc_data = pc.string();
    fs::create_directories(tmp / "s6");
    QuietStickUser user;
    StickCopyReport report;
    const StickResult r = copy_to_stick(request, user, report);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(read_file(tmp / "s6/PSP/GAME/Ostevin/EBOOT.PBP"),
              read_file(tmp / "g6/Ostevin/EBOOT.PBP"));
}

/* Runs the shell command on a terminal of its own (a pty) and answers the
 * question once its prompt shows; returns its exit status, with all it
 * printed in output. */
int on_terminal(const std::string &command, const std::string &answer, std::string &output) {
    bool answered = false;
    const PtyResult r = run_on_terminal(
        {"/bin/sh", "-c", command}, 0, {}, [&](const std::string &seen, int master) {
            if (!answered && seen.find("[y/n]") != std::string::npos) {
                (void)!write(master, (answer + "\n").data(), answer.size() + 1);
                answered = true;
            }
        });
    output += r.output;
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

/* The room on the stick, as the image counts it. */
TEST_F(StickTest, RoomForTheCopy) {
    FatStick stick(dir / "s", 40);
    uint64_t free_bytes = 0, cluster = 0;
    stick.room(free_bytes, cluster);
    ASSERT_GT(cluster, 0u);
    const fs::path big = dir / "big" / "Ostevin";
    make_game(big, 100000, free_bytes + 1000, 4);
    auto space_env = [&](uint64_t free_now) {
        return "LD_PRELOAD=" + std::string(OSTEVIN_STICK_FAULTS) +
               " OSTEVIN_STICK_STATVFS=" + stick.root().string() + ":" + std::to_string(cluster) +
               ":" + std::to_string(40u * 1024 * 1024 / cluster) + ":" +
               std::to_string(free_now / cluster);
    };
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err;
    EXPECT_EQ(copy(shell_quote(big) + " " + shell_quote(stick.root()), &err, nullptr,
                   space_env(free_bytes)),
              1);
    EXPECT_NE(err.find("is too small"), std::string::npos) << err;
    EXPECT_NE(err.find("the stick has"), std::string::npos) << err;
    EXPECT_NE(err.find("the copy needs"), std::string::npos) << err;
    EXPECT_TRUE(stick.tree().empty());

    /* An earlier copy that takes most of the stick: room for one copy. */
    make_game(game, 100000, free_bytes * 6 / 10, 5);
    make_game(other, 100000, free_bytes * 6 / 10 + 4096, 6);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
    uint64_t left = 0;
    stick.room(left, cluster);
    const std::set<std::string> with_old = stick.tree();
    /* No terminal and no --replace-in-place: the question is a refusal. */
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    EXPECT_EQ(
        copy(shell_quote(other) + " " + shell_quote(stick.root()), &err, nullptr, space_env(left)),
        1);
    EXPECT_NE(err.find("Remove the earlier copy first?"), std::string::npos) << err;
    EXPECT_NE(err.find("no game on the stick"), std::string::npos) << err;
    EXPECT_EQ(stick.tree(), with_old);
    expect_on_image(stick, game, "Ostevin");
    /* On a terminal, no: nothing is written. */
    auto on_pty = [&](const fs::path &from, const char *answer, std::string &output) {
        return on_terminal("exec env " + space_env(left) + " " + shell_quote(cli_path()) +
                               " copy-to-stick " + shell_quote(from) + " " +
                               shell_quote(stick.root()),
                           answer, output);
    };
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string output;
    EXPECT_EQ(on_pty(other, "n", output), 1) << output;
    EXPECT_NE(output.find("Remove the earlier copy first? [y/n]"), std::string::npos) << output;
    EXPECT_EQ(stick.tree(), with_old);
    expect_on_image(stick, game, "Ostevin");
    /* Yes (--replace-in-place): the earlier copy goes first. */
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    EXPECT_EQ(copy("--replace-in-place " + shell_quote(other) + " " + shell_quote(stick.root()),
                   &err, nullptr, space_env(left)),
              0)
        << err;
    EXPECT_EQ(stick.tree(), with_old);
    expect_on_image(stick, other, "Ostevin");
    /* And yes on a terminal, the other way round. */
    stick.room(left, cluster);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    output.clear();
    EXPECT_EQ(on_pty(game, "y", output), 0) << output;
    EXPECT_NE(output.find("You can unplug the PSP now."), std::string::npos) << output;
    EXPECT_EQ(stick.tree(), with_old);
    expect_on_image(stick, game, "Ostevin");
}

/* A driver that reports no size: said, and a full stick is then a failure
 * that leaves the earlier copy. */
TEST_F(StickTest, FullStickWithoutSizeLeavesTheEarlierCopy) {
    FatStick stick(dir / "s", 40);
    uint64_t free_bytes = 0, cluster = 0;
    stick.room(free_bytes, cluster);
    make_game(game, 100000, free_bytes / 3, 7);
    make_game(other, 100000, free_bytes * 2 / 3 + 100000, 8);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err;
    ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
    EXPECT_NE(err.find("does not say how much room it has"), std::string::npos) << err;
    const std::set<std::string> before = stick.tree();
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    EXPECT_EQ(copy(shell_quote(other) + " " + shell_quote(stick.root()), &err), 1);
    EXPECT_NE(
        err.find("Cannot write " + (stick.root() / "PSP/GAME/.ostevin-partial-Ostevin/").string()),
        std::string::npos)
        << err;
    EXPECT_EQ(stick.tree(), before);
    expect_on_image(stick, game, "Ostevin");
}

TEST_F(StickTest, ReadBackMismatchIsAFailureThatLeavesTheEarlierCopy) {
    FatStick stick(dir / "s");
    make_game(game, 100000, 1 << 20, 10);
    make_game(other, 120000, 2 << 20, 11);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err;
    ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
    for (const char *name : {"ostevin.dat", "EBOOT.PBP"}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(stick.mount());
        const std::string env = "LD_PRELOAD=" + std::string(OSTEVIN_STICK_FAULTS) +
                                " OSTEVIN_STICK_FLIP_IMAGE=" + stick.image().string() +
                                " OSTEVIN_STICK_FLIP_NAME=" + name;
        EXPECT_EQ(copy(shell_quote(other) + " " + shell_quote(stick.root()), &err, nullptr, env),
                  1);
        EXPECT_NE(err.find(std::string("Ostevin/") + name +
                           " did not read back from the Memory Stick as it was written"),
                  std::string::npos)
            << err;
        expect_on_image(stick, game, "Ostevin");
        expect_no_leftovers(stick);
    }
}

/* Runs a copy and sends it sig (SIGKILL) once a line of its progress
 * matches at, or is killed from inside at the Nth rename into a folder
 * (io-faults). */
int copy_killed(const std::string &command, const std::function<bool(const std::string &)> &at,
                std::string &output, int sig = SIGKILL) {
    int pipes[2];
    if (pipe(pipes) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipes[1], STDERR_FILENO);
        close(pipes[0]);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    close(pipes[1]);
    FILE *in = fdopen(pipes[0], "r");
    char line[4096];
    bool killed = false;
    while (std::fgets(line, sizeof(line), in)) {
        output += line;
        if (!killed && at && at(line)) {
            kill(pid, sig);
            killed = true;
        }
    }
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

/* A line of the progress in phase at percent or beyond. */
std::function<bool(const std::string &)> line_at(const char *phase, int percent) {
    return [=](const std::string &line) {
        const size_t p = line.find('%');
        return line.find(phase) != std::string::npos && p != std::string::npos && p >= 3 &&
               std::atoi(line.c_str() + p - 3) >= percent;
    };
}

/* Ctrl-C: what the copy wrote goes at once, the earlier copy stays. */
TEST_F(StickTest, CtrlCLeavesTheEarlierCopyAsItWas) {
    FatStick stick(dir / "s");
    make_game(game, 100000, 3 << 20, 16);
    make_game(other, 150000, 24 << 20, 17);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err;
    ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
    const std::set<std::string> before = stick.tree();
    for (const char *phase : {"Writing", "Checking"}) {
        SCOPED_TRACE(phase);
        ASSERT_NO_FATAL_FAILURE(stick.mount());
        std::string output;
        const int status =
            copy_killed("exec " + shell_quote(cli_path()) + " copy-to-stick " + shell_quote(other) +
                            " " + shell_quote(stick.root()) + " </dev/null",
                        line_at(phase, 30), output, SIGINT);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << output;
        EXPECT_NE(output.find("The copy was stopped; the Memory Stick keeps the copy it had."),
                  std::string::npos)
            << output;
        EXPECT_EQ(stick.tree(), before);
        expect_on_image(stick, game, "Ostevin");
    }
}

TEST_F(StickTest, KilledCopyLeavesTheEarlierCopyAndTheNextCopyCleansUp) {
    FatStick stick(dir / "s");
    make_game(game, 100000, 3 << 20, 12);
    make_game(other, 150000, 24 << 20, 13);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err;
    ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
    const std::set<std::string> before = stick.tree();

    const std::string game_dir = (stick.root() / "PSP/GAME").string();
    struct Moment {
        const char *what;
        std::string env;
        std::function<bool(const std::string &)> at;
    };
    const std::string faults = "LD_PRELOAD=" + std::string(OSTEVIN_IO_FAULTS) + " ";
    const Moment moments[] = {
        {"while writing", "", line_at("Writing", 30)},
        {"while checking", "", line_at("Checking", 30)},
        {"with EBOOT.PBP moved aside",
         faults + "OSTEVIN_IO_KILL_IN=" + game_dir +
             "/.ostevin-old-Ostevin OSTEVIN_IO_KILL_AFTER=1",
         nullptr},
        {"with the new package moved in",
         faults + "OSTEVIN_IO_KILL_IN=" + game_dir + "/Ostevin OSTEVIN_IO_KILL_AFTER=1", nullptr},
    };
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.what);
        ASSERT_NO_FATAL_FAILURE(stick.mount());
        std::string output;
        const int status =
            copy_killed("exec env " + m.env + " " + shell_quote(cli_path()) + " copy-to-stick " +
                            shell_quote(other) + " " + shell_quote(stick.root()) + " </dev/null",
                        m.at, output);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + 9))
            << output;
        if (!m.at) {
            /* Cut short in the moves: the next copy puts the earlier copy
             * back first, so the earlier game copied again is unchanged. */
            ASSERT_NO_FATAL_FAILURE(stick.mount());
            ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
            EXPECT_NE(err.find("nothing was written"), std::string::npos) << err;
        } else {
            /* The earlier copy is there and whole; the partial folder is. */
            const std::set<std::string> after = stick.tree();
            EXPECT_TRUE(after.count("PSP/GAME/.ostevin-partial-Ostevin/")) << m.what;
            for (const std::string &p : before) EXPECT_TRUE(after.count(p)) << p;
            expect_on_image(stick, game, "Ostevin");
            ASSERT_NO_FATAL_FAILURE(stick.mount());
            ASSERT_EQ(copy(shell_quote(game) + " " + shell_quote(stick.root()), &err), 0) << err;
        }
        EXPECT_EQ(stick.tree(), before);
        expect_on_image(stick, game, "Ostevin");
    }
    /* And the new one goes on at last. */
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    ASSERT_EQ(copy(shell_quote(other) + " " + shell_quote(stick.root()), &err), 0) << err;
    expect_on_image(stick, other, "Ostevin");
    expect_no_leftovers(stick);
}

TEST_F(StickTest, FindsTheMountedSticks) {
    make_game(game, 100000, 1 << 20, 14);
    std::string err, out;
    EXPECT_EQ(copy(shell_quote(game), &err), 1);
    EXPECT_NE(err.find("No Memory Stick found. Connect the PSP"), std::string::npos) << err;

    FatStick a(dir / "a"), b(dir / "b");
    ASSERT_NO_FATAL_FAILURE(a.mount());
    fs::create_directories(a.root() / "PSP");
    /* One with a PSP folder: it is used. */
    ASSERT_EQ(copy(shell_quote(game), &err), 0) << err;
    EXPECT_NE(err.find("Memory Stick: " + a.root().string()), std::string::npos) << err;
    ASSERT_NO_FATAL_FAILURE(b.mount());
    fs::create_directories(b.root() / "Psp");
    /* Two: named, and without a terminal not chosen. */
    EXPECT_EQ(copy(shell_quote(game), &err), 1);
    EXPECT_NE(err.find("Several Memory Sticks are mounted"), std::string::npos) << err;
    EXPECT_NE(err.find(a.root().string()), std::string::npos) << err;
    EXPECT_NE(err.find(b.root().string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(b.root() / "Psp/GAME"));
    expect_on_image(a, game, "Ostevin");
}

TEST_F(StickTest, EjectUnmountsTheStick) {
    FatStick stick(dir / "s");
    make_game(game, 100000, 1 << 20, 15);
    ASSERT_NO_FATAL_FAILURE(stick.mount());
    std::string err, out;
    ASSERT_EQ(
        copy("--eject --json " + shell_quote(game) + " " + shell_quote(stick.root()), &err, &out),
        0)
        << err;
    EXPECT_NE(err.find("The Memory Stick was unmounted."), std::string::npos) << err;
    EXPECT_NE(out.find("\"ejected\": true"), std::string::npos) << out;
    EXPECT_FALSE(mounted_at(stick.root()));
    expect_on_image(stick, game, "Ostevin");
}

}  // namespace

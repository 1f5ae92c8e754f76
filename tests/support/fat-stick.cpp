#include "fat-stick.h"

#include "resource/package-pkg.h"
#include "test-support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace ostevin {

namespace {

bool have_program(const char *name) {
    return run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

std::string mtools(const std::string &args, int *status = nullptr) {
    std::string out;
    const int s = run_command("MTOOLS_SKIP_CHECK=1 " + args, &out);
    if (status) *status = s;
    return out;
}

void put_be32(std::string &s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}

}  // namespace

std::string stick_test_requirement() {
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is not there (or not usable): no FUSE, so no FAT image can be mounted";
    for (const char *p : {"mkfs.vfat", "fusefat", "mdir", "mcopy"}) {
        if (!have_program(p)) return std::string(p) + " is not installed (scripts/install-deps.sh)";
    }
    if (geteuid() != 0) return "not root: a mount namespace of the test's own cannot be made";
    return {};
}

std::vector<std::pair<std::string, std::string>> mounts() {
    std::ifstream in("/proc/self/mounts");
    std::vector<std::pair<std::string, std::string>> list;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string device, point, type;
        words >> device >> point >> type;
        list.emplace_back(point, type);
    }
    return list;
}

bool mounted_at(const fs::path &point) {
    for (const auto &m : mounts()) {
        if (m.first == point.string()) return true;
    }
    return false;
}

void private_mounts() {
    static bool done = false;
    if (done) return;
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    for (const auto &m : mounts()) {
        if (m.second.rfind("fuse", 0) == 0 || m.second == "vfat" || m.second == "exfat")
            umount2(m.first.c_str(), MNT_DETACH);
    }
    done = true;
}

FatStick::FatStick(const fs::path &dir, unsigned megabytes) : image_(dir / "stick.img") {
    fs::create_directories(dir / "mnt");
    mount_point_ = dir / "mnt";
    std::string out;
    EXPECT_EQ(run_command("truncate -s " + std::to_string(megabytes) + "M " + shell_quote(image_) +
                              " && mkfs.vfat -F 32 -n STICK " + shell_quote(image_),
                          &out),
              0)
        << out;
}
FatStick::~FatStick() {
    unmount();
}

void FatStick::mount(bool writable) {
    unmount();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (writable) {
            execlp("fusefat", "fusefat", "-f", "-o", "rw+", image_.c_str(), mount_point_.c_str(),
                   nullptr);
        } else {
            execlp("fusefat", "fusefat", "-f", "-o", "ro", image_.c_str(), mount_point_.c_str(),
                   nullptr);
        }
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    daemon_ = pid;
    /* Until the mount is in the table, or the driver has given up. */
    for (int i = 0; i < 2000 && !mounted_at(mount_point_); i++) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "fusefat ended before it mounted";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(mounted_at(mount_point_));
}

void FatStick::unmount() {
    if (daemon_ < 0) return;
    if (mounted_at(mount_point_)) umount2(mount_point_.c_str(), 0);
    int status;
    waitpid(daemon_, &status, 0);
    daemon_ = -1;
}

std::set<std::string> FatStick::tree() {
    unmount();
    std::set<std::string> paths;
    std::istringstream lines(mtools("mdir -/ -b -i " + shell_quote(image_) + " ::/"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("::/", 0) == 0) paths.insert(line.substr(3));
    }
    return paths;
}

std::string FatStick::file(const std::string &path) {
    unmount();
    const fs::path out = image_.parent_path() / "mcopy.out";
    fs::remove(out);
    mtools("mcopy -n -i " + shell_quote(image_) + " " + shell_quote("::/" + path) + " " +
           shell_quote(out));
    std::string bytes = read_file(out);
    fs::remove(out);
    return bytes;
}

void FatStick::room(uint64_t &free_bytes, uint64_t &cluster) {
    unmount();
    const std::string info = mtools("minfo -i " + shell_quote(image_) + " ::");
    const std::string dir = mtools("mdir -i " + shell_quote(image_) + " ::/");
    unsigned long sectors_per_cluster = 0, sector = 512;
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        std::sscanf(line.c_str(), "sector size: %lu", &sector);
        std::sscanf(line.c_str(), "cluster size: %lu", &sectors_per_cluster);
    }
    cluster = sectors_per_cluster * sector;
    std::string digits;
    const size_t at = dir.find("bytes free");
    for (size_t k = dir.rfind('\n', at) + 1; k < at; k++) {
        if (std::isdigit(static_cast<unsigned char>(dir[k]))) digits += dir[k];
    }
    free_bytes = std::stoull(digits);
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

/* A package of one stored file: header, index, name table, data. */
std::string one_file_package(const std::string &path, const std::string &data) {
    std::string p = "PKG\n";
    p += std::string("\0\x10\0\x14", 4);
    put_be32(p, 1);
    put_be32(p, static_cast<uint32_t>(path.size() + 1));
    const uint32_t offset = static_cast<uint32_t>((16 + 20 + path.size() + 1 + 3) / 4 * 4);
    put_be32(p, pkg_hash(path.c_str()));
    put_be32(p, 0);
    put_be32(p, offset);
    put_be32(p, static_cast<uint32_t>(data.size()));
    put_be32(p, static_cast<uint32_t>(data.size()));
    p += path;
    p += '\0';
    p.resize(offset, '\0');
    return p + data;
}

/* A game folder: an EBOOT.PBP and a package of package_size data bytes,
 * its contents drawn from seed. */
void make_game(const fs::path &dir, size_t eboot_size, size_t package_size, unsigned seed) {
    fs::remove_all(dir);
    write_file(dir / "EBOOT.PBP", std::string("\0PBP", 4) + random_bytes(eboot_size - 4, seed));
    write_file(dir / "ostevin.dat", one_file_package("data/level" + std::to_string(seed) + ".bin",
                                                     random_bytes(package_size, seed + 1)));
}

}  // namespace ostevin

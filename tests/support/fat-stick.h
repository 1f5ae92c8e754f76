/*
 * Memory Sticks for the tests: FAT32 images made with mkfs.vfat, mounted
 * with the FUSE driver fusefat, and read back past the mount with mtools;
 * small game folders to copy onto them.  The tests that use them run in a
 * mount namespace of their own (private_mounts()), so that the sticks they
 * find are their own.
 */
#ifndef OSTEVIN_TEST_FAT_STICK_H
#define OSTEVIN_TEST_FAT_STICK_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostevin {

/* Why the stick tests cannot run here (no /dev/fuse, a tool missing, not
 * root), or empty. */
std::string stick_test_requirement();

/* The mounts of this process's namespace: mount point and type. */
std::vector<std::pair<std::string, std::string>> mounts();
bool mounted_at(const std::filesystem::path &point);

/* A mount namespace of this process's own, without the FUSE and FAT
 * mounts it came with.  Once per process; call within
 * ASSERT_NO_FATAL_FAILURE(). */
void private_mounts();

/* A FAT32 image and its mount point. */
class FatStick {
  public:
    explicit FatStick(const std::filesystem::path &dir, unsigned megabytes = 64);
    ~FatStick();
    FatStick(const FatStick &) = delete;
    FatStick &operator=(const FatStick &) = delete;

    /* Mounts the image (read-only unless writable), once the driver has
     * put it in the mount table.  Call within ASSERT_NO_FATAL_FAILURE(). */
    void mount(bool writable = true);
    /* Unmounts it (if mounted) and waits for the driver, which has then
     * written everything to the image. */
    void unmount();

    /* Every path on the image ("PSP/", "PSP/GAME/x"), read past the mount
     * (unmounts first). */
    std::set<std::string> tree();
    /* A file's bytes, read from the image (unmounts first). */
    std::string file(const std::string &path);
    /* The free bytes and the cluster size, as the image says. */
    void room(uint64_t &free_bytes, uint64_t &cluster);

    const std::filesystem::path &image() const { return image_; }
    const std::filesystem::path &root() const { return mount_point_; }

  private:
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    pid_t daemon_ = -1;
};

std::string random_bytes(size_t n, unsigned seed);
/* A package of one stored file. */
std::string one_file_package(const std::string &path, const std::string &data);
/* A game folder: an EBOOT.PBP of eboot_size bytes and a package of
 * package_size data bytes, drawn from seed. */
void make_game(const std::filesystem::path &dir, size_t eboot_size, size_t package_size,
               unsigned seed);

}  // namespace ostevin

#endif

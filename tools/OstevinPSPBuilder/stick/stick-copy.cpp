/*
 * The copy onto a Memory Stick (stick-copy.h): the checks, the comparison,
 * the write into the partial folder, the read-back, and the renames that
 * put the new copy in the earlier one's place.  Every write to the stick is
 * in this file.
 */
#include "stick-copy.h"

#include "atomic-file.h"
#include "bounded-read.h"
#include "folder-relation.h"
#include "frontend.h"
#include "number-text.h"
#include "package-reader.h"
#include "quoting.h"
#include "temp-files.h"
#include "unique-fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace ostevin {

namespace {

constexpr const char kEbootName[] = "EBOOT.PBP";
constexpr const char kPackageName[] = "ostevin.dat";
constexpr const char kPartialPrefix[] = ".ostevin-partial-";
constexpr const char kAsidePrefix[] = ".ostevin-old-";
/* The record of the checksums a copy wrote and read back (read_checked()). */
constexpr const char kCheckedName[] = ".ostevin-checked";
constexpr uint64_t kCheckedMax = 1 << 20;
/* FAT keeps a file's size in 32 bits. */
constexpr uint64_t kFatFileMax = UINT32_MAX;
/* Read and written a piece at a time, so that the window stays live. */
constexpr size_t kChunk = 4 << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

StickResult failure(StickResult::What what, std::string path, int errnum, std::string message) {
    return StickResult{what, std::move(path), errnum, std::move(message)};
}

StickResult system_failure(StickResult::What what, const std::string &path, int errnum,
                           const char *doing) {
    return failure(what, path, errnum,
                   std::string("Cannot ") + doing + " " + path + ": " + system_error_text(errnum));
}

bool same_name(const std::string &a, const std::string &b) {
    gchar *fa = g_utf8_casefold(a.c_str(), -1);
    gchar *fb = g_utf8_casefold(b.c_str(), -1);
    const bool same =
        fa && fb ? std::strcmp(fa, fb) == 0 : g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0;
    g_free(fa);
    g_free(fb);
    return same;
}

/* The names in a folder ("." and ".." left out); false with errno set when
 * it cannot be listed. */
bool list_folder(const std::string &folder, std::vector<std::string> &names) {
    names.clear();
    DIR *dir = opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

/* The entry of folder whose name is name ignoring case, as it is spelt
 * there; empty when there is none. */
std::string find_entry(const std::string &folder, const std::string &name) {
    std::vector<std::string> names;
    if (!list_folder(folder, names)) return {};
    for (const std::string &n : names) {
        if (n == name) return n;
    }
    for (const std::string &n : names) {
        if (same_name(n, name)) return n;
    }
    return {};
}

bool is_folder(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Removes a folder and everything in it, following no link; 0 or errno. */
int remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    std::vector<std::string> names;
    if (!list_folder(path, names)) return errno;
    for (const std::string &n : names) {
        if (const int err = remove_tree(path + "/" + n)) return err;
    }
    return rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

/* Runs fn (0 or an errno value) under the lock that a stop takes, so that
 * a stop comes before or after it, never in the middle. */
int under_stop_lock(const std::function<int()> &fn) {
    return temp_file_rename(std::string(), fn);
}

/* The same at a stop, where the lock is already held. */
int as_stop_holds(const std::function<int()> &fn) {
    return fn();
}

/* SHA-256 of what is read, piece by piece (libcrypto's, which uses the
 * processor's SHA instructions where it has them). */
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) ui_oom();
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const void *data, size_t length) {
        if (EVP_DigestUpdate(ctx_, data, length) != 1) ui_oom();
    }
    std::string digest() {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (EVP_DigestFinal_ex(ctx_, bytes, &length) != 1) ui_oom();
        return std::string(reinterpret_cast<const char *>(bytes), length);
    }

  private:
    EVP_MD_CTX *ctx_;
};

/* Reads all of a file at path through fd, hashing it; each piece read is
 * counted by on_bytes.  past_cache: the pages the system holds of it are
 * dropped first, so that what is read comes from the stick itself. */
int hash_file(const std::string &path, bool past_cache, std::string &digest, uint64_t &size,
              const std::function<void(size_t)> &on_bytes) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errno;
    if (past_cache) {
        /* Flushed already; a file system that keeps no pages of it (or
         * cannot drop them) is read as it is. */
        (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    Sha256 sum;
    std::vector<char> buf(kChunk);
    size = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        sum.add(buf.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
        on_bytes(static_cast<size_t>(n));
    }
    digest = sum.digest();
    return 0;
}

/* One file of the game folder and what becomes of it. */
struct Item {
    std::string name;
    uint64_t size = 0;
    std::string old_name; /* the stick's copy's spelling, or empty */
    uint64_t old_size = 0;
    bool unchanged = false;
    std::string digest; /* of the source, as written */
    TempFile temp;      /* the new file in the partial folder */
};

/* Reports the progress of one phase, a piece at a time. */
class PhaseProgress {
  public:
    PhaseProgress(StickUser &user, StickProgress::Phase phase, uint64_t total)
        : user_(user), phase_(phase), total_(total), start_(Clock::now()) {
        report();
    }
    void add(size_t bytes) {
        done_ += bytes;
        report();
    }
    double seconds() const { return seconds_since(start_); }

  private:
    void report() { user_.progress({phase_, done_, total_, seconds_since(start_)}); }
    StickUser &user_;
    StickProgress::Phase phase_;
    uint64_t total_;
    uint64_t done_ = 0;
    Clock::time_point start_;
};

/* The files of the game folder, checked: the regular files at its top
 * (hidden ones, a build's lock and temporary files, left out), with
 * EBOOT.PBP and a package that passes the verifier among them. */
StickResult read_game_folder(const std::string &folder, StickUser &user, std::vector<Item> &items) {
    std::vector<std::string> names;
    if (!list_folder(folder, names))
        return system_failure(StickResult::What::game_folder, folder, errno, "read the folder");
    bool eboot = false, package = false;
    for (const std::string &n : names) {
        if (n[0] == '.') continue;
        const std::string path = folder + "/" + n;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return system_failure(StickResult::What::read, path, errno, "look at");
        if (!S_ISREG(st.st_mode)) {
            user.note("Passing over " + path + ": only the files of the game folder are copied.");
            continue;
        }
        if (static_cast<uint64_t>(st.st_size) > kFatFileMax) {
            return failure(StickResult::What::too_large, path, EFBIG,
                           path + " is " + format_byte_size(static_cast<uint64_t>(st.st_size)) +
                               ": a Memory Stick (FAT) holds no file of 4 GB or more.");
        }
        eboot |= n == kEbootName;
        package |= n == kPackageName;
        Item item;
        item.name = n;
        item.size = static_cast<uint64_t>(st.st_size);
        items.push_back(std::move(item));
    }
    if (!eboot || !package) {
        return failure(StickResult::What::game_folder, folder, ENOENT,
                       folder + " is not a complete game folder: it has no " +
                           (eboot ? kPackageName : kEbootName) + ". Build the game folder first.");
    }
    const std::string eboot_path = folder + "/" + kEbootName;
    std::string head;
    UniqueFd fd(open(eboot_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char magic[4] = {};
    if (fd.get() < 0 || pread(fd.get(), magic, 4, 0) != 4 || std::memcmp(magic, "\0PBP", 4) != 0) {
        return failure(StickResult::What::game_folder, eboot_path, fd.get() < 0 ? errno : 0,
                       eboot_path + " is not an EBOOT.PBP. Build the game folder again.");
    }
    const std::string package_path = folder + "/" + kPackageName;
    PkgFile pkg;
    std::string problem;
    if (!pkg_open(package_path.c_str(), pkg, problem) || !pkg_verify(pkg, problem)) {
        return failure(StickResult::What::game_folder, package_path, 0,
                       package_path + " is damaged: " + problem + ". Build the game folder again.");
    }
    return {};
}

/* Size on the stick: whole clusters. */
uint64_t on_disk(uint64_t size, uint64_t cluster) {
    return cluster ? (size + cluster - 1) / cluster * cluster : size;
}

/* Everything one copy knows of the stick. */
struct Plan {
    std::string root, psp, game_dir, name, dest, partial, aside;
    bool have_psp = false, have_game_dir = false, have_dest = false;
    bool in_place = false;
};

/* Whether a new file can be made on the stick, told by making one (in the
 * deepest of STICK/PSP/GAME that is there) and removing it. */
StickResult check_writable(const Plan &plan) {
    struct statvfs vfs;
    if (statvfs(plan.root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
        return failure(StickResult::What::not_writable, plan.root, EROFS,
                       "The Memory Stick at " + quote_name(plan.root) +
                           " is read-only. Slide its lock switch off, or mount it for writing.");
    }
    const std::string where = plan.have_game_dir ? plan.game_dir
                              : plan.have_psp    ? plan.psp
                                                 : plan.root;
    TempFile probe;
    if (const Result made = probe.create(where + "/write-check"); !made.ok()) {
        return failure(StickResult::What::not_writable, where, made.errnum(),
                       "The Memory Stick at " + quote_name(plan.root) + " cannot be written: " +
                           quote_name(where) + ": " + made.message() + ".");
    }
    probe.discard();
    return {};
}

/* The record a copy leaves in the game's folder: for each file it wrote
 * and read back (or found the same), its size, its time of change and its
 * SHA-256, one line each ("SIZE MTIME HEX NAME").  A later copy takes the
 * checksum from it for a file whose size and time are still the same,
 * instead of reading the file back from the stick; anything else is read. */
struct Checked {
    uint64_t size;
    long long mtime;
    std::string digest;
};
using CheckedFiles = std::map<std::string, Checked>;

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

CheckedFiles read_checked(const std::string &dest) {
    CheckedFiles files;
    std::string text;
    if (!read_bounded_file((dest + "/" + kCheckedName).c_str(), kCheckedMax, text, LinkRule::refuse)
             .ok())
        return files;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Checked c;
        std::string digest, name;
        if (!(words >> c.size >> c.mtime >> digest) || digest.size() != 64) continue;
        words.get();
        std::getline(words, name);
        if (name.empty()) continue;
        for (size_t k = 0; k < 64; k += 2)
            c.digest += static_cast<char>(std::stoi(digest.substr(k, 2), nullptr, 16));
        files[name] = c;
    }
    return files;
}

/* Writes the record for the files of the copy now in dest.  It only spares
 * a later copy some reading: a record that cannot be written is no failure
 * (the later copy reads the files instead). */
void write_checked(const std::string &dest, const std::vector<Item> &items) {
    std::string text;
    for (const Item &item : items) {
        struct stat st;
        if (item.digest.empty() || lstat((dest + "/" + item.name).c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) != item.size)
            continue;
        text += std::to_string(item.size) + " " + std::to_string(st.st_mtime) + " " +
                hex(item.digest) + " " + item.name + "\n";
    }
    (void)write_file_atomic(dest + "/" + kCheckedName, text.data(), text.size());
}

/* Compares each file that the stick's copy has at the same size: the
 * source is read, and the stick's copy unless the record vouches for it. */
StickResult compare(const std::string &source, const Plan &plan, StickUser &user,
                    std::vector<Item> &items) {
    if (!plan.have_dest) return {};
    const CheckedFiles checked = read_checked(plan.dest);
    uint64_t total = 0;
    std::vector<const Checked *> vouched(items.size(), nullptr);
    for (size_t k = 0; k < items.size(); k++) {
        Item &item = items[k];
        item.old_name = find_entry(plan.dest, item.name);
        if (item.old_name.empty()) continue;
        struct stat st;
        const std::string old_path = plan.dest + "/" + item.old_name;
        if (lstat(old_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            item.old_name.clear();
            continue;
        }
        item.old_size = static_cast<uint64_t>(st.st_size);
        if (item.old_size != item.size) continue;
        const auto c = checked.find(item.old_name);
        if (c != checked.end() && c->second.size == item.old_size &&
            c->second.mtime == static_cast<long long>(st.st_mtime))
            vouched[k] = &c->second;
        total += (vouched[k] ? 1 : 2) * item.size;
    }
    PhaseProgress progress(user, StickProgress::Phase::comparing, total);
    auto count = [&](size_t n) { progress.add(n); };
    for (size_t k = 0; k < items.size(); k++) {
        Item &item = items[k];
        if (item.old_name.empty() || item.old_size != item.size) continue;
        std::string mine, theirs;
        uint64_t size = 0, their_size = item.old_size;
        const std::string path = source + "/" + item.name;
        if (const int err = hash_file(path, false, mine, size, count))
            return system_failure(StickResult::What::read, path, err, "read");
        const std::string old_path = plan.dest + "/" + item.old_name;
        if (vouched[k]) {
            theirs = vouched[k]->digest;
        } else if (const int err = hash_file(old_path, false, theirs, their_size, count)) {
            return system_failure(StickResult::What::read, old_path, err, "read");
        }
        item.unchanged = mine == theirs && size == item.size && their_size == item.size;
        if (item.unchanged) item.digest = mine;
    }
    return {};
}

/* The room the copy takes and the room there is; the question when only
 * the removal of the earlier copy makes enough. */
StickResult check_room(const std::string &request_game, bool replace_in_place, Plan &plan,
                       StickUser &user, const std::vector<Item> &items) {
    struct statvfs vfs;
    if (statvfs(plan.root.c_str(), &vfs) != 0)
        return system_failure(StickResult::What::read, plan.root, errno, "look at the stick at");
    if (vfs.f_blocks == 0) {
        user.note("The Memory Stick at " + plan.root +
                  " does not say how much room it has; copying without knowing.");
        return {};
    }
    const uint64_t cluster = vfs.f_bsize ? vfs.f_bsize : vfs.f_frsize;
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    /* Two folders' entries, and what is written. */
    uint64_t need = 2 * on_disk(1, cluster), freed = 0;
    for (const Item &item : items) {
        if (item.unchanged) continue;
        need += on_disk(item.size, cluster);
        if (!item.old_name.empty()) freed += on_disk(item.old_size, cluster);
    }
    if (need <= free_bytes) return {};
    const std::string sizes = "the copy needs " + format_byte_size(need) + ", the stick has " +
                              format_byte_size(free_bytes) + " free";
    if (!plan.have_dest || need > free_bytes + freed) {
        std::string text =
            "The Memory Stick at " + plan.root + " is too small for " + request_game + ": " + sizes;
        if (plan.have_dest) {
            text +=
                " (" + format_byte_size(free_bytes + freed) + " once the earlier copy is removed)";
        }
        return failure(StickResult::What::no_room, plan.root, ENOSPC, text + ".");
    }
    const std::string question =
        "The Memory Stick cannot hold the new copy beside the earlier one in " + plan.dest + ": " +
        sizes +
        ". Remove the earlier copy first? Until the copy ends there is then no "
        "game on the stick.";
    if (!replace_in_place && !user.replace_in_place(question)) {
        return failure(StickResult::What::declined, plan.dest, ENOSPC,
                       "Nothing was written: the earlier copy stays, and " + sizes + ".");
    }
    plan.in_place = true;
    return {};
}

/* Writes the files that changed into the partial folder, under temporary
 * names, each flushed. */
StickResult write_files(const std::string &source, const Plan &plan, StickUser &user,
                        std::vector<Item> &items, StickCopyReport &report) {
    uint64_t total = 0;
    for (const Item &item : items) total += item.unchanged ? 0 : item.size;
    PhaseProgress progress(user, StickProgress::Phase::writing, total);
    std::vector<char> buf(kChunk);
    for (Item &item : items) {
        if (item.unchanged) continue;
        const std::string from = source + "/" + item.name;
        const std::string to = plan.partial + "/" + item.name;
        UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (in.get() < 0) return system_failure(StickResult::What::read, from, errno, "read");
        if (const Result made = item.temp.create(to); !made.ok())
            return system_failure(StickResult::What::write, to, made.errnum(), "write");
        Sha256 sum;
        uint64_t done = 0;
        for (;;) {
            const ssize_t n = read(in.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return system_failure(StickResult::What::read, from, errno, "read");
            if (n == 0) break;
            sum.add(buf.data(), static_cast<size_t>(n));
            if (const Result wrote = item.temp.write_at(static_cast<off_t>(done), buf.data(),
                                                        static_cast<size_t>(n));
                !wrote.ok())
                return system_failure(StickResult::What::write, to, wrote.errnum(), "write");
            done += static_cast<uint64_t>(n);
            progress.add(static_cast<size_t>(n));
        }
        if (done != item.size) {
            return failure(StickResult::What::read, from, 0,
                           from + " changed size while it was copied.");
        }
        if (const Result flushed = item.temp.finish(); !flushed.ok())
            return system_failure(StickResult::What::write, to, flushed.errnum(), "flush");
        item.digest = sum.digest();
        report.bytes_written += done;
        report.files_written++;
    }
    report.write_seconds = progress.seconds();
    return {};
}

/* Reads every written file back from the stick and checks it; the package
 * also by the package verifier. */
StickResult verify_files(const Plan &plan, StickUser &user, std::vector<Item> &items,
                         StickCopyReport &report) {
    uint64_t total = 0;
    for (const Item &item : items) total += item.unchanged ? 0 : item.size;
    PhaseProgress progress(user, StickProgress::Phase::verifying, total);
    for (Item &item : items) {
        if (item.unchanged) continue;
        const std::string &path = item.temp.path();
        const std::string shown = plan.dest + "/" + item.name;
        std::string digest;
        uint64_t size = 0;
        if (const int err = hash_file(path, true, digest, size, [&](size_t n) { progress.add(n); }))
            return system_failure(StickResult::What::verify, shown, err, "read back");
        if (size != item.size || digest != item.digest) {
            return failure(
                StickResult::What::verify, shown, EIO,
                shown + " did not read back from the Memory Stick as it was written" +
                    (size != item.size ? " (its size differs)" : " (its SHA-256 differs)") +
                    ". The stick may be failing; the earlier copy was left as it was.");
        }
        if (item.name == kPackageName) {
            PkgFile pkg;
            std::string problem;
            if (!pkg_open(path.c_str(), pkg, problem) || !pkg_verify(pkg, problem)) {
                return failure(StickResult::What::verify, shown, EIO,
                               shown + " is damaged on the Memory Stick: " + problem +
                                   ". The earlier copy was left as it was.");
            }
        }
    }
    report.verify_seconds = progress.seconds();
    return {};
}

/* Whether name is the game's bundle, which the PSP lists a game by: it is
 * the first file of an earlier copy to go and the last of a new one to
 * come, so that the PSP never lists a game whose files do not match. */
bool is_eboot(const std::string &name) {
    return g_ascii_strcasecmp(name.c_str(), kEbootName) == 0;
}

/* The items that are written, EBOOT.PBP first or last. */
std::vector<Item *> written_items(std::vector<Item> &items, bool eboot_first) {
    std::vector<Item *> order;
    for (Item &item : items) {
        if (!item.unchanged) order.push_back(&item);
    }
    std::stable_partition(order.begin(), order.end(),
                          [&](const Item *i) { return is_eboot(i->name) == eboot_first; });
    return order;
}

/* The new files take their names in the game's folder: the earlier copy's
 * files that are replaced go into the folder aside (EBOOT.PBP first), the
 * new ones come from the partial folder (EBOOT.PBP last); then the folder
 * aside and the partial one are removed.  The moves are made under the
 * lock that a stop takes, as one: a stop comes before or after them all.
 * A file system whose folders cannot be renamed whole is no hindrance:
 * only files move. */
StickResult put_in_place(const Plan &plan, std::vector<Item> &items) {
    std::string failed;
    const int err = under_stop_lock([&] {
        auto fail = [&](const std::string &path) {
            failed = path;
            return errno;
        };
        if (!plan.have_dest) {
            if (mkdir(plan.dest.c_str(), 0777) != 0) return fail(plan.dest);
        } else if (!plan.in_place) {
            if (mkdir(plan.aside.c_str(), 0777) != 0 && errno != EEXIST) return fail(plan.aside);
            for (Item *item : written_items(items, true)) {
                if (item->old_name.empty()) continue;
                const std::string from = plan.dest + "/" + item->old_name;
                if (rename(from.c_str(), (plan.aside + "/" + item->old_name).c_str()) != 0)
                    return fail(from);
            }
        }
        for (Item *item : written_items(items, false)) {
            if (rename(item->temp.path().c_str(), (plan.dest + "/" + item->name).c_str()) != 0)
                return fail(plan.dest + "/" + item->name);
        }
        return 0;
    });
    /* The temporary names are gone: nothing is left to discard. */
    for (Item &item : items) item.temp = TempFile();
    if (err) return system_failure(StickResult::What::write, failed, err, "put in place");
    if (const Result flushed = sync_folder(plan.dest); !flushed.ok())
        return system_failure(StickResult::What::write, plan.dest, flushed.errnum(), "flush");
    for (const std::string &folder : {plan.aside, plan.partial}) {
        if (const int e = remove_tree(folder))
            return system_failure(StickResult::What::write, folder, e, "remove");
    }
    if (const Result flushed = sync_folder(plan.game_dir); !flushed.ok())
        return system_failure(StickResult::What::write, plan.game_dir, flushed.errnum(), "flush");
    return {};
}

/* The copy writes in the game's folder on the stick and beside it: one
 * that is, holds or lies inside the game folder would write over the
 * files it copies, and inside or around a data folder into what a build
 * reads or makes. */
StickResult check_apart(const std::string &dest, const StickCopyRequest &request) {
    const struct {
        const std::string &folder;
        const char *name, *harm;
    } folders[] = {
        {request.game_folder, "the game folder", "over the files it copies"},
        {request.psp_data, "the PSP data folder", "among the files a build makes"},
        {request.pc_data, "the PC data folder", "into the game's data"},
    };
    for (const auto &f : folders) {
        if (f.folder.empty()) continue;
        const char *how = nullptr;
        switch (folder_nesting(dest.c_str(), f.folder.c_str())) {
            case FolderNesting::apart:
                break;
            case FolderNesting::same:
                how = "be ";
                break;
            case FolderNesting::inside:
                how = "lie inside ";
                break;
            case FolderNesting::around:
                how = "hold ";
                break;
        }
        if (!how) continue;
        return failure(StickResult::What::build_folder, dest, EINVAL,
                       "The game's folder on the Memory Stick, " + quote_name(dest) + ", can't " +
                           how + f.name + " " + quote_name(f.folder) + ": the copy would write " +
                           f.harm + ".\nChoose another Memory Stick or another name.");
    }
    return {};
}

/* Finds PSP, PSP/GAME and the game's folder on the stick, ignoring case. */
Plan make_plan(const std::string &root, const std::string &name) {
    Plan plan;
    plan.root = root;
    plan.name = name;
    const std::string psp = find_entry(root, "PSP");
    plan.have_psp = !psp.empty() && is_folder(root + "/" + psp);
    plan.psp = root + "/" + (plan.have_psp ? psp : "PSP");
    const std::string game = plan.have_psp ? find_entry(plan.psp, "GAME") : std::string();
    plan.have_game_dir = !game.empty() && is_folder(plan.psp + "/" + game);
    plan.game_dir = plan.psp + "/" + (plan.have_game_dir ? game : "GAME");
    const std::string dest = plan.have_game_dir ? find_entry(plan.game_dir, name) : std::string();
    plan.have_dest = !dest.empty() && is_folder(plan.game_dir + "/" + dest);
    plan.dest = plan.game_dir + "/" + (plan.have_dest ? dest : name);
    plan.partial = plan.game_dir + "/" + partial_folder_name(name);
    plan.aside = plan.game_dir + "/" + aside_folder_name(name);
    return plan;
}

StickResult make_folder(const std::string &path) {
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return system_failure(StickResult::What::write, path, errno, "create");
    return {};
}

/* PSP/GAME when missing, and the partial folder, fresh.  In place, the
 * earlier copy's files that are written anew are removed first, EBOOT.PBP
 * first. */
StickResult start_partial(const Plan &plan, std::vector<Item> &items) {
    if (!plan.have_psp)
        if (StickResult r = make_folder(plan.psp); !r.ok()) return r;
    if (!plan.have_game_dir)
        if (StickResult r = make_folder(plan.game_dir); !r.ok()) return r;
    if (plan.in_place) {
        for (Item *item : written_items(items, true)) {
            if (item->old_name.empty()) continue;
            const std::string old_path = plan.dest + "/" + item->old_name;
            if (unlink(old_path.c_str()) != 0 && errno != ENOENT)
                return system_failure(StickResult::What::write, old_path, errno, "remove");
        }
    }
    if (mkdir(plan.partial.c_str(), 0777) != 0)
        return system_failure(StickResult::What::write, plan.partial, errno, "create");
    return {};
}

/* Points every descriptor of this process that is open on a file below
 * folder at /dev/null, so that the file is let go while the number stays
 * valid for whoever holds it.  Only for a stop: the process ends next. */
void release_files_below(const std::string &folder) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    DIR *fds = opendir("/proc/self/fd");
    if (null < 0 || !fds) {
        if (null >= 0) close(null);
        if (fds) closedir(fds);
        return;
    }
    const std::string prefix = folder + "/";
    while (const dirent *e = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
            dup3(null, std::atoi(e->d_name), O_CLOEXEC);
    }
    closedir(fds);
    close(null);
}

/* undo_unfinished_copy() in the folder PSP/GAME itself.  A folder aside
 * while the game's folder has no EBOOT.PBP is a stop in the middle of the
 * moves: its files go back. */
StickResult undo_in(const std::string &game_dir, const std::string &name, bool at_stop) {
    const auto locked = at_stop ? as_stop_holds : under_stop_lock;
    std::vector<std::string> names;
    if (!list_folder(game_dir, names)) return {};
    std::string dest, partial, aside;
    for (const std::string &n : names) {
        if (same_name(n, name)) dest = n;
        if (same_name(n, partial_folder_name(name))) partial = n;
        if (same_name(n, aside_folder_name(name))) aside = n;
    }
    if (!aside.empty()) {
        const std::string aside_path = game_dir + "/" + aside;
        const std::string dest_path = game_dir + "/" + dest;
        std::vector<std::string> files;
        if (!dest.empty() && find_entry(dest_path, kEbootName).empty() &&
            list_folder(aside_path, files)) {
            const int err = locked([&] {
                for (const std::string &f : files) {
                    if (is_temp_file_name(f.c_str())) continue;
                    if (rename((aside_path + "/" + f).c_str(), (dest_path + "/" + f).c_str()) != 0)
                        return errno;
                }
                return 0;
            });
            if (err) return system_failure(StickResult::What::write, aside_path, err, "move back");
            (void)sync_folder(dest_path);
        }
        if (const int err = remove_tree(aside_path))
            return system_failure(StickResult::What::write, aside_path, err, "remove");
    }
    if (!partial.empty()) {
        const std::string partial_path = game_dir + "/" + partial;
        int err = remove_tree(partial_path);
        if (at_stop && err) {
            /* The copy, held, may still have a file of the partial folder
             * open, which a FUSE file system keeps (hidden) until it is
             * closed: its descriptor is pointed at /dev/null, and the
             * folder removed once the file system has let the file go. */
            release_files_below(partial_path);
            for (int attempt = 0; attempt < 50 && err; attempt++) {
                const struct timespec tick = {0, 20 * 1000 * 1000};
                nanosleep(&tick, nullptr);
                err = remove_tree(partial_path);
            }
        }
        if (err) return system_failure(StickResult::What::write, partial_path, err, "remove");
    }
    if (!aside.empty() || !partial.empty()) (void)sync_folder(game_dir);
    return {};
}

}  // namespace

const char *stick_result_name(StickResult::What what) {
    switch (what) {
        case StickResult::What::none:
            return "none";
        case StickResult::What::game_folder:
            return "game_folder";
        case StickResult::What::no_stick:
            return "no_stick";
        case StickResult::What::too_large:
            return "too_large";
        case StickResult::What::not_writable:
            return "not_writable";
        case StickResult::What::no_room:
            return "no_room";
        case StickResult::What::declined:
            return "declined";
        case StickResult::What::read:
            return "read";
        case StickResult::What::write:
            return "write";
        case StickResult::What::verify:
            return "verify";
        case StickResult::What::eject:
            return "eject";
        case StickResult::What::build_folder:
            return "build_folder";
    }
    return "unknown";
}

const char *stick_phase_text(StickProgress::Phase phase) {
    switch (phase) {
        case StickProgress::Phase::comparing:
            return "Comparing";
        case StickProgress::Phase::writing:
            return "Writing";
        case StickProgress::Phase::verifying:
            return "Checking";
    }
    return "";
}

std::string partial_folder_name(const std::string &name) {
    return kPartialPrefix + name;
}

std::string aside_folder_name(const std::string &name) {
    return kAsidePrefix + name;
}

std::string stick_name_problem(const std::string &name) {
    if (name.empty()) return "it is empty";
    if (name == "." || name == "..") return "it is not a folder's name";
    if (name[0] == '.') return "it begins with a full stop (hidden)";
    if (name.back() == ' ' || name.back() == '.') return "it ends with a space or a full stop";
    if (name.size() > 200) return "it is longer than 200 bytes";
    if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr))
        return "it is not valid UTF-8";
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return "it has a control character";
        if (std::strchr("\\/:*?\"<>|", c)) return std::string("it has the character '") + c + "'";
    }
    return {};
}

StickResult undo_unfinished_copy(const std::string &stick_root, const std::string &name,
                                 bool at_stop) {
    const Plan plan = make_plan(stick_root, name);
    if (!plan.have_game_dir) return {};
    return undo_in(plan.game_dir, name, at_stop);
}

std::string stick_game_name(const StickCopyRequest &request) {
    if (!request.name.empty()) return request.name;
    gchar *base = g_path_get_basename(request.game_folder.c_str());
    std::string name = base;
    g_free(base);
    return name;
}

StickResult copy_to_stick(const StickCopyRequest &request, StickUser &user,
                          StickCopyReport &report) {
    report = StickCopyReport();
    const std::string name = stick_game_name(request);
    if (const std::string problem = stick_name_problem(name); !problem.empty()) {
        return failure(
            StickResult::What::game_folder, name, EINVAL,
            "\"" + name + "\" cannot be the game's folder on the Memory Stick: " + problem + ".");
    }
    std::vector<Item> items;
    if (StickResult r = read_game_folder(request.game_folder, user, items); !r.ok()) return r;

    Plan plan = make_plan(request.stick_root, name);
    if (StickResult r = check_apart(plan.dest, request); !r.ok()) return r;
    if (StickResult r = check_writable(plan); !r.ok()) return r;
    if (plan.have_game_dir) {
        if (StickResult r = undo_in(plan.game_dir, name, false); !r.ok()) return r;
        plan = make_plan(request.stick_root, name);
    }
    report.destination = plan.dest;
    report.replaced = plan.have_dest;
    if (StickResult r = compare(request.game_folder, plan, user, items); !r.ok()) return r;
    for (const Item &item : items) {
        report.files.push_back({item.name, item.size, !item.unchanged});
    }
    const bool all_same = plan.have_dest && std::all_of(items.begin(), items.end(),
                                                        [](const Item &i) { return i.unchanged; });
    if (all_same) {
        report.unchanged = true;
        return {};
    }
    if (StickResult r =
            check_room(request.game_folder, request.replace_in_place, plan, user, items);
        !r.ok())
        return r;
    report.in_place = plan.in_place;

    /* From here on a failure undoes what was written. */
    StickResult r = start_partial(plan, items);
    if (r.ok()) r = write_files(request.game_folder, plan, user, items, report);
    if (r.ok()) r = verify_files(plan, user, items, report);
    if (r.ok()) r = put_in_place(plan, items);
    if (!r.ok()) {
        for (Item &item : items) item.temp.discard();
        (void)undo_in(plan.game_dir, name, false);
        return r;
    }
    write_checked(plan.dest, items);
    if (const Result flushed = sync_file_system(plan.game_dir); !flushed.ok())
        return system_failure(StickResult::What::write, plan.game_dir, flushed.errnum(), "flush");
    return {};
}

}  // namespace ostevin

/*
 * ostevin-psp pkg: lists, checks and unpacks a package file the way the
 * engine reads it.
 */
#include "atomic-file.h"
#include "build-files.h"
#include "command-line.h"
#include "commands.h"
#include "interrupt.h"
#include "package-reader.h"
#include "quoting.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "pkg",
    "list|verify|extract FILE [DIR]",
    "Reads a package file (ostevin.dat) the way the engine reads it.\n"
    "\n"
    "  list FILE          prints every stored path with its size, in index order\n"
    "  verify FILE        checks every rule of the layout (header, index order, name\n"
    "                     table, data placement and padding, sizes, compressed data,\n"
    "                     unique paths, lookup of every path); exit status 1 names\n"
    "                     the first rule broken\n"
    "  extract FILE DIR   writes every stored file below DIR (created when missing),\n"
    "                     each made anew and renamed into place; a stored path\n"
    "                     that is absolute or would leave DIR, and two records of\n"
    "                     one path, are refused",
    "Exit status 0 when done, 1 when the file cannot be read or breaks a rule, 2\n"
    "for a usage error.",
};

bool open_package(const char *file, PkgFile &pkg) {
    std::string error;
    if (pkg_open(file, pkg, error)) return true;
    std::fprintf(stderr, "ostevin-psp pkg: %s: %s\n", file, error.c_str());
    return false;
}

/* For a record whose name pkg_entry_name() does not give. */
void report_bad_name(const char *file, const PkgFile &pkg, uint32_t i) {
    std::fprintf(stderr,
                 "ostevin-psp pkg: %s: record %u: name offset %u is not a path inside the name "
                 "table\n",
                 file, i, pkg.index[i].nameofs_flags & PKG_NAMEOFS_MASK);
}

int do_list(const char *file) {
    PkgFile pkg;
    if (!open_package(file, pkg)) return 1;
    int status = 0;
    for (uint32_t i = 0; i < pkg.entry_count; i++) {
        const PKGIndexEntry &e = pkg.index[i];
        const char *name = pkg_entry_name(pkg, i);
        if (!name) {
            report_bad_name(file, pkg, i);
            status = 1;
            continue;
        }
        if (pkg_entry_compressed(e)) {
            std::printf("%10u  %s  (compressed, %u bytes stored)\n", e.filesize,
                        quote_text(name).c_str(), e.datalen);
        } else {
            std::printf("%10u  %s\n", e.filesize, quote_text(name).c_str());
        }
    }
    return status;
}

int do_verify(const char *file) {
    PkgFile pkg;
    if (!open_package(file, pkg)) return 1;
    std::string problem;
    PkgSummary sum;
    if (!pkg_verify(pkg, problem, &sum)) {
        std::fprintf(stderr, "ostevin-psp pkg: %s: %s\n", file, problem.c_str());
        return 1;
    }
    std::printf(
        "%s: OK: %u files (%u compressed), %llu bytes of contents, name table %u bytes, "
        "%llu bytes in all\n",
        file, sum.files, sum.compressed, static_cast<unsigned long long>(sum.delivered_bytes),
        pkg.name_size, static_cast<unsigned long long>(pkg.file_size));
    return 0;
}

/* Why a stored path may not be written below the target folder, or null
 * when it may.  Backslashes are ordinary bytes of a name here. */
const char *unsafe_path_reason(const char *path) {
    if (!*path) return "it is empty";
    if (path[0] == '/') return "it is absolute";
    for (const char *p = path;;) {
        const char *slash = std::strchr(p, '/');
        const size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
        if (len == 0) return "it has an empty component";
        if (len == 2 && p[0] == '.' && p[1] == '.') return "it climbs out of the folder (\"..\")";
        if (len == 1 && p[0] == '.') return "it has a \".\" component";
        if (!slash) return nullptr;
        p = slash + 1;
    }
}

/* Hands the contents of a file to a sink piece by piece: false with
 * *error when they cannot be read (or the sink refused a piece). */
using Contents = std::function<bool(const PkgSink &sink, std::string &error)>;

/* Why write_below failed. */
enum class Failed { nothing, reading, writing };

/* Writes the contents as path below the folder dirfd, creating the folders
 * on the way, piece by piece as they come (a record of any size takes no
 * more memory than a piece); *written counts the bytes.  Nothing already
 * there is followed: a symbolic link in the way is an error, not a door
 * out of the folder.  The folder the file went into and those above it
 * ("" for dirfd's own, else "a/", "a/b/") are added to folders, to be
 * flushed once their files are all in place. */
Failed write_below(int dirfd, const char *path, const Contents &contents,
                   std::set<std::string> &folders, uint64_t *written, std::string &error) {
    std::vector<std::string> parts;
    for (const char *p = path;;) {
        const char *slash = std::strchr(p, '/');
        if (!slash) {
            parts.emplace_back(p);
            break;
        }
        parts.emplace_back(p, slash);
        p = slash + 1;
    }
    UniqueFd dir(dup(dirfd));
    if (dir.get() < 0) {
        error = std::strerror(errno);
        return Failed::writing;
    }
    for (size_t k = 0; k + 1 < parts.size(); k++) {
        if (mkdirat(dir.get(), parts[k].c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create folder " + parts[k] + ": " + std::strerror(errno);
            return Failed::writing;
        }
        const int next =
            openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = "cannot enter folder " + parts[k] + ": " + std::strerror(errno);
            return Failed::writing;
        }
        dir.reset(next);
    }
    /* Each file is made anew under a temporary name and renamed into place,
     * so that a hard link already there to a file elsewhere is replaced,
     * not written through.  A link in the file's place is refused. */
    const std::string &final_name = parts.back();
    struct stat st;
    if (fstatat(dir.get(), final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode)) {
        error = S_ISLNK(st.st_mode) ? "a symbolic link is in its place" : "not a regular file";
        return Failed::writing;
    }
    /* Made fresh (nothing of a file it replaces is kept), flushed and
     * closed by the builder's one rule (atomic-file.h). */
    TempFile out;
    Result done = out.create_below(dir.get(), final_name, {.keep_attributes = false});
    if (done.ok()) {
        off_t at = 0;
        const bool read = contents(
            [&](const char *piece, size_t length, std::string &) {
                done = out.write_at(at, piece, length);
                at += static_cast<off_t>(length);
                return done.ok();
            },
            error);
        if (!read && done.ok()) return Failed::reading; /* the file goes with out */
        *written = static_cast<uint64_t>(at);
    }
    if (done.ok()) done = out.finish();
    if (done.ok()) done = out.commit(false);
    if (!done.ok()) {
        error = std::strerror(done.errnum());
        return Failed::writing;
    }
    /* Its folder, and each one above it, which holds the entry of a
     * folder that may have been made for it. */
    for (const char *p = path;; p++) {
        if (*p == '/') folders.insert(std::string(path, static_cast<size_t>(p - path + 1)));
        if (!*p) break;
    }
    folders.insert("");
    return Failed::nothing;
}

/* Flushes folder ("" for dirfd's own, else "a/", "a/b/") below dirfd,
 * reached as write_below reached it: no symbolic link is followed, so a
 * link put in a folder's place since is not flushed in its stead.  Some
 * file systems cannot flush a folder; that is no failure. */
int flush_below(int dirfd, const std::string &folder) {
    UniqueFd dir(dup(dirfd));
    if (dir.get() < 0) return errno;
    for (size_t at = 0; at < folder.size();) {
        const size_t slash = folder.find('/', at);
        const std::string part = folder.substr(at, slash - at);
        const int next =
            openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return errno;
        dir.reset(next);
        at = slash == std::string::npos ? folder.size() : slash + 1;
    }
    if (fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
    return 0;
}

int do_extract(const char *file, const char *dir) {
    PkgFile pkg;
    if (!open_package(file, pkg)) return 1;

    /* Every path is checked before anything is written. */
    for (uint32_t i = 0; i < pkg.entry_count; i++) {
        const char *name = pkg_entry_name(pkg, i);
        if (!name) {
            report_bad_name(file, pkg, i);
            return 1;
        }
        if (const char *why = unsafe_path_reason(name)) {
            std::fprintf(stderr, "ostevin-psp pkg: %s: refusing to extract %s: %s\n", file,
                         quote_text(name).c_str(), why);
            return 1;
        }
    }
    /* Two records of one path (letter case ignored, as the engine looks
     * them up) would leave one file where the package claims two. */
    std::vector<const char *> names;
    for (uint32_t i = 0; i < pkg.entry_count; i++) names.push_back(pkg_entry_name(pkg, i));
    std::sort(names.begin(), names.end(),
              [](const char *a, const char *b) { return path_casecmp(a, b) < 0; });
    for (size_t k = 1; k < names.size(); k++) {
        if (path_casecmp(names[k - 1], names[k]) == 0) {
            std::fprintf(stderr,
                         "ostevin-psp pkg: %s: refusing to extract: duplicate path (letter case "
                         "ignored): %s and %s\n",
                         file, quote_text(names[k - 1]).c_str(), quote_text(names[k]).c_str());
            return 1;
        }
    }

    if (g_mkdir_with_parents(dir, 0777) != 0) {
        std::fprintf(stderr, "ostevin-psp pkg: cannot create %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    UniqueFd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0) {
        std::fprintf(stderr, "ostevin-psp pkg: cannot open %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    /* A stop removes the file being written; nothing is said. */
    StopOnSignal stop({});
    uint64_t bytes = 0;
    std::set<std::string> folders;
    for (uint32_t i = 0; i < pkg.entry_count; i++) {
        const char *name = pkg_entry_name(pkg, i);
        std::string error;
        uint64_t written = 0;
        const Failed failed = write_below(
            dirfd.get(), name,
            [&](const PkgSink &sink, std::string &err) {
                return pkg_stream_entry(pkg, i, sink, err);
            },
            folders, &written, error);
        if (failed == Failed::reading) {
            std::fprintf(stderr, "ostevin-psp pkg: %s: %s: %s\n", file, quote_text(name).c_str(),
                         error.c_str());
            return 1;
        }
        if (failed == Failed::writing) {
            std::fprintf(stderr, "ostevin-psp pkg: cannot write %s in %s: %s\n",
                         quote_text(name).c_str(), dir, error.c_str());
            return 1;
        }
        bytes += written;
    }
    /* The renames, and the folders made for them, survive a crash only once
     * each folder is flushed: once, after the last file that went into it. */
    for (const std::string &folder : folders) {
        const std::string path = folder.empty() ? std::string(dir) : join_path(dir, folder.c_str());
        if (const int err = flush_below(dirfd.get(), folder)) {
            std::fprintf(stderr, "ostevin-psp pkg: cannot flush %s: %s\n", path.c_str(),
                         std::strerror(err));
            return 1;
        }
    }
    std::printf("Extracted %u files (%llu bytes) into %s\n", pkg.entry_count,
                static_cast<unsigned long long>(bytes), dir);
    return 0;
}

}  // namespace

std::string describe_pkg(HelpKind kind) {
    CommandLine line(kHelp);
    return describe_command(line, kind);
}

int cmd_pkg(int argc, char **argv) {
    CommandLine line(kHelp);
    if (const std::optional<int> status =
            line.parse(argc, argv, 2, 3, "list FILE, verify FILE or extract FILE DIR"))
        return *status;
    const std::vector<std::string> &ops = line.operands();
    const std::string &sub = ops[0];
    if (sub == "list" || sub == "verify") {
        if (ops.size() != 2) return usage_error("pkg", "%s wants one FILE", sub.c_str());
        return sub == "list" ? do_list(ops[1].c_str()) : do_verify(ops[1].c_str());
    }
    if (sub == "extract") {
        if (ops.size() != 3) return usage_error("pkg", "extract wants FILE and DIR");
        return do_extract(ops[1].c_str(), ops[2].c_str());
    }
    return usage_error("pkg", "unknown subcommand '%s' (list, verify or extract)%s", sub.c_str(),
                       did_you_mean(sub, {"list", "verify", "extract"}).c_str());
}

}  // namespace ostevin

/*
 * Test helpers for package files: a reference writer that lays out a
 * package from its entries exactly as the format prescribes (independent of
 * the builder), and a file list for the builder's writing step.
 */
#ifndef OSTEVIN_PACKAGE_TEST_UTIL_H
#define OSTEVIN_PACKAGE_TEST_UTIL_H

#include "build-files.h"
#include "package.h"
#include "resource/package-pkg.h"
#include "result.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ostevin {

/* Assembles a package in memory without the builder, and keeps a file list to feed the builder's
   own writing step. A RefEntry holds its data as stored, so the caller compresses it first and
   supplies the inflated size. make_reference_package sorts the entries by path, lays out names and
   data in that order, then fills in the index through a second, hash-ordered permutation. PackList
   owns C-allocated records until write hands them over. */
struct RefEntry {
    std::string path;
    std::string stored;    /* the bytes in the data area */
    uint32_t filesize = 0; /* delivered size (stored.size() unless compressed) */
    bool compressed = false;
};

inline RefEntry plain_entry(const std::string &path, const std::string &data) {
    return {path, data, static_cast<uint32_t>(data.size()), false};
}

/* Overwrites four bytes in place; the string must already reach at + 4. */
inline void put_be32(std::string &s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v >> 24);
    s[at + 1] = static_cast<char>(v >> 16);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
}

/* Reads through unsigned char so that a byte such as 0x80 is not sign-extended over the higher
   ones. */
inline uint32_t get_be32(const std::string &s, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

/* Name table and data in path order, index in (hash, path) order. */
inline std::string make_reference_package(std::vector<RefEntry> entries) {
    /* The sort is stable, so paths that compare equal keep the caller's order. */
    std::stable_sort(entries.begin(), entries.end(), [](const RefEntry &a, const RefEntry &b) {
        return path_casecmp(a.path.c_str(), b.path.c_str()) < 0;
    });
    const uint32_t n = static_cast<uint32_t>(entries.size());
    std::string names;
    std::vector<uint32_t> nameofs;
    for (const RefEntry &e : entries) {
        /* Each name's offset is the table size before it is added: "a.txt" gets 0 and, after its
           zero byte, the next name gets 6. */
        nameofs.push_back(static_cast<uint32_t>(names.size()));
        names += e.path;
        names += '\0';
    }
    std::string file(16 + 20 * static_cast<size_t>(n), '\0');
    file.replace(0, 4, "PKG\n");
    /* The low bytes of the two big-endian 16-bit sizes; their high bytes are already zero. */
    file[5] = 16;
    file[7] = 20;
    put_be32(file, 8, n);
    put_be32(file, 12, static_cast<uint32_t>(names.size()));
    file += names;
    std::vector<uint32_t> offsets;
    for (const RefEntry &e : entries) {
        while (file.size() % 4) file += '\0';
        /* Taken after padding to a multiple of 4. For "hello" and "xyz" under the names a.txt and
           B.dat, data starts at 16 + 40 + 12 = 68; "hello" ends at 73, so "xyz" goes to 76. */
        offsets.push_back(static_cast<uint32_t>(file.size()));
        file += e.stored;
    }
    /* Sorts positions, not entries, because nameofs and offsets are indexed by path order. */
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const uint32_t ha = pkg_hash(entries[a].path.c_str()),
                       hb = pkg_hash(entries[b].path.c_str());
        if (ha != hb) return ha < hb;
        return path_casecmp(entries[a].path.c_str(), entries[b].path.c_str()) < 0;
    });
    for (uint32_t k = 0; k < n; k++) {
        const RefEntry &e = entries[order[k]];
        const size_t at = 16 + 20 * static_cast<size_t>(k);
        put_be32(file, at, pkg_hash(e.path.c_str()));
        /* The flag sits in bit 24, so the name table must stay under 16 MiB for offsets not to run
           into it. */
        put_be32(file, at + 4, nameofs[order[k]] | (e.compressed ? PKGF_COMPRESSED : 0));
        put_be32(file, at + 8, offsets[order[k]]);
        put_be32(file, at + 12, static_cast<uint32_t>(e.stored.size()));
        put_be32(file, at + 16, e.filesize);
    }
    return file;
}

/* A file list handed to package_write_files, which takes it over. */
struct PackList {
    FileInfo *list = nullptr;
    uint32_t n = 0;
    uint64_t namesize = 0;

    PackList() = default;
    PackList(const PackList &) = delete;
    PackList &operator=(const PackList &) = delete;
    ~PackList() {
        for (uint32_t i = 0; i < n; i++) {
            std::free(list[i].pathname);
            std::free(list[i].realfile);
        }
        std::free(list);
    }
    FileInfo &add(const std::string &path, uint32_t size) {
        list = static_cast<FileInfo *>(std::realloc(list, (n + 1) * sizeof(FileInfo)));
        list[n] = FileInfo{strdup(path.c_str()), nullptr, 0, size, -1, 0};
        namesize += path.size() + 1;
        return list[n++];
    }
    void add_file(const std::string &path, const std::string &realfile, uint32_t size) {
        add(path, size).realfile = strdup(realfile.c_str());
    }
    Result write(const std::string &out_path, double progress_min = 0.0,
                 double progress_max = 1.0) {
        FileInfo *l = list;
        const uint32_t count = n;
        list = nullptr;
        n = 0;
        return package_write_files(l, count, namesize, out_path.c_str(), progress_min,
                                   progress_max);
    }
};

}  // namespace ostevin

#endif

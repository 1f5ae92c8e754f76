/*
 * The reading side of the package file ("ostevin.dat"), the way the engine
 * reads it: header checks, index and name table right after the header,
 * lookup by hash and name, stored or deflated contents.  Every offset and
 * length is checked against the file's size, so a damaged file gives an
 * error text, never a read outside it.
 */
#ifndef OSTEVIN_PACKAGE_READER_H
#define OSTEVIN_PACKAGE_READER_H

#include "resource/package-pkg.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostevin {

/* The most bytes of one file the package holds: the index records sizes and
 * offsets in 32 bits. */
constexpr uint64_t kPackageFileMax = UINT32_MAX;

/* An open package: the header's counts, the index in host order and the
 * name table.  The stored data stays in the file (or the caller's memory)
 * and is read on demand. */
struct PkgFile {
    PkgFile() = default;
    ~PkgFile();
    PkgFile(const PkgFile &) = delete;
    PkgFile &operator=(const PkgFile &) = delete;

    int fd = -1;                  /* owned; -1 for a package in memory */
    const uint8_t *mem = nullptr; /* the caller's bytes, for a package in memory */
    uint64_t file_size = 0;
    uint32_t entry_count = 0;
    uint32_t name_size = 0;
    std::vector<PKGIndexEntry> index; /* entry_count records, index order */
    std::vector<char> names;          /* name_size bytes, then one zero byte */
    /* The length of each record's path, found once when the package is
     * opened; kNoName for a record whose name offset is outside the name
     * table or whose path does not end inside it. */
    static constexpr uint32_t kNoName = UINT32_MAX;
    std::vector<uint32_t> name_lengths;
};

/* Opens a package file, or a package held in memory (not copied: it must
 * outlive pkg).  Checks the header (magic "PKG\n", header_size 16,
 * entry_size 20), that index and name table fit in the file, and, in one
 * pass over the name table before any path is hashed or searched, where
 * each record's path ends and that the paths together take no more than
 * the name table holds: false with *error set otherwise.  So every later
 * walk over the paths is bounded by the file's size, however the records
 * point into the table. */
bool pkg_open(const char *path, PkgFile &pkg, std::string &error);
bool pkg_open_memory(const void *data, size_t size, PkgFile &pkg, std::string &error);

/* Offset of the data area: 16 + 20 * entry_count + name_size. */
uint64_t pkg_data_start(const PkgFile &pkg);

/* The path of record i: the zero-terminated text at its name offset, or null
 * when the offset lies outside the name table or the text does not end
 * inside it.  Takes no time of its own: found when the package was
 * opened. */
const char *pkg_entry_name(const PkgFile &pkg, uint32_t i);
bool pkg_entry_compressed(const PKGIndexEntry &entry);

/* The engine's lookup: binary search by (pkg_hash(path), path with ASCII
 * case ignored).  The position of a matching record, or -1. */
long pkg_find(const PkgFile &pkg, const char *path);

/* Reads length bytes at offset; false with *error when they are not all
 * inside the file or the read fails. */
bool pkg_read_bytes(const PkgFile &pkg, uint64_t offset, uint32_t length, std::string &out,
                    std::string &error);

/* The contents of record i as the engine delivers them: the stored bytes,
 * or for a compressed record the stored bytes inflated (a result longer
 * than filesize is refused; a shorter one is delivered as it is). */
bool pkg_read_entry(const PkgFile &pkg, uint32_t i, std::string &contents, std::string &error);

/* Receives the contents of a record piece by piece; false stops the read
 * (with *error set by the sink). */
using PkgSink = std::function<bool(const char *data, size_t length, std::string &error)>;

/* Delivers the contents of record i to sink as they are read (and, for a
 * compressed record, inflated), never holding more than a piece of them:
 * the way to check or copy a record of any size. */
bool pkg_stream_entry(const PkgFile &pkg, uint32_t i, const PkgSink &sink, std::string &error);

/* Inflates a compressed record's bytes: a leading zlib header (CMF with
 * bits 0x8F equal to 0x08, CMF*256+FLG divisible by 31, no preset
 * dictionary) is skipped, anything else is taken as raw deflate data.
 * False when the stream is damaged, incomplete or longer than limit. */
bool pkg_inflate(const void *data, size_t length, uint32_t limit, std::string &out,
                 std::string &error);

/* What pkg_verify found in a sound package. */
struct PkgSummary {
    uint32_t files = 0;
    uint32_t compressed = 0;
    uint64_t stored_bytes = 0;    /* sum of datalen */
    uint64_t delivered_bytes = 0; /* sum of filesize */
};

/* Checks every rule of the layout: header, index order, name table, data
 * placement and padding, sizes, compressed contents, unique paths, and that
 * every path is found by the lookup.  False with *problem naming the first
 * rule broken. */
bool pkg_verify(const PkgFile &pkg, std::string &problem, PkgSummary *summary = nullptr);

}  // namespace ostevin

#endif

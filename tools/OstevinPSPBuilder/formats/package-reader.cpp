#include "package-reader.h"

#include "path-names.h"
#include "common.h"
#include "diagnostics.h"
#include "file-ends.h"
#include "quoting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <numeric>

namespace ostevin {

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

/* Reads exactly length bytes at offset into out (bounds checked by the
 * caller). */
bool read_exact(const PkgFile &pkg, uint64_t offset, void *out, size_t length, std::string &error) {
    if (length == 0) return true;
    if (pkg.mem) {
        std::memcpy(out, pkg.mem + offset, length);
        return true;
    }
    size_t done = 0;
    if (!read_at(pkg.fd, offset, out, length, &done)) {
        error = format("read error at offset %llu: %s",
                       static_cast<unsigned long long>(offset + done), std::strerror(errno));
        return false;
    }
    if (done < length) {
        error = "the file ended early (it shrank while being read?)";
        return false;
    }
    return true;
}

/* Where each record's path ends, in one pass over the name table: the
 * records are taken in the order of their name offsets, so that the search
 * for a path's zero byte starts where the one before ended (a record whose
 * path begins inside the one before shares its end).  Then the paths
 * together must fit in the table: records that all point at one long path
 * would otherwise make every walk over the paths as long as the table times
 * the records. */
bool measure_names(PkgFile &pkg, std::string &error) {
    const uint32_t n = pkg.entry_count;
    pkg.name_lengths.assign(n, PkgFile::kNoName);
    std::vector<uint32_t> by_offset(n);
    std::iota(by_offset.begin(), by_offset.end(), 0u);
    auto offset_of = [&](uint32_t i) { return pkg.index[i].nameofs_flags & PKG_NAMEOFS_MASK; };
    std::sort(by_offset.begin(), by_offset.end(),
              [&](uint32_t a, uint32_t b) { return offset_of(a) < offset_of(b); });
    const char *table = pkg.names.data();
    uint64_t end = 0; /* the zero byte that ends the last path found */
    bool have_end = false;
    uint64_t total = 0;
    for (const uint32_t i : by_offset) {
        const uint32_t ofs = offset_of(i);
        if (ofs >= pkg.name_size) break; /* and so are those after it */
        if (!have_end || end < ofs) {
            const void *zero = std::memchr(table + ofs, '\0', pkg.name_size - ofs);
            if (!zero) break; /* no path from here on ends inside the table */
            end = static_cast<uint64_t>(static_cast<const char *>(zero) - table);
            have_end = true;
        }
        pkg.name_lengths[i] = static_cast<uint32_t>(end - ofs);
        total += end - ofs + 1;
    }
    if (total > pkg.name_size) {
        error = format(
            "the paths of the %u records take %llu bytes, more than the name table's %u (records "
            "share their paths)",
            n, static_cast<unsigned long long>(total), pkg.name_size);
        return false;
    }
    return true;
}

/* Header, index and name table; file_size and the source are set. */
bool parse(PkgFile &pkg, std::string &error) {
    if (pkg.file_size < PKG_HEADER_SIZE) {
        error = format("file too short for a package header (%llu bytes, need 16)",
                       static_cast<unsigned long long>(pkg.file_size));
        return false;
    }
    uint8_t h[PKG_HEADER_SIZE];
    if (!read_exact(pkg, 0, h, sizeof(h), error)) return false;
    if (std::memcmp(h, PKG_MAGIC, 4) != 0) {
        error = format("bad magic %02X %02X %02X %02X (want 50 4B 47 0A, \"PKG\\n\")", h[0], h[1],
                       h[2], h[3]);
        return false;
    }
    const uint16_t header_size = read_be16(h + 4);
    const uint16_t entry_size = read_be16(h + 6);
    if (header_size != PKG_HEADER_SIZE) {
        error = format("header_size is %u, want 16", header_size);
        return false;
    }
    if (entry_size != PKG_ENTRY_SIZE) {
        error = format("entry_size is %u, want 20", entry_size);
        return false;
    }
    pkg.entry_count = read_be32(h + 8);
    pkg.name_size = read_be32(h + 12);
    const uint64_t index_bytes = static_cast<uint64_t>(pkg.entry_count) * PKG_ENTRY_SIZE;
    if (PKG_HEADER_SIZE + index_bytes + pkg.name_size > pkg.file_size) {
        error = format(
            "index (%u records) and name table (%u bytes) run past the end of the file (%llu "
            "bytes)",
            pkg.entry_count, pkg.name_size, static_cast<unsigned long long>(pkg.file_size));
        return false;
    }

    std::vector<uint8_t> raw(index_bytes);
    if (!read_exact(pkg, PKG_HEADER_SIZE, raw.data(), raw.size(), error)) return false;
    pkg.index.resize(pkg.entry_count);
    for (uint32_t i = 0; i < pkg.entry_count; i++) {
        const uint8_t *r = &raw[static_cast<size_t>(i) * PKG_ENTRY_SIZE];
        pkg.index[i] = {read_be32(r), read_be32(r + 4), read_be32(r + 8), read_be32(r + 12),
                        read_be32(r + 16)};
    }
    pkg.names.assign(static_cast<size_t>(pkg.name_size) + 1, '\0');
    if (!read_exact(pkg, PKG_HEADER_SIZE + index_bytes, pkg.names.data(), pkg.name_size, error))
        return false;
    return measure_names(pkg, error);
}

/* A record's name for comparisons: a damaged one compares as empty. */
const char *name_or_empty(const PkgFile &pkg, uint32_t i) {
    const char *name = pkg_entry_name(pkg, i);
    return name ? name : "";
}

uint64_t align4(uint64_t n) {
    return (n + 3) & ~uint64_t{3};
}

}  // namespace

PkgFile::~PkgFile() {
    if (fd >= 0) close(fd);
}

bool pkg_open(const char *path, PkgFile &pkg, std::string &error) {
    /* Not blocking, so that a pipe without a writer is refused below
     * rather than waited on. */
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = format("cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    if (pkg.fd >= 0) close(pkg.fd);
    pkg.fd = fd;
    pkg.mem = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = format("%s is not a regular file", path);
        return false;
    }
    pkg.file_size = static_cast<uint64_t>(st.st_size);
    if (pkg.file_size > UINT32_MAX) {
        /* Offsets are 32-bit: nothing past 4 GiB can be reached, and the
         * counts of such a file are not to be trusted with memory. */
        error = format("%s is larger than 4 GiB, the most a package can address", path);
        return false;
    }
    return parse(pkg, error);
}

bool pkg_open_memory(const void *data, size_t size, PkgFile &pkg, std::string &error) {
    if (pkg.fd >= 0) close(pkg.fd);
    pkg.fd = -1;
    static const uint8_t empty = 0;
    pkg.mem = data ? static_cast<const uint8_t *>(data) : &empty;
    pkg.file_size = data ? size : 0;
    return parse(pkg, error);
}

uint64_t pkg_data_start(const PkgFile &pkg) {
    return PKG_HEADER_SIZE + static_cast<uint64_t>(pkg.entry_count) * PKG_ENTRY_SIZE +
           pkg.name_size;
}

const char *pkg_entry_name(const PkgFile &pkg, uint32_t i) {
    if (i >= pkg.name_lengths.size() || pkg.name_lengths[i] == PkgFile::kNoName) return nullptr;
    return pkg.names.data() + (pkg.index[i].nameofs_flags & PKG_NAMEOFS_MASK);
}

bool pkg_entry_compressed(const PKGIndexEntry &entry) {
    return (entry.nameofs_flags & PKGF_COMPRESSED) != 0;
}

long pkg_find(const PkgFile &pkg, const char *path) {
    const uint32_t hash = pkg_hash(path);
    size_t lo = 0, hi = pkg.index.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const PKGIndexEntry &e = pkg.index[mid];
        int c;
        if (hash != e.hash) {
            c = hash < e.hash ? -1 : 1;
        } else {
            const char *name = pkg_entry_name(pkg, static_cast<uint32_t>(mid));
            c = path_casecmp(path, name ? name : "");
            if (c == 0 && name) return static_cast<long>(mid);
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return -1;
}

bool pkg_read_bytes(const PkgFile &pkg, uint64_t offset, uint32_t length, std::string &out,
                    std::string &error) {
    if (offset > pkg.file_size || length > pkg.file_size - offset) {
        error = format("%u bytes at offset %llu run past the end of the file (%llu bytes)", length,
                       static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(pkg.file_size));
        return false;
    }
    out.resize(length);
    return read_exact(pkg, offset, out.data(), length, error);
}

namespace {

/* The stored bytes of a record, read piece by piece. */
class StoredReader {
  public:
    StoredReader(const PkgFile &pkg, const PKGIndexEntry &e)
        : pkg_(pkg), offset_(e.offset), left_(e.datalen) {}
    /* The next piece (empty at the end); false on a read error. */
    bool next(const char **data, size_t *length, std::string &error) {
        const size_t n = std::min<uint64_t>(left_, sizeof(buf_));
        if (!read_exact(pkg_, offset_, buf_, n, error)) return false;
        offset_ += n;
        left_ -= n;
        *data = buf_;
        *length = n;
        return true;
    }
    uint64_t left() const { return left_; }

  private:
    const PkgFile &pkg_;
    uint64_t offset_;
    uint64_t left_;
    char buf_[65536];
};

/* A zlib header: CMF with bits 0x8F equal to 0x08, CMF * 256 + FLG
 * divisible by 31, no preset dictionary. */
bool zlib_header(const uint8_t *in, size_t length) {
    return length >= 2 && (in[0] & 0x8F) == 0x08 && (in[0] << 8 | in[1]) % 31 == 0 &&
           !(in[1] & 0x20);
}

/* Inflates the pieces that next() hands out into sink, refusing more than
 * limit bytes. */
bool inflate_pieces(const std::function<bool(const char **, size_t *, std::string &)> &next,
                    uint32_t limit, const PkgSink &sink, std::string &error) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        error = "zlib could not be set up";
        return false;
    }
    struct Guard {
        z_stream *z;
        ~Guard() { inflateEnd(z); }
    } guard{&z};

    bool first = true, at_end = false;
    uint64_t produced = 0;
    unsigned char chunk[65536];
    for (;;) {
        if (z.avail_in == 0 && !at_end) {
            const char *data;
            size_t length;
            if (!next(&data, &length, error)) return false;
            if (length == 0) at_end = true;
            if (first && zlib_header(reinterpret_cast<const uint8_t *>(data), length)) {
                data += 2;
                length -= 2;
            }
            first = false;
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
            z.avail_in = static_cast<uInt>(length);
        }
        z.next_out = chunk;
        z.avail_out = sizeof(chunk);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t n = sizeof(chunk) - z.avail_out;
        if (produced + n > limit) {
            error = format("inflates to more than the %u bytes recorded", limit);
            return false;
        }
        produced += n;
        if (n > 0 && !sink(reinterpret_cast<const char *>(chunk), n, error)) return false;
        if (rc == Z_STREAM_END) return true;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && at_end) {
            error = "the deflate stream is incomplete";
            return false;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            error = format("not a valid deflate stream (%s)", z.msg ? z.msg : zError(rc));
            return false;
        }
    }
}

/* A sink that appends the bytes to out. */
PkgSink append_to(std::string &out) {
    return [&out](const char *p, size_t n, std::string &) {
        out.append(p, n);
        return true;
    };
}

}  // namespace

bool pkg_inflate(const void *data, size_t length, uint32_t limit, std::string &out,
                 std::string &error) {
    const char *in = static_cast<const char *>(data);
    size_t left = length;
    auto next = [&](const char **piece, size_t *n, std::string &) {
        *n = std::min<size_t>(left, 1u << 30);
        *piece = in;
        in += *n;
        left -= *n;
        return true;
    };
    out.clear();
    return inflate_pieces(next, limit, append_to(out), error);
}

bool pkg_stream_entry(const PkgFile &pkg, uint32_t i, const PkgSink &sink, std::string &error) {
    if (i >= pkg.index.size()) {
        error = "no such record";
        return false;
    }
    const PKGIndexEntry &e = pkg.index[i];
    if (e.offset > pkg.file_size || e.datalen > pkg.file_size - e.offset) {
        error = format("%u bytes at offset %u run past the end of the file (%llu bytes)", e.datalen,
                       e.offset, static_cast<unsigned long long>(pkg.file_size));
        return false;
    }
    auto reader = std::make_unique<StoredReader>(pkg, e);
    auto next = [&](const char **piece, size_t *n, std::string &err) {
        return reader->next(piece, n, err);
    };
    if (pkg_entry_compressed(e)) return inflate_pieces(next, e.filesize, sink, error);
    for (;;) {
        const char *piece;
        size_t n;
        if (!next(&piece, &n, error)) return false;
        if (n == 0) return true;
        if (!sink(piece, n, error)) return false;
    }
}

bool pkg_read_entry(const PkgFile &pkg, uint32_t i, std::string &contents, std::string &error) {
    contents.clear();
    return pkg_stream_entry(pkg, i, append_to(contents), error);
}

namespace {

/* What the checks of pkg_verify share: the package, its records in the
 * order of their names in the name table, and the figures for the summary. */
struct Verification {
    const PkgFile &pkg;
    std::vector<uint32_t> by_name; /* record numbers by name offset */
    PkgSummary sum;

    explicit Verification(const PkgFile &p) : pkg(p), by_name(p.entry_count) {
        std::iota(by_name.begin(), by_name.end(), 0u);
        std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
            return (pkg.index[a].nameofs_flags & PKG_NAMEOFS_MASK) <
                   (pkg.index[b].nameofs_flags & PKG_NAMEOFS_MASK);
        });
    }
    /* "record 3 (\"gfx/a.tex\")", for the problems. */
    std::string label(uint32_t i) const {
        const char *name = pkg_entry_name(pkg, i);
        return format("record %u (%s)", i, name ? quote_text(name).c_str() : "?");
    }
};

/* Names, flag bits and hashes, record by record. */
bool check_records(Verification &v, std::string &problem) {
    const PkgFile &pkg = v.pkg;
    for (uint32_t i = 0; i < pkg.entry_count; i++) {
        const PKGIndexEntry &e = pkg.index[i];
        const uint32_t ofs = e.nameofs_flags & PKG_NAMEOFS_MASK;
        if (ofs >= pkg.name_size) {
            problem = format("record %u: name offset %u is outside the name table (%u bytes)", i,
                             ofs, pkg.name_size);
            return false;
        }
        if (!pkg_entry_name(pkg, i)) {
            problem = format(
                "record %u: the path at name offset %u is not zero-terminated "
                "inside the name table",
                i, ofs);
            return false;
        }
        if (e.nameofs_flags & ~(PKG_NAMEOFS_MASK | PKGF_COMPRESSED)) {
            problem = format("%s: reserved flag bits set (nameofs_flags 0x%08X)",
                             v.label(i).c_str(), e.nameofs_flags);
            return false;
        }
        const uint32_t hash = pkg_hash(pkg_entry_name(pkg, i));
        if (e.hash != hash) {
            problem = format("%s: hash is 0x%08X, the path hashes to 0x%08X", v.label(i).c_str(),
                             e.hash, hash);
            return false;
        }
    }
    return true;
}

/* The index in (hash, path) order, which the engine's lookup searches. */
bool check_index_order(Verification &v, std::string &problem) {
    const PkgFile &pkg = v.pkg;
    for (uint32_t i = 1; i < pkg.entry_count; i++) {
        const PKGIndexEntry &a = pkg.index[i - 1], &b = pkg.index[i];
        if (a.hash > b.hash || (a.hash == b.hash && path_casecmp(name_or_empty(pkg, i - 1),
                                                                 name_or_empty(pkg, i)) > 0)) {
            problem = format("index not sorted by hash, then path: %s comes before %s",
                             v.label(i - 1).c_str(), v.label(i).c_str());
            return false;
        }
    }
    return true;
}

/* The name table: the paths one after another in path order, nothing
 * else. */
bool check_name_table(Verification &v, std::string &problem) {
    const PkgFile &pkg = v.pkg;
    uint64_t expected_name = 0;
    for (uint32_t k = 0; k < pkg.entry_count; k++) {
        const uint32_t i = v.by_name[k];
        const uint32_t ofs = pkg.index[i].nameofs_flags & PKG_NAMEOFS_MASK;
        if (ofs != expected_name) {
            problem =
                format("name table: %s starts at offset %u, the previous path ends at %llu",
                       v.label(i).c_str(), ofs, static_cast<unsigned long long>(expected_name));
            return false;
        }
        expected_name += std::strlen(pkg_entry_name(pkg, i)) + 1;
        if (k > 0 &&
            path_casecmp(pkg_entry_name(pkg, v.by_name[k - 1]), pkg_entry_name(pkg, i)) > 0) {
            problem = format("name table not in path order: %s stands before %s",
                             v.label(v.by_name[k - 1]).c_str(), v.label(i).c_str());
            return false;
        }
    }
    if (expected_name != pkg.name_size) {
        problem = format("name table is %u bytes, the paths take %llu", pkg.name_size,
                         static_cast<unsigned long long>(expected_name));
        return false;
    }
    return true;
}

/* The data area: in the same order, each entry at the next multiple of 4
 * after the one before, zero bytes between, nothing after the last. */
bool check_data_area(Verification &v, std::string &problem) {
    const PkgFile &pkg = v.pkg;
    uint64_t end = pkg_data_start(pkg);
    for (uint32_t k = 0; k < pkg.entry_count; k++) {
        const uint32_t i = v.by_name[k];
        const PKGIndexEntry &e = pkg.index[i];
        if (e.offset % 4 != 0) {
            problem =
                format("%s: data offset %u is not a multiple of 4", v.label(i).c_str(), e.offset);
            return false;
        }
        if (e.offset != align4(end)) {
            problem = format(
                "%s: data at offset %u, expected %llu (the data area must follow the "
                "path order with only 0-3 padding bytes between entries)",
                v.label(i).c_str(), e.offset, static_cast<unsigned long long>(align4(end)));
            return false;
        }
        if (e.offset > end) {
            std::string pad, error;
            if (!pkg_read_bytes(pkg, end, static_cast<uint32_t>(e.offset - end), pad, error)) {
                problem = format("%s: padding: %s", v.label(i).c_str(), error.c_str());
                return false;
            }
            if (pad.find_first_not_of('\0') != std::string::npos) {
                problem = format("%s: the padding before its data is not zero", v.label(i).c_str());
                return false;
            }
        }
        end = static_cast<uint64_t>(e.offset) + e.datalen;
        if (end > pkg.file_size) {
            problem = format(
                "%s: its %u bytes at offset %u run past the end of the file (%llu "
                "bytes)",
                v.label(i).c_str(), e.datalen, e.offset,
                static_cast<unsigned long long>(pkg.file_size));
            return false;
        }
    }
    if (end != pkg.file_size) {
        problem = format("the file is %llu bytes; the last entry ends at %llu",
                         static_cast<unsigned long long>(pkg.file_size),
                         static_cast<unsigned long long>(end));
        return false;
    }
    return true;
}

/* Sizes and compressed contents; counts the figures of the summary. */
bool check_contents(Verification &v, std::string &problem) {
    const PkgFile &pkg = v.pkg;
    for (uint32_t i = 0; i < pkg.entry_count; i++) {
        const PKGIndexEntry &e = pkg.index[i];
        v.sum.stored_bytes += e.datalen;
        v.sum.delivered_bytes += e.filesize;
        if (!pkg_entry_compressed(e)) {
            if (e.datalen != e.filesize) {
                problem = format(
                    "%s: datalen %u differs from filesize %u, and it is not "
                    "compressed",
                    v.label(i).c_str(), e.datalen, e.filesize);
                return false;
            }
            continue;
        }
        v.sum.compressed++;
        /* Counted as it is inflated: a record may deliver up to 4 GiB. */
        uint64_t delivered = 0;
        std::string error;
        if (!pkg_stream_entry(
                pkg, i,
                [&](const char *, size_t length, std::string &) {
                    delivered += length;
                    return true;
                },
                error)) {
            problem = format("%s: compressed data: %s", v.label(i).c_str(), error.c_str());
            return false;
        }
        if (delivered != e.filesize) {
            problem =
                format("%s: compressed data inflates to %llu bytes, filesize is %u",
                       v.label(i).c_str(), static_cast<unsigned long long>(delivered), e.filesize);
            return false;
        }
    }
    return true;
}

/* Unique paths (ignoring case); path order puts duplicates side by side. */
bool check_unique_paths(Verification &v, std::string &problem) {
    const PkgFile &pkg = v.pkg;
    for (uint32_t k = 1; k < pkg.entry_count; k++) {
        if (path_casecmp(pkg_entry_name(pkg, v.by_name[k - 1]),
                         pkg_entry_name(pkg, v.by_name[k])) == 0) {
            problem = format(
                "duplicate path (letter case ignored): %s and %s; a lookup finds "
                "only one of them",
                v.label(v.by_name[k - 1]).c_str(), v.label(v.by_name[k]).c_str());
            return false;
        }
    }
    return true;
}

/* The engine's lookup finds every record. */
bool check_lookup(Verification &v, std::string &problem) {
    for (uint32_t i = 0; i < v.pkg.entry_count; i++) {
        const long found = pkg_find(v.pkg, pkg_entry_name(v.pkg, i));
        if (found != static_cast<long>(i)) {
            problem = format("%s: the lookup by path does not find it", v.label(i).c_str());
            return false;
        }
    }
    return true;
}

/* In this order: each check may rely on what the ones before it found
 * sound (the names on the records check, the order of the name table on
 * the data area). */
constexpr bool (*kPackageChecks[])(Verification &, std::string &) = {
    check_records,  check_index_order,  check_name_table, check_data_area,
    check_contents, check_unique_paths, check_lookup,
};

}  // namespace

bool pkg_verify(const PkgFile &pkg, std::string &problem, PkgSummary *summary) {
    Verification v(pkg);
    for (auto check : kPackageChecks) {
        if (!check(v, problem)) return false;
    }
    v.sum.files = pkg.entry_count;
    if (summary) *summary = v.sum;
    return true;
}

}  // namespace ostevin

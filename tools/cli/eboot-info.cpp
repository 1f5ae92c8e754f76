/*
 * ostevin-psp eboot info: the sections of an EBOOT.PBP and the entries of
 * its PARAM.SFO.  Every offset is checked against the file, so a damaged
 * bundle gives a message, not a read outside it.
 */
#include "command-line.h"
#include "commands.h"
#include "eboot.h"
#include "quoting.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "eboot",
    "info FILE",
    "Shows the sections of the bundle FILE (EBOOT.PBP): name, offset and length,\n"
    "then the entries of its PARAM.SFO: key, format, length, maximum and value.",
    "Exit status 0 when done, 1 when the file is not a bundle or is damaged, 2 for\n"
    "a usage error.",
};

// In the order of the offsets in the header: entry k names the section at offsets[k]. do_info also
// relies on PARAM.SFO being the first.
const char *const kSections[] = {"PARAM.SFO", "ICON0.PNG", "ICON1.PMF", "PIC0.PNG",
                                 "PIC1.PNG",  "SND0.AT3",  "DATA.PSP",  "DATA.PSAR"};
constexpr size_t kSectionCount = sizeof(kSections) / sizeof(kSections[0]);
/* A real parameter block is a few hundred bytes; one past this is damage,
 * and is not read. */
constexpr uint64_t kMaxParamSfoSize = 64 * 1024;
/* The header: magic, version, then one offset per section. */
static_assert(kPbpHeaderSize == 8 + 4 * kSectionCount);

// Put together byte by byte, so neither the alignment of p nor the byte order of the host matters:
// 28 00 00 00 gives 40. The casts come before the shifts because a top byte of 0x80 or more would
// not fit a signed int when shifted by 24.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Returns the exit status for a failure, so that a caller can print and leave in one statement.
int damaged(const char *file, const std::string &what) {
    std::fprintf(stderr, "ostevin-psp eboot: %s: %s\n", file, what.c_str());
    return 1;
}

// Bytes 0A FF become "0A FF", and no bytes give an empty text. buf holds the longest piece: a
// space, two digits and the terminator.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", p[i]);
        s += buf;
    }
    return s;
}

// Prints the entries one at a time, each checked before its key and value are read. An error in a
// later entry therefore comes after the lines of the good ones. The caller must have read all size
// bytes at sfo.
int show_param_sfo(const char *file, const uint8_t *sfo, uint64_t size) {
    if (size < 20) return damaged(file, "PARAM.SFO is shorter than its 20-byte header");
    if (!(sfo[0] == 0 && sfo[1] == 'P' && sfo[2] == 'S' && sfo[3] == 'F')) {
        return damaged(file, "PARAM.SFO does not begin with \"\\0PSF\"");
    }
    const uint32_t version = le32(sfo + 4);
    const uint32_t key_table = le32(sfo + 8);
    const uint32_t data_table = le32(sfo + 12);
    const uint32_t count = le32(sfo + 16);
    std::printf("PARAM.SFO: version 0x%08X, %u entries, key table at %u, data table at %u\n",
                version, count, key_table, data_table);
    // Computed in 64 bits: a count of 0x10000000 times 16 is 2^32, which would wrap to 0 in 32
    // bits and pass. Once this holds, each index entry read in the loop lies inside the section.
    if (20 + 16 * static_cast<uint64_t>(count) > size) {
        return damaged(file, "PARAM.SFO: the index runs past the end of the section");
    }
    // A table may start exactly at the end, which suits an index without entries; the entries' own
    // checks catch reads from it.
    if (key_table > size || data_table > size) {
        return damaged(file, "PARAM.SFO: key or data table starts past the end of the section");
    }
    std::printf("  %-16s %-15s %6s %6s  %s\n", "key", "format", "length", "max", "value");
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = sfo + 20 + 16 * static_cast<size_t>(i);
        const uint16_t key_ofs = le16(e);
        const uint16_t fmt = le16(e + 2);
        const uint32_t length = le32(e + 4);
        const uint32_t max = le32(e + 8);
        const uint32_t data_ofs = le32(e + 12);

        const uint64_t key_at = static_cast<uint64_t>(key_table) + key_ofs;
        // Keys end where the data table begins when it follows the key table, and otherwise at the
        // end of the section. Both are at most size, so the scan below stays inside the section.
        const uint64_t key_end = data_table > key_table ? data_table : size;
        size_t key_len = 0;
        while (key_at + key_len < key_end && sfo[key_at + key_len]) key_len++;
        // Reached when no zero byte came before key_end, and also when the key starts at or past
        // it, since the scan then reads nothing.
        if (key_at + key_len >= key_end) {
            return damaged(file, "PARAM.SFO entry " + std::to_string(i) +
                                     ": its key is not a text inside the key table");
        }
        const std::string key(reinterpret_cast<const char *>(sfo + key_at), key_len);
        const uint64_t value_at = static_cast<uint64_t>(data_table) + data_ofs;
        // The whole reserved space must fit, not only the used part: length 5 and maximum 8 at
        // position 100 of a 106-byte section is refused, although the value itself ends at 105. As
        // length is at most max, the reads of v below are covered too.
        if (length > max || value_at + max > size) {
            return damaged(file, "PARAM.SFO entry " + quote_text(key.c_str()) + ": length " +
                                     std::to_string(length) + ", maximum " + std::to_string(max) +
                                     " at data offset " + std::to_string(data_ofs) +
                                     " do not fit the section");
        }
        const uint8_t *v = sfo + value_at;
        std::string kind, value;
        if (fmt == kSfoFormatInteger) {
            kind = "integer";
            // le32 reads four bytes, so another length would show bytes that are not the value's,
            // or miss some.
            if (length != 4) {
                return damaged(file, "PARAM.SFO entry " + quote_text(key.c_str()) +
                                         ": an integer of length " + std::to_string(length));
            }
            char buf[40];
            std::snprintf(buf, sizeof(buf), "%u (0x%X)", le32(v), le32(v));
            value = buf;
        } else if (fmt == kSfoFormatString) {
            kind = "string";
            // The zero length is tested first, because length - 1 would wrap around. The
            // terminator is then left out of the quoted text.
            if (length == 0 || v[length - 1] != 0) {
                return damaged(file, "PARAM.SFO entry " + quote_text(key.c_str()) +
                                         ": the string is not terminated");
            }
            value = quote_text(v, length - 1);
        } else {
            kind = fmt == kSfoFormatBytes ? "bytes" : "unknown";
            // An unknown format is not an error: its bytes are shown so that the listing goes on.
            value = hex(v, length);
        }
        char fmtbuf[32];
        std::snprintf(fmtbuf, sizeof(fmtbuf), "0x%04X %s", fmt, kind.c_str());
        std::printf("  %-16s %-15s %6u %6u  %s\n", quote_text(key.c_str()).c_str(), fmtbuf, length,
                    max, value.c_str());
    }
    return 0;
}

int do_info(const char *file) {
    /* Only the header and the parameter block are read, however large the
     * file is. */
    CliInput in;
    if (!cli_open_input("eboot", file, in)) return 1;
    const uint64_t size = in.size;
    if (size < kPbpHeaderSize) {
        return damaged(file,
                       "shorter than the 40-byte PBP header (" + std::to_string(size) + " bytes)");
    }
    std::string header;
    if (!cli_read_at("eboot", file, in, 0, kPbpHeaderSize, header)) return 1;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(header.data());
    if (!(data[0] == 0 && data[1] == 'P' && data[2] == 'B' && data[3] == 'P')) {
        return damaged(file, "does not begin with \"\\0PBP\"");
    }
    // The extra last slot holds the file size, so the length of each section, DATA.PSAR included,
    // is the next offset minus its own.
    uint64_t offsets[kSectionCount + 1];
    for (size_t k = 0; k < kSectionCount; k++) offsets[k] = le32(data + 8 + 4 * k);
    offsets[kSectionCount] = size;
    std::printf("%s: %llu bytes, PBP version 0x%08X\n", file, static_cast<unsigned long long>(size),
                le32(data + 4));
    for (size_t k = 0; k < kSectionCount; k++) {
        // The first section may not start inside the header, and no other before its predecessor.
        // Equal offsets are allowed and mean an empty section. With offsets in rising order the
        // lengths below cannot go negative: 40 followed by 340 gives 300. All are checked before
        // the table is printed.
        if (offsets[k] < (k ? offsets[k - 1] : kPbpHeaderSize) || offsets[k] > size) {
            return damaged(file, std::string("section ") + kSections[k] + " at offset " +
                                     std::to_string(offsets[k]) +
                                     (offsets[k] > size ? " lies past the end of the file"
                                                        : " lies before the one in front of it"));
        }
    }
    std::printf("  %-10s %10s %10s\n", "section", "offset", "length");
    for (size_t k = 0; k < kSectionCount; k++) {
        std::printf("  %-10s %10llu %10llu\n", kSections[k],
                    static_cast<unsigned long long>(offsets[k]),
                    static_cast<unsigned long long>(offsets[k + 1] - offsets[k]));
    }
    // Bounded before the read, since a damaged offset could make this section nearly as large as
    // the file. An empty one passes here and is refused by show_param_sfo for its missing header.
    const uint64_t sfo_size = offsets[1] - offsets[0];
    if (sfo_size > kMaxParamSfoSize) {
        return damaged(file, "PARAM.SFO is " + std::to_string(sfo_size) +
                                 " bytes, more than a parameter block holds (64 KiB)");
    }
    std::string sfo;
    if (!cli_read_at("eboot", file, in, offsets[0], static_cast<size_t>(sfo_size), sfo)) return 1;
    return show_param_sfo(file, reinterpret_cast<const uint8_t *>(sfo.data()), sfo_size);
}

}  // namespace

std::string describe_eboot(HelpKind kind) {
    CommandLine line(kHelp);
    return describe_command(line, kind);
}

int cmd_eboot(int argc, char **argv) {
    CommandLine line(kHelp);
    if (const std::optional<int> status = line.parse(argc, argv, 2, 2, "info FILE")) return *status;
    const std::string &sub = line.operands()[0];
    if (sub != "info") {
        return usage_error("eboot", "unknown subcommand '%s' (info)%s", sub.c_str(),
                           did_you_mean(sub, {"info"}).c_str());
    }
    return do_info(line.operands()[1].c_str());
}

}  // namespace ostevin

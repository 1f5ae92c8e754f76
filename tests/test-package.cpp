#include "package-reader.h"
#include "package-test-util.h"
#include "package.h"
#include "quoting.h"
#include "resources.h"
#include "test-support.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

/* The worked example: a.txt "hello" and B.dat "xyz", 79 bytes. */
std::string worked_example_bytes() {
    std::string f;
    // The length is passed explicitly because the literal holds zero bytes, at which the plain
    // constructor would stop. After the magic come header size 16 and entry size 20 in 16 bits
    // each, then 2 entries and a 12-byte name table in 32 bits each.
    f += std::string("PKG\n\x00\x10\x00\x14", 8);
    f += std::string("\x00\x00\x00\x02\x00\x00\x00\x0C", 8);
    /* B.dat first: hash 0x115A2077, name offset 6, offset 76, 3 bytes. */
    f += std::string(
        "\x11\x5A\x20\x77\x00\x00\x00\x06\x00\x00\x00\x4C\x00\x00\x00\x03"
        "\x00\x00\x00\x03",
        20);
    /* Then a.txt: hash 0xDD5A1077, name offset 0, offset 68, 5 bytes. */
    f += std::string(
        "\xDD\x5A\x10\x77\x00\x00\x00\x00\x00\x00\x00\x44\x00\x00\x00\x05"
        "\x00\x00\x00\x05",
        20);
    // Names stand in path order with case ignored, so a.txt is at 0 and B.dat at 6, while the
    // index above is sorted by hash and has B.dat first. The table begins at 16 + 2 * 20 = 56 and
    // ends at 68, where the data start.
    f += std::string("a.txt\0B.dat\0", 12);
    f += "hello";
    // a.txt occupies 68 to 73, so three zero bytes bring B.dat to 76, the next multiple of 4.
    f += std::string(3, '\0');
    f += "xyz";
    return f;
}

/* Builds a package from real files with the builder's writing step. */
std::string build_with_writer(const std::vector<std::pair<std::string, std::string>> &files,
                              const TempDir &work) {
    PackList list;
    for (const auto &[path, data] : files) {
        const fs::path real = work / "src" / path;
        write_file(real, data);
        list.add_file(path, real.string(), static_cast<uint32_t>(data.size()));
    }
    const fs::path out = work / "out";
    fs::create_directories(out);
    EXPECT_TRUE(succeeded(list.write(out.string())));
    return read_file(out / "ostevin.dat");
}

// Deflates data in one go. A positive window size makes zlib put its own header and checksum
// around the stream, a negative one leaves the bare deflate stream; the reader has to take both.
std::string deflate_raw(const std::string &data, bool zlib_header) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, zlib_header ? MAX_WBITS : -MAX_WBITS, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives room for the worst case, so a single call with Z_FINISH must reach
    // Z_STREAM_END. The string is cut to total_out afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    // The const_cast is needed because next_in is not a pointer to const by default; deflate only
    // reads through it.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// filesize is the length before deflating, while the stored bytes have their own length. Tests
// overwrite filesize or stored afterwards to make the two disagree.
RefEntry compressed_entry(const std::string &path, const std::string &data, bool zlib_header) {
    return {path, deflate_raw(data, zlib_header), static_cast<uint32_t>(data.size()), true};
}

// Opens bytes held in memory. The string should outlive pkg, so callers keep it in a named
// variable; error may be left out when the reason for a failure is not wanted.
bool open_mem(const std::string &bytes, PkgFile &pkg, std::string *error = nullptr) {
    std::string e;
    const bool ok = pkg_open_memory(bytes.data(), bytes.size(), pkg, e);
    if (error) *error = e;
    return ok;
}

// Gives an empty string for a sound package, otherwise the problem found. A package that cannot
// even be opened is marked with "open: ", so it is told apart from one that opens and breaks a
// rule, yet both can be searched for the same words.
std::string verify_problem(const std::string &bytes) {
    PkgFile pkg;
    std::string error;
    if (!open_mem(bytes, pkg, &error)) return "open: " + error;
    std::string problem;
    return pkg_verify(pkg, problem) ? "" : problem;
}

// Looks a path up and reads it, folding failures into the result: "<not found>" for a negative
// index, or the reader's message in angle brackets. Expected contents in the tests must therefore
// not look like these.
std::string entry_contents(const PkgFile &pkg, const char *path) {
    const long i = pkg_find(pkg, path);
    if (i < 0) return "<not found>";
    std::string contents, error;
    if (!pkg_read_entry(pkg, static_cast<uint32_t>(i), contents, error)) return "<" + error + ">";
    return contents;
}

/* A package with the awkward cases: an empty file, a high byte, a
 * compressed entry, sizes that need padding. */
std::vector<RefEntry> mixed_entries() {
    // The list is not in path or hash order, so make_reference_package has to sort it. logo.tex
    // has 37 bytes and needs 3 of padding to reach 40; big.txt inflates to 3000 + 4 = 3004 bytes.
    return {plain_entry("gfx/Title/logo.tex", std::string(37, 'L')),
            plain_entry("data/empty.txt", ""), plain_entry("mus/a\xE9.mp3", "mp3!"),
            compressed_entry("data/big.txt", std::string(3000, 'z') + "tail", true),
            plain_entry("ICON0.PNG", "\x89PNG")};
}

/* Hashes in the form the format's worked values are written in. */
std::string hex32(uint32_t v) {
    // Ten characters and the final zero fit in 16 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

// The values fit a hash that rotates right by 5 bits and then XORs in the next folded byte. For
// "ab", 0x61 rotated is 0x08000003, and XOR 0x62 gives 0x08000061.
TEST(PackageHash, WorkedValues) {
    const std::pair<const char *, uint32_t> cases[] = {
        {"", 0},
        {"a", 0x00000061},
        {"ab", 0x08000061},
        {"abc", 0x08400060},
        {"ABC", 0x08400060},
        {"a\xE9", 0xF7FFFFEA},
        {"B.dat", 0x115A2077},
        {"a.txt", 0xDD5A1077},
    };
    for (const auto &[path, hash] : cases) EXPECT_EQ(pkg_hash(path), hash) << path;
    /* Only ASCII capitals fold: 0xC9 and 0xE9 hash apart. */
    EXPECT_NE(pkg_hash("\xC9"), pkg_hash("\xE9"));
    // The underscore lies between the capitals and the small letters and must not disturb the
    // folding around it.
    EXPECT_EQ(pkg_hash("a_b"), pkg_hash("A_B"));
}

/* Every capital folds to its small letter, the neighbours of A-Z do not,
 * and bytes from 0x80 are sign-extended: a path that hashes otherwise is
 * stored where the engine never looks. */
TEST(PackageHash, FoldsEveryCapitalAndSignExtendsHighBytes) {
    for (char upper = 'A'; upper <= 'Z'; upper++) {
        const char lower = static_cast<char>(upper + 32);
        const char one[2] = {upper, 0}, small[2] = {lower, 0};
        // A single letter is the hash itself, since rotating the starting value 0 leaves 0.
        const uint32_t want = static_cast<unsigned char>(lower); /* 0x61 to 0x7A */
        EXPECT_EQ(hex32(pkg_hash(one)), hex32(want))
            << "\"" << one << "\" must hash as \"" << small << "\"";
        EXPECT_EQ(hex32(pkg_hash(small)), hex32(want)) << small;
        /* Inside a path, where the rotation carries the letter on. */
        const std::string path = std::string("data/") + upper + "one.txt";
        // Position 5 is the first byte after "data/", so the two paths differ in the case of that
        // one letter.
        std::string folded = path;
        folded[5] = lower;
        EXPECT_EQ(hex32(pkg_hash(path.c_str())), hex32(pkg_hash(folded.c_str())))
            << path << " and " << folded;
    }
    // The literal "\x80" is kept apart from the "a" after it, because a hex escape takes in every
    // hex digit that follows. That case shows the rotation of a widened byte: 0xFFFFFF80 becomes
    // 0x07FFFFFC, and XOR 0x61 gives 0x07FFFF9D.
    const std::pair<const char *, uint32_t> cases[] = {
        {"data/Zone.txt", 0xB14FA284},
        {"data/zone.txt", 0xB14FA284},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0xA968D030},
        {"abcdefghijklmnopqrstuvwxyz", 0xA968D030},
        /* The bytes beside A-Z and a-z stay as they are. */
        {"@", 0x00000040},
        {"[", 0x0000005B},
        {"`", 0x00000060},
        {"{", 0x0000007B},
        /* Sign extension: 0x80-0xFF widen to 0xFFFFFF80-0xFFFFFFFF, and a
         * capital letter of Latin-1 (0xC1) is not folded. */
        {"\x80", 0xFFFFFF80},
        {"\xC1", 0xFFFFFFC1},
        {"\xFF", 0xFFFFFFFF},
        {"\x80"
         "a",
         0x07FFFF9D},
        {"a\xFF", 0xF7FFFFFC},
        {"gfx/\xC9t\xE9.png", 0xF7749AB9},
    };
    for (const auto &[path, hash] : cases) EXPECT_EQ(hex32(pkg_hash(path)), hex32(hash)) << path;
}

TEST(QuoteText, EscapesWhatCouldDriveTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"gfx/a b.tex", "\"gfx/a b.tex\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
        {"\x1B[31m\x7F", "\"\\x1B[31m\\x7F\""},
        {std::string("nul\0in", 6), "\"nul\\x00in\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE\""},
        {"\xC2\x9B"
         "2J",
         "\"\\xC2\\x9B2J\""},                               /* C1 CSI written in UTF-8 */
        {"\xFF\xC3(\xC0\xAF", "\"\\xFF\\xC3(\\xC0\\xAF\""}, /* stray, cut, overlong */
        {"\xED\xA0\x80\xF4\x90\x80\x80",
         "\"\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\""}, /* surrogate, past U+10FFFF */
        {"\xE2\x82", "\"\\xE2\\x82\""},              /* cut at the end */
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\xC2\\x80\\xC2\\x9F\xC2\xA0\""}, /* C1 ends at U+009F */
        {"a\xE2\x80\xAE"
         "b\xE2\x80\xA8"
         "c\xE2\x81\xA6"
         "d\xE2\x80\x8F",
         /* an override, the line separator, an isolate, a mark */
         "\"a\\xE2\\x80\\xAEb\\xE2\\x80\\xA8c\\xE2\\x81\\xA6d\\xE2\\x80\\x8F\""},
    };
    for (const auto &[in, want] : cases) {
        EXPECT_EQ(quote_text(in.data(), in.size()), want);
    }
    /* A name is shown bare unless something in it is escaped. */
    const std::pair<std::string, std::string> names[] = {
        {"gfx/Title/logo.png", "gfx/Title/logo.png"},
        {"mus/caf\xC3\xA9 theme.ogg", "mus/caf\xC3\xA9 theme.ogg"},
        {"data/\x1B[2J.txt", "\"data/\\x1B[2J.txt\""},
        {"data/say \"hi\".txt", "\"data/say \\\"hi\\\".txt\""},
        {"data/back\\slash", "\"data/back\\\\slash\""},
        {"data/\xC2\x9F", "\"data/\\xC2\\x9F\""},
    };
    for (const auto &[in, want] : names) EXPECT_EQ(quote_name(in), want) << in;
}

// Compares three independent sources of the same package: the bytes written by hand, the test
// support's maker and the builder's writer.
TEST(PackageFormat, WorkedExampleIsWrittenByteForByte) {
    TempDir work;
    ScriptedFrontend ui;
    const std::string expected = worked_example_bytes();
    // A wrong length in one of the hand-written literals would show up here, before the
    // comparisons blame the writers.
    ASSERT_EQ(expected.size(), 79u);
    EXPECT_EQ(make_reference_package({plain_entry("a.txt", "hello"), plain_entry("B.dat", "xyz")}),
              expected);
    // The files are added in the opposite order from the call above, so the bytes must depend on
    // the sorting and not on the order of adding.
    const std::string built = build_with_writer({{"B.dat", "xyz"}, {"a.txt", "hello"}}, work);
    EXPECT_EQ(built, expected);
    /* Header sizes big-endian: read little-endian they would be 4096 and 5120. */
    EXPECT_EQ(built.substr(4, 4), std::string("\x00\x10\x00\x14", 4));
}

TEST(PackageReader, ReadsTheWorkedExample) {
    const std::string bytes = worked_example_bytes();
    PkgFile pkg;
    std::string error;
    ASSERT_TRUE(open_mem(bytes, pkg, &error)) << error;
    EXPECT_EQ(pkg.entry_count, 2u);
    EXPECT_EQ(pkg.name_size, 12u);
    // 16 for the header, 2 * 20 for the index and 12 for the names make 68.
    EXPECT_EQ(pkg_data_start(pkg), 68u);
    EXPECT_STREQ(pkg_entry_name(pkg, 0), "B.dat");
    EXPECT_STREQ(pkg_entry_name(pkg, 1), "a.txt");
    // The numbers come out in the machine's own byte order although the file holds them
    // big-endian.
    EXPECT_EQ(pkg.index[0].offset, 76u);
    EXPECT_EQ(pkg.index[1].filesize, 5u);

    // Lookups ignore case but need the whole path: a shortened "a.tx" and a lengthened "a.txt/"
    // both miss, and so does the empty path, whose hash is 0.
    const std::pair<const char *, const char *> lookups[] = {
        {"a.txt", "hello"},  {"A.TXT", "hello"},        {"b.dat", "xyz"},
        {"B.DAT", "xyz"},    {"c.txt", "<not found>"},  {"a.tx", "<not found>"},
        {"", "<not found>"}, {"a.txt/", "<not found>"},
    };
    for (const auto &[path, want] : lookups) EXPECT_EQ(entry_contents(pkg, path), want) << path;
    std::string problem;
    EXPECT_TRUE(pkg_verify(pkg, problem)) << problem;

    /* The same through a file. */
    TempDir dir;
    write_file(dir / "ostevin.dat", bytes);
    // A second PkgFile is used, so nothing left over from the package in memory can make the file
    // version pass.
    PkgFile onfile;
    ASSERT_TRUE(pkg_open((dir / "ostevin.dat").c_str(), onfile, error)) << error;
    EXPECT_EQ(entry_contents(onfile, "b.Dat"), "xyz");
}

TEST(PackageReader, RefusesBadHeadersAndShortFiles) {
    const std::string good = worked_example_bytes();
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    };
    // Overwrites as many bytes as it is given, so the file keeps its 79 bytes and only the patched
    // field is wrong.
    auto patched = [&](size_t at, const std::string &with) {
        std::string s = good;
        s.replace(at, with.size(), with);
        return s;
    };
    // The sizes are too large for 79 bytes: a name table of 0x100 would end at 16 + 40 + 256 =
    // 312. The cut at 60 keeps the header and the 56 bytes up to the names but loses 8 of the 12
    // name bytes. Swapped bytes turn 0x0010 into 0x1000, the 4096 in the message.
    const Case cases[] = {
        {"empty file", "", "too short"},
        {"header cut", good.substr(0, 15), "too short"},
        {"magic", patched(0, "PKG\r"), "bad magic"},
        {"header_size little-endian", patched(4, std::string("\x10\x00", 2)),
         "header_size is 4096"},
        {"entry_size little-endian", patched(6, std::string("\x14\x00", 2)), "entry_size is 5120"},
        {"index past end", patched(8, std::string("\x10\x00\x00\x00", 4)), "run past the end"},
        {"name table past end", patched(12, std::string("\x00\x00\x01\x00", 4)),
         "run past the end"},
        {"index and names cut", good.substr(0, 60), "run past the end"},
    };
    for (const Case &c : cases) {
        PkgFile pkg;
        std::string error;
        EXPECT_FALSE(open_mem(c.bytes, pkg, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// Reading and verifying differ in strictness: reading hands out a stream that inflates to less
// than filesize, verifying refuses it. More than filesize is an error already when reading, since
// the recorded size is the bound.
TEST(PackageReader, InflatesCompressedEntriesWithOrWithoutZlibHeader) {
    const std::string text = std::string(5000, 'a') + "the end";
    RefEntry too_short = compressed_entry("short.txt", "abc", false);
    too_short.filesize = 10; /* accepted by a reader, refused by verify */
    RefEntry too_long = compressed_entry("long.txt", std::string(100, 'q'), false);
    too_long.filesize = 99;
    // Half the stream is still well-formed as far as it goes, so the fault shows as a missing end
    // and not as bad data.
    RefEntry cut = compressed_entry("cut.txt", text, true);
    cut.stored.resize(cut.stored.size() / 2);
    RefEntry dict = compressed_entry("dict.txt", "abc", true);
    // The changed header passes zlib's divisibility check (0x78BB is 31 * 997) but asks for a
    // preset dictionary, which nobody supplies, so inflating fails.
    dict.stored[1] = static_cast<char>(0xBB); /* 0x78BB: divisible by 31, FDICT set */
    const std::string bytes = make_reference_package({compressed_entry("zlib.txt", text, true),
                                                      compressed_entry("raw.txt", text, false),
                                                      too_short, too_long, cut, dict});
    PkgFile pkg;
    ASSERT_TRUE(open_mem(bytes, pkg));
    EXPECT_EQ(entry_contents(pkg, "zlib.txt"), text);
    EXPECT_EQ(entry_contents(pkg, "raw.txt"), text);
    EXPECT_EQ(entry_contents(pkg, "short.txt"), "abc");
    EXPECT_EQ(entry_contents(pkg, "long.txt"), "<inflates to more than the 99 bytes recorded>");
    EXPECT_EQ(entry_contents(pkg, "cut.txt"), "<the deflate stream is incomplete>");
    // Only the start of the message is compared, because further detail may follow it.
    EXPECT_EQ(entry_contents(pkg, "dict.txt").rfind("<not a valid deflate stream", 0), 0u);

    std::string problem;
    EXPECT_FALSE(pkg_verify(pkg, problem));
    // The package above breaks several rules at once and only one problem comes back, so a package
    // with this single fault is made to pin its message.
    const std::string one_bad =
        make_reference_package({compressed_entry("zlib.txt", text, true), too_short});
    EXPECT_NE(verify_problem(one_bad).find("inflates to 3 bytes, filesize is 10"),
              std::string::npos)
        << verify_problem(one_bad);
}

TEST(PackageVerify, AcceptsSoundPackages) {
    PkgFile pkg;
    const std::string bytes = make_reference_package(mixed_entries());
    ASSERT_TRUE(open_mem(bytes, pkg));
    std::string problem;
    PkgSummary sum;
    ASSERT_TRUE(pkg_verify(pkg, problem, &sum)) << problem;
    EXPECT_EQ(sum.files, 5u);
    EXPECT_EQ(sum.compressed, 1u);
    // Compressed entries count with their inflated size, hence 3004 for big.txt; the total is
    // 3049.
    EXPECT_EQ(sum.delivered_bytes, 37u + 0 + 4 + 3004 + 4);
    EXPECT_EQ(entry_contents(pkg, "MUS/A\xE9.MP3"), "mp3!");
    EXPECT_EQ(entry_contents(pkg, "data/empty.txt"), "");
    // A package with no entries at all is sound.
    EXPECT_EQ(verify_problem(make_reference_package({})), "");
    /* A zero-length last entry: the file ends at its aligned offset. */
    EXPECT_EQ(verify_problem(make_reference_package({plain_entry("a", "x"), plain_entry("z", "")})),
              "");
}

// Starts from a sound package and breaks one thing per case. Verification stops at its first
// finding, so each change must leave the rules checked earlier intact for the wanted message to
// appear.
TEST(PackageVerify, NamesTheFirstRuleBroken) {
    const std::string good = make_reference_package(mixed_entries());
    PkgFile pkg;
    ASSERT_TRUE(open_mem(good, pkg));
    /* Record k of the index and the position of its fields. */
    auto field = [](uint32_t k, int f) { return 16 + 20 * static_cast<size_t>(k) + 4 * f; };
    auto with = [&](size_t at, uint32_t v) {
        std::string s = good;
        put_be32(s, at, v);
        return s;
    };
    // Index positions follow from the hashes, so records are found by path instead of being
    // written as fixed numbers.
    auto find_record = [&](const char *path) { return static_cast<uint32_t>(pkg_find(pkg, path)); };
    const uint32_t logo = find_record("gfx/Title/logo.tex");
    const uint32_t empty = find_record("data/empty.txt");
    const uint32_t icon = find_record("ICON0.PNG");
    const uint32_t big = find_record("data/big.txt");
    const PKGIndexEntry &L = pkg.index[logo];

    // Whole records are exchanged, so each still agrees with its own name and data and only the
    // sorting is wrong.
    std::string swapped = good; /* two index records exchanged */
    const std::string r0 = good.substr(field(0, 0), 20), r1 = good.substr(field(1, 0), 20);
    swapped.replace(field(0, 0), 20, r1);
    swapped.replace(field(1, 0), 20, r0);

    std::string unterminated = good; /* the last name's zero byte overwritten */
    // The name table follows 16 header bytes and five records of 20, so this is its last byte, the
    // terminator of the last name.
    unterminated[16 + 20 * 5 + pkg.name_size - 1] = 'x';

    std::string padding = good; /* a padding byte not zero: logo.tex has 37 bytes */
    // The data run from L.offset for 37 bytes; this is the first of the 3 padding bytes before the
    // next entry.
    padding[L.offset + 37] = '\x01';

    /* Records of a and b: b's record points at a's name (hash to match). */
    const std::string ab = make_reference_package({plain_entry("a", "1"), plain_entry("b", "2")});
    // The hash is changed together with the name offset. Otherwise the hash check would speak up
    // before the name table is looked at.
    std::string shared_name = ab;
    put_be32(shared_name, field(1, 0), pkg_hash("a"));
    put_be32(shared_name, field(1, 1), 0);
    /* The name table holds b before a, the records point at them. */
    std::string names_swapped = ab;
    // With two entries the names begin at 16 + 2 * 20 = 56. Each record is pointed at its moved
    // name, so hashes and index order still hold and only the order inside the table is wrong.
    names_swapped.replace(56, 4, std::string("b\0a\0", 4));
    put_be32(names_swapped, field(0, 1), 2);
    put_be32(names_swapped, field(1, 1), 0);

    /* "!a" and "ac" share the hash 0x08000060: their records must stand in
     * path order ("!" before "a"). */
    const std::string twins =
        make_reference_package({plain_entry("!a", "1"), plain_entry("ac", "2")});
    std::string twins_swapped = twins;
    twins_swapped.replace(field(0, 0), 20, twins.substr(field(1, 0), 20));
    twins_swapped.replace(field(1, 0), 20, twins.substr(field(0, 0), 20));

    // Both paths fold to gfx/a.png and so hash alike. The package maker stores both and leaves it
    // to the verifier to object.
    std::string dup_bytes = make_reference_package(
        {plain_entry("gfx/A.png", "1"), plain_entry("gfx/a.PNG", "2"), plain_entry("b", "3")});

    struct Case {
        const char *what;
        std::string bytes;
        const char *problem;
    };
    // The name offset shares its field with flag bits in the top byte, so 0x00FFFF00 is a huge
    // offset without flags, and 0x80000000 is a flag with the offset untouched. Moving logo.tex by
    // 1 breaks the alignment, while moving it by 4 keeps it aligned and leaves a gap.
    const Case cases[] = {
        {"name offset outside", with(field(icon, 1), 0x00FFFF00), "outside the name table"},
        {"name not terminated", unterminated, "not zero-terminated"},
        {"reserved flag bits", with(field(icon, 1), pkg.index[icon].nameofs_flags | 0x80000000u),
         "reserved flag bits"},
        {"hash wrong", with(field(icon, 0), pkg.index[icon].hash ^ 1), "the path hashes to"},
        {"index order", swapped, "index not sorted"},
        {"equal hashes out of path order", twins_swapped, "index not sorted"},
        {"two records share a name", shared_name,
         "name table: record 1 (\"a\") starts at offset 0"},
        {"name table out of path order", names_swapped, "name table not in path order"},
        {"offset unaligned", with(field(logo, 2), L.offset + 1), "not a multiple of 4"},
        {"gap in data", with(field(logo, 2), L.offset + 4), "expected"},
        {"padding not zero", padding, "padding before its data is not zero"},
        {"trailing byte", good + '\0', "the last entry ends at"},
        {"last entry cut", good.substr(0, good.size() - 1), "run past the end of the file"},
        {"datalen != filesize", with(field(logo, 4), 36), "datalen 37 differs from filesize 36"},
        {"empty entry gets a size", with(field(empty, 4), 1), "differs from filesize"},
        {"compressed size wrong", with(field(big, 4), 3003), "inflates to more than"},
        {"compressed flag on plain data",
         with(field(icon, 1), pkg.index[icon].nameofs_flags | PKGF_COMPRESSED), "compressed data"},
        {"duplicate ignoring case", dup_bytes, "duplicate path"},
    };
    for (const Case &c : cases) {
        const std::string problem = verify_problem(c.bytes);
        EXPECT_TRUE(problem.find(c.problem) != std::string::npos)
            << c.what << ": wanted a problem with \"" << c.problem << "\", got \"" << problem
            << "\"";
    }
}

/* A problem names the record by its path, however long. */
TEST(PackageVerify, ProblemsArriveWholeWithLongPaths) {
    // The path has 4 + 3000 + 4 = 3008 characters, and the whole message is compared, so cutting
    // it anywhere would fail the test.
    const std::string path = "gfx/" + std::string(3000, 'n') + ".tex";
    std::string bytes = make_reference_package({plain_entry(path, "1")});
    const uint32_t hash = pkg_hash(path.c_str());
    // Byte 16 is where the first record begins, with its hash.
    put_be32(bytes, 16, hash ^ 1);
    EXPECT_EQ(verify_problem(bytes), "record 0 (\"" + path + "\"): hash is " + hex32(hash ^ 1) +
                                         ", the path hashes to " + hex32(hash));
}

/* Damaged files must give errors, never reads outside the file (this
 * program also runs under AddressSanitizer). */
TEST(PackageReader, SurvivesEveryDamagedVariantOfASmallPackage) {
    // The mixed package gives the damage something to hit in each part: names, flags, a deflate
    // stream, padding and an empty entry.
    const std::string good = make_reference_package(mixed_entries());
    // Runs every reading function on the bytes and drops the results, since damage may or may not
    // be noticed. What counts is that the calls return and stay inside the buffer.
    auto exercise = [](const std::string &bytes) {
        PkgFile pkg;
        std::string error;
        /* An exact-size copy, so a read one byte too far is caught. */
        std::vector<char> exact(bytes.begin(), bytes.end());
        if (!pkg_open_memory(exact.data(), exact.size(), pkg, error)) return;
        for (uint32_t i = 0; i < pkg.entry_count; i++) {
            std::string contents;
            (void)pkg_read_entry(pkg, i, contents, error);
            // A damaged name offset can leave a record without a usable name, in which case null
            // comes back and the lookup is skipped.
            if (const char *name = pkg_entry_name(pkg, i)) (void)pkg_find(pkg, name);
        }
        (void)pkg_find(pkg, "gfx/title/logo.tex");
        std::string problem;
        (void)pkg_verify(pkg, problem);
    };
    // Covers every length from the empty file up to one byte short of the whole.
    for (size_t len = 0; len < good.size(); len++) exercise(good.substr(0, len));
    // Four masks per byte: the lowest bit, a middle one, the top one, and all bits together.
    for (size_t at = 0; at < good.size(); at++) {
        for (const unsigned char x : {0x01, 0x10, 0x80, 0xFF}) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ x);
            exercise(bad);
        }
    }
    // The fixed seed makes the same 2000 variants on each run, so a failure can be repeated. Four
    // hits at once reach combinations the single changes above cannot.
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; round++) {
        std::string bad = good;
        for (int k = 0; k < 4; k++) bad[rng() % bad.size()] = static_cast<char>(rng());
        exercise(bad);
    }
}

namespace {

/* A package of n empty records whose paths are given by their name
 * offsets into names; the hashes are left 0 (the reader must refuse or
 * list such a package before it hashes anything). */
std::string package_of_offsets(const std::string &names, const std::vector<uint32_t> &offsets) {
    const uint32_t n = static_cast<uint32_t>(offsets.size());
    std::string file(16 + 20 * static_cast<size_t>(n), '\0');
    file.replace(0, 8, std::string("PKG\n\x00\x10\x00\x14", 8));
    put_be32(file, 8, n);
    put_be32(file, 12, static_cast<uint32_t>(names.size()));
    file += names;
    while (file.size() % 4) file += '\0';
    for (uint32_t k = 0; k < n; k++) {
        put_be32(file, 16 + 20 * static_cast<size_t>(k) + 4, offsets[k]);
        put_be32(file, 16 + 20 * static_cast<size_t>(k) + 8, static_cast<uint32_t>(file.size()));
    }
    return file;
}

}  // namespace

/* Every walk over the paths is bounded by the file's size: a table of
 * 100,000 records that all name one long path (or start inside it) is
 * refused at once, and a sound one of 100,000 paths is listed and checked
 * at once.  The bound catches a walk per record over the rest of the table,
 * which takes hours here; it is no benchmark. */
TEST(PackageReader, NameTableOf100000RecordsIsReadInLinearTime) {
    constexpr uint32_t kRecords = 100000;
    const std::string long_path = "gfx/" + std::string(1 << 20, 'n') + ".tex";
    const std::string one_path = long_path + '\0';
    std::vector<uint32_t> all_at_start(kRecords, 0), staggered(kRecords);
    for (uint32_t k = 0; k < kRecords; k++) staggered[k] = 7 * k;

    std::vector<RefEntry> sound;
    for (uint32_t k = 0; k < kRecords; k++) {
        char path[32];
        std::snprintf(path, sizeof(path), "data/%06u.dat", k);
        sound.push_back(plain_entry(path, ""));
    }
    TempDir dir;
    write_file(dir / "one-path.dat", package_of_offsets(one_path, all_at_start));
    write_file(dir / "staggered.dat", package_of_offsets(one_path, staggered));
    write_file(dir / "sound.dat", make_reference_package(sound));

    /* Sanitizers slow everything down alike; the case caught is hours. */
    const double bound = kSanitizerBuild ? 5.0 : 1.0;
    struct Case {
        const char *args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"list one-path.dat", 1, "more than the name table's"},
        {"verify one-path.dat", 1, "more than the name table's"},
        {"extract one-path.dat out", 1, "more than the name table's"},
        {"list staggered.dat", 1, "more than the name table's"},
        {"verify staggered.dat", 1, "more than the name table's"},
        {"extract staggered.dat out", 1, "more than the name table's"},
        {"list sound.dat", 0, "data/099999.dat"},
        {"verify sound.dat", 0, "OK: 100000 files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const auto start = std::chrono::steady_clock::now();
        /* Stopped after a while, so that the slow case fails rather than
         * waits for the test's time-out. */
        const std::string command = "cd " + shell_quote(dir.path()) + " && timeout -s KILL 10 " +
                                    cli_path() + " pkg " + c.args + " >out.txt 2>&1";
        const int status = run_command(command);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(status, c.status);
        const std::string said = read_file(dir / "out.txt");
        EXPECT_NE(said.find(c.says), std::string::npos) << said.substr(0, 300);
        EXPECT_LT(seconds, bound);
        EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is extracted from a refused package";
    }
}

/* A record is extracted piece by piece, whatever its size: 1 GiB of
 * contents deflated into a package of about a megabyte, under a 256 MB
 * ceiling on the address space. */
TEST(PkgExtract, ARecordOf1GiBIsWrittenInPiecesUnderA256MBCeiling) {
    if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds reserve address space of their own";
    TempDir dir;
    struct statvfs fs_info;
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs_info), 0);
    if (uint64_t(fs_info.f_bavail) * fs_info.f_frsize < (uint64_t{3} << 30))
        GTEST_SKIP() << "less than 3 GiB free for the extracted record";
    constexpr uint32_t kSize = 1u << 30;
    z_stream z{};
    /* Runs of zeros: the quick way to a megabyte. */
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string stored, out(1 << 16, '\0');
    for (uint32_t fed = 0; fed <= kSize;) {
        const bool last = fed == kSize;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef *>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            stored.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
        if (last) break;
        fed += static_cast<uint32_t>(zeros.size());
    }
    deflateEnd(&z);
    write_file(dir / "p.dat", make_reference_package({{"data/big.bin", stored, kSize, true},
                                                      plain_entry("data/small.txt", "small")}));
    ASSERT_LT(fs::file_size(dir / "p.dat"), 2u << 20);
    std::string said;
    EXPECT_EQ(run_command("ulimit -v 262144 && " + cli_path() + " pkg extract " +
                              shell_quote(dir / "p.dat") + " " + shell_quote(dir / "out") + " 2>&1",
                          &said),
              0)
        << said;
    EXPECT_EQ(fs::file_size(dir / "out/data/big.bin"), kSize);
    EXPECT_EQ(read_file(dir / "out/data/small.txt"), "small");
    EXPECT_NE(said.find("Extracted 2 files (1073741829 bytes)"), std::string::npos) << said;
}

// The test is on the last four characters with case ignored: ".lua" alone is skipped, while "lua"
// and "scripts/lua" lack the dot and are kept.
TEST(PackageBuilder, SkipsLuaFilesByTheirLastFourBytes) {
    const std::pair<const char *, bool> cases[] = {
        {"scripts/a.lua", false}, {"deep/x/y/B.LUA", false},
        {"z.Lua", false},         {".lua", false},
        {"a.lu", true},           {"lua", true},
        {"scripts/lua", true},    {"a.luac", true},
        {"a.lua.bak", true},
    };
    for (const auto &[path, kept] : cases) {
        FileInfo *list = nullptr;
        uint32_t n = 0;
        // Starting from 3 shows that the name's length is added to the running total, not stored
        // over it.
        uint64_t namesize = 3;
        package_add_file(&list, &n, "/full/path", path, 42, &namesize);
        EXPECT_EQ(n, kept ? 1u : 0u) << path;
        if (kept) {
            EXPECT_STREQ(list[0].pathname, path);
            EXPECT_STREQ(list[0].realfile, "/full/path");
            EXPECT_EQ(list[0].size, 42u);
            // Each kept name costs its length plus the terminating zero.
            EXPECT_EQ(namesize, 3 + std::strlen(path) + 1);
            // Both strings belong to the list's owner and come from malloc, so they are freed one
            // by one before the array. For a skipped file the list is still null, which free
            // accepts.
            std::free(list[0].pathname);
            std::free(list[0].realfile);
        } else {
            EXPECT_EQ(namesize, 3u) << path;
        }
        std::free(list);
    }
}

/* The names a scan collects are summed in 64 bits: a folder whose names add
 * up to 4 GiB or more is refused by the layout, not wrapped round to a small
 * table. */
TEST(PackageBuilder, NameTableSizeIsSummedBeyond32Bits) {
    // "gfx/a.png" adds 9 + 1 = 10 bytes. From UINT32_MAX - 10 the sum just fits 32 bits; from
    // UINT32_MAX - 9 it is 2^32, which a 32-bit sum would turn into 0.
    const uint64_t starts[] = {0, UINT32_MAX - 10, UINT32_MAX - 9, UINT32_MAX, uint64_t{5} << 32};
    for (const uint64_t start : starts) {
        FileInfo *list = nullptr;
        uint32_t n = 0;
        uint64_t namesize = start;
        package_add_file(&list, &n, "/full/gfx/a.png", "gfx/a.png", 1, &namesize);
        EXPECT_EQ(namesize, start + 10) << start;
        std::free(list[0].pathname);
        std::free(list[0].realfile);
        std::free(list);
    }
}

TEST(PackageBuilder, QuicksortGivesTheIndexOrder) {
    /* Few distinct hashes, so that equal hashes are ordered by path. */
    std::mt19937 rng(11);
    std::string namebuf;
    std::vector<PKGIndexEntry> index;
    for (int i = 0; i < 500; i++) {
        // Appended, not "f" + std::to_string(): g++ 12 at -O3 sees a false
        // overlap (-Wrestrict) in that operator+.
        std::string name = "f";
        name += std::to_string(rng() % 1000);
        // The offset is taken before the name is appended, so it points at the name's first byte.
        // The flag bits stay zero, so the field can be used directly as an offset below.
        index.push_back(
            {static_cast<uint32_t>(rng() % 7), static_cast<uint32_t>(namebuf.size()), 0, 0, 0});
        namebuf += name + '\0';
    }
    // The standard sort with the same comparison gives the reference order.
    std::vector<PKGIndexEntry> expected = index;
    std::stable_sort(expected.begin(), expected.end(), [&](const auto &a, const auto &b) {
        return pkg_entry_before(a, b, namebuf.c_str());
    });
    // The last two arguments are the first and last index, both included.
    package_sort(index.data(), 500, namebuf.c_str(), 0, 499);
    // Names are compared as text and not by offset: 500 draws from 1000 names can repeat a name
    // under the same hash, and such equal entries may end up in either order.
    for (size_t i = 0; i < index.size(); i++) {
        EXPECT_EQ(index[i].hash, expected[i].hash);
        EXPECT_STREQ(namebuf.c_str() + index[i].nameofs_flags,
                     namebuf.c_str() + expected[i].nameofs_flags);
    }
    // A range of a single element must come back unchanged.
    PKGIndexEntry one = {5, 0, 0, 0, 0};
    package_sort(&one, 1, namebuf.c_str(), 0, 0);
    EXPECT_EQ(one.hash, 5u);
}

// The twins differ only in case, so the source folder must be on a file system that keeps them as
// two files.
TEST(PackageBuilder, ZeroLengthAndHighByteAndCaseTwins) {
    TempDir work;
    ScriptedFrontend ui;
    const std::string bytes = build_with_writer({{"gfx/a.png", ""},
                                                 {"gfx/a.tex", "TEX-data"},
                                                 {"mus/a\xE9.mp3", "m"},
                                                 {"Twin.txt", "1"},
                                                 {"twin.TXT", "22"},
                                                 {"zz-last", ""}},
                                                work);
    PkgFile pkg;
    ASSERT_TRUE(open_mem(bytes, pkg));
    const long png = pkg_find(pkg, "gfx/a.png"), tex = pkg_find(pkg, "gfx/a.tex");
    ASSERT_GE(png, 0);
    ASSERT_GE(tex, 0);
    EXPECT_EQ(pkg.index[png].datalen, 0u);
    EXPECT_EQ(pkg.index[png].filesize, 0u);
    EXPECT_EQ(pkg.index[png].offset, pkg.index[tex].offset) << "a zero-length entry sits where "
                                                               "the next one begins";
    const long last = pkg_find(pkg, "zz-last");
    EXPECT_EQ(pkg.index[last].offset, bytes.size()) << "a zero-length last entry: the file length";
    EXPECT_EQ(entry_contents(pkg, "MUS/A\xE9.mp3"), "m");
    // Both twins match the lookup, and which one is found is left open; the contents just have to
    // belong to one of them.
    const std::string twin = entry_contents(pkg, "TWIN.txt");
    EXPECT_TRUE(twin == "1" || twin == "22") << twin;
    /* Both twins are stored; the format's uniqueness rule flags them. */
    std::string problem;
    EXPECT_FALSE(pkg_verify(pkg, problem));
    EXPECT_NE(problem.find("duplicate path"), std::string::npos) << problem;
}

TEST(PackageBuilder, ProgressAndCountBeforeEachFile) {
    TempDir work;
    ScriptedFrontend ui;
    fs::create_directories(work / "out");
    PackList list;
    write_file(work / "a", std::string(10, 'a'));
    write_file(work / "c", std::string(7, 'c'));
    list.add_file("c", (work / "c").string(), 7);
    list.add_file("a", (work / "a").string(), 10);
    list.add("b", 0); /* never read: no real file */
    EXPECT_TRUE(succeeded(list.write((work / "out").string(), 0.2, 0.6)));

    /* Data start 16 + 60 + 6 = 82; a at 84 (2 padding bytes), b at 96, c at
     * 96: the data area is 103 - 82 = 21 bytes with its gaps. */
    const double expected[] = {0.2, 0.2 + (1.0 / 3 * 0.85 + 10.0 / 21 * 0.15) * 0.4,
                               0.2 + (2.0 / 3 * 0.85 + 10.0 / 21 * 0.15) * 0.4};
    ASSERT_EQ(ui.progress.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_DOUBLE_EQ(ui.progress[i], expected[i]) << i;
    EXPECT_EQ(ui.progress_text, (std::vector<std::string>{"20%", "34%", "45%"}));
    EXPECT_EQ(ui.counts, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
    EXPECT_EQ(ui.files, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(read_file(work / "out/ostevin.dat").size(), 103u);
}

TEST(PackageBuilder, EmptyFolderGivesExactlyTheBuiltInScripts) {
    TempDir in, out;
    ScriptedFrontend ui;
    EXPECT_TRUE(succeeded(build_package(in.str().c_str(), out.str().c_str(), 0.99, 1.0)));
    PkgFile pkg;
    std::string error, problem;
    ASSERT_TRUE(pkg_open((out / "ostevin.dat").c_str(), pkg, error)) << error;
    EXPECT_TRUE(pkg_verify(pkg, problem)) << problem;
    EXPECT_EQ(kScriptDataCount, 779u);
    ASSERT_EQ(pkg.entry_count, kScriptDataCount);
    for (unsigned j = 0; j < kScriptDataCount; j++) {
        ASSERT_EQ(entry_contents(pkg, kScriptData[j].path), kScriptData[j].data)
            << kScriptData[j].path;
    }
    /* A generate build's range: starts at 99%, never reaches the end. */
    ASSERT_EQ(ui.progress.size(), kScriptDataCount);
    EXPECT_DOUBLE_EQ(ui.progress.front(), 0.99);
    EXPECT_LT(ui.progress.back(), 1.0);
    EXPECT_EQ(ui.progress_text.front(), "99%");
    EXPECT_EQ(ui.counts.back(), "779/779");
}

TEST(PackageBuilder, FileThatChangedSizeIsAskedAboutThenRetried) {
    TempDir in, out;
    ScriptedFrontend ui;
    write_file(in / "gfx/grows.bin", "12345");
    bool changed = false;
    ui.on_pump = [&] {
        if (!changed) write_file(in / "gfx/grows.bin", "123456"); /* after the scan */
        changed = true;
    };
    ui.on_retry = [&](const std::string &) {
        write_file(in / "gfx/grows.bin", "abcde");
        return true;
    };
    EXPECT_TRUE(succeeded(build_package(in.str().c_str(), out.str().c_str(), 0.0, 1.0)));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0], "While reading " + (in / "gfx/grows.bin").string() +
                                     ": File size changed (got 6, expected 5)");
    PkgFile pkg;
    std::string error;
    ASSERT_TRUE(pkg_open((out / "ostevin.dat").c_str(), pkg, error)) << error;
    EXPECT_EQ(entry_contents(pkg, "gfx/grows.bin"), "abcde");
}

TEST(PackageBuilder, PackageThatCannotBeCreatedIsAskedAboutThenRetried) {
    TempDir in, out;
    ScriptedFrontend ui;
    write_file(in / "f.txt", "f");
    fs::create_directories(out / "ostevin.dat"); /* a folder in the way */
    ui.on_retry = [&](const std::string &) {
        fs::remove(out / "ostevin.dat");
        return true;
    };
    EXPECT_TRUE(succeeded(build_package(in.str().c_str(), out.str().c_str(), 0.0, 1.0)));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0], "While writing " + (out / "ostevin.dat").string() +
                                     ": Unable to create file: Is a directory");
    EXPECT_EQ(verify_problem(read_file(out / "ostevin.dat")), "");
}

TEST(PackageBuilder, AbortEndsTheBuildWithStatus1) {
    TempDir in, out;
    fs::create_directories(out / "ostevin.dat");
    EXPECT_EXIT(
        {
            ScriptedFrontend ui;
            end_like_a_front_end(build_package(in.str().c_str(), out.str().c_str(), 0.0, 1.0));
            std::exit(0);
        },
        testing::ExitedWithCode(1), "");
}

/* Writes that fail part-way (the file-size limit) are repeated from their
 * noted position after Retry; the package comes out exactly as without the
 * failure. */
TEST(PackageBuilder, FailedWritesAreRepeatedFromTheirPosition) {
    TempDir work;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", std::string(5001, 'a')}, {"b.txt", "bee"}, {"c/d.dat", std::string(300, 'd')}};
    std::string reference;
    {
        ScriptedFrontend ui;
        reference = build_with_writer(files, work);
    }
    /* Data from 96: a.bin to 5097, 3 padding bytes, b.txt at 5100, 1 byte,
     * c/d.dat at 5104 to 5404. */
    ASSERT_EQ(reference.size(), 5404u);

    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    /* In the header, in the index, in the name table, in a padding gap, in
     * a file's data. */
    for (const rlim_t limit : {10, 40, 80, 5098, 2000, 5200}) {
        ScriptedFrontend ui;
        ui.on_retry = [&](const std::string &) {
            setrlimit(RLIMIT_FSIZE, &saved);
            return true;
        };
        fs::remove_all(work / "out");
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
        PackList list;
        for (const auto &[path, data] : files) {
            list.add_file(path, (work / "src" / path).string(), static_cast<uint32_t>(data.size()));
        }
        fs::create_directories(work / "out");
        EXPECT_TRUE(succeeded(list.write((work / "out").string())));
        setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_EQ(ui.retry_lines.size(), 1u) << "limit " << limit;
        EXPECT_EQ(ui.retry_lines[0],
                  "While writing " + (work / "out/ostevin.dat").string() + ": File too large");
        EXPECT_EQ(read_file(work / "out/ostevin.dat"), reference) << "limit " << limit;
    }
    sigaction(SIGXFSZ, &old, nullptr);
}

/* Beyond the layout's limits the result could not be read: the build stops
 * with a message instead of writing it. */
TEST(PackageBuilder, RefusesFoldersBeyondTheLayoutLimits) {
    TempDir out;
    EXPECT_EXIT(
        {
            PackList list; /* no file is read: the check comes first */
            list.add("huge-1.bin", 0x7FFFFFF0u);
            list.add("huge-2.bin", 0x7FFFFFF0u);
            list.add("huge-3.bin", 0x20u);
            end_like_a_front_end(list.write(out.str()));
            std::exit(0);
        },
        testing::ExitedWithCode(1), "larger than 4 GiB");
    EXPECT_FALSE(fs::exists(out / "ostevin.dat"));

    EXPECT_EXIT(
        {
            /* 65 names of 256 KiB: the last starts beyond 16 MiB. */
            PackList list;
            for (int i = 0; i < 65; i++) {
                list.add(std::string(262143, 'a' + i % 26) + std::to_string(i % 10), 0);
            }
            end_like_a_front_end(list.write(out.str()));
            std::exit(0);
        },
        testing::ExitedWithCode(1), "too many file names");
    EXPECT_FALSE(fs::exists(out / "ostevin.dat"));
}

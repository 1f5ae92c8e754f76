#include "eboot.h"
#include "resources.h"
#include "test-support.h"

#include <cstring>
#include <filesystem>
#include <string>

using namespace ostevin;

namespace fs = std::filesystem;

namespace {

// Read as unsigned, because a plain char of 0x80 or more could be negative and spread ones over
// the higher bytes. There is no range check: at + 4 must not pass the end of s.
uint32_t le32(const std::string &s, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t le16(const std::string &s, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Adding 3 and clearing the low two bits rounds up: 10001 becomes 10004, while 10000 and 0 stay as
// they are.
uint32_t align4(uint64_t n) {
    return static_cast<uint32_t>((n + 3) & ~uint64_t{3});
}

// As 7 is odd, the pattern runs through all 256 byte values, zero included (first at index 73,
// where 73 * 7 + 1 = 512), so a copy that stops at a zero byte shows.
std::string icon_of(size_t size) {
    std::string icon(size, '\0');
    for (size_t i = 0; i < size; i++) icon[i] = static_cast<char>(i * 7 + 1);
    return icon;
}

std::string make_eboot(const TempDir &dir, const std::string &icon, ScriptedFrontend &ui) {
    write_file(dir / "in/ICON0.PNG", icon);
    EXPECT_TRUE(succeeded(build_eboot((dir / "in").c_str(), (dir / "out").c_str())));
    (void)ui;
    return read_file(dir / "out/EBOOT.PBP");
}

const std::string module_bytes(reinterpret_cast<const char *>(ostevin_prx), ostevin_prx_size);

}  // namespace

TEST(Eboot, LayoutFollowsTheIconAndModuleLengths) {
    struct Case {
        size_t icon;
        uint32_t p, psar, size; /* the figures for the 4,754,326-byte module */
    };
    // The four lengths need 0, 3, 0 and 1 bytes of padding, the third with no icon data at all.
    // For 10001, p = 352 + 10004 = 10356, the module ends at 10356 + 4754326 = 4764682, and 2 more
    // bytes round the file up to 4764684.
    const Case cases[] = {
        {10000, 10352, 4764678, 4764680},
        {10001, 10356, 4764682, 4764684},
        {0, 352, 4754678, 4754680},
        {3, 356, 4754682, 4754684},
    };
    const uint32_t m = static_cast<uint32_t>(ostevin_prx_size);
    for (const Case &c : cases) {
        TempDir dir;
        ScriptedFrontend ui;
        const std::string icon = icon_of(c.icon);
        const std::string pbp = make_eboot(dir, icon, ui);
        const uint32_t p = 352 + align4(c.icon);
        if (m == 4754326) {
            EXPECT_EQ(p, c.p);
            EXPECT_EQ(p + m, c.psar);
            EXPECT_EQ(p + align4(m), c.size);
        }
        // Fatal, since the reads after it need a bundle of this length.
        ASSERT_EQ(pbp.size(), p + align4(m)) << "icon " << c.icon;
        EXPECT_EQ(pbp.substr(0, 8), std::string("\0PBP\0\0\1\0", 8));
        EXPECT_EQ(le32(pbp, 8), 40u);
        EXPECT_EQ(le32(pbp, 12), 352u);
        // Offsets 16 to 28 belong to four empty sections, which begin where the next one does; 32
        // is the module's own.
        for (size_t at = 16; at <= 32; at += 4) EXPECT_EQ(le32(pbp, at), p) << "offset " << at;
        // The last section starts right after the module, before the padding, so the closing zeros
        // count as its content.
        EXPECT_EQ(le32(pbp, 36), p + m);
        EXPECT_EQ(pbp.substr(40, 312),
                  std::string(reinterpret_cast<const char *>(param_sfo().data()), 312));
        EXPECT_EQ(pbp.substr(352, c.icon), icon);
        EXPECT_EQ(pbp.substr(352 + c.icon, p - 352 - c.icon), std::string(p - 352 - c.icon, '\0'));
        EXPECT_TRUE(pbp.compare(p, m, module_bytes) == 0) << "the module, unchanged";
        EXPECT_EQ(pbp.substr(p + m), std::string(align4(m) - m, '\0'));

        EXPECT_EQ(ui.statuses, std::vector<std::string>{"Building Ostevin for PSP..."});
        EXPECT_EQ(ui.files, std::vector<std::string>{"EBOOT.PBP"});
        EXPECT_EQ(ui.counts, std::vector<std::string>{"---"});
        EXPECT_GE(ui.pumps, 1);
        EXPECT_TRUE(ui.progress.empty()) << "the bundle step reports no progress";
    }
}

TEST(Eboot, ParamSfoMatchesItsTableFieldByField) {
    const std::string sfo(reinterpret_cast<const char *>(param_sfo().data()), param_sfo().size());
    // The sizes add up: a 20-byte header and 9 index entries of 16 bytes put the keys at 164, 90
    // bytes of keys and 2 of padding put the values at 256, and 56 bytes of values end at 312.
    ASSERT_EQ(sfo.size(), 312u);
    EXPECT_EQ(sfo.substr(0, 4), std::string("\0PSF", 4));
    EXPECT_EQ(le32(sfo, 4), 0x00000101u);
    EXPECT_EQ(le32(sfo, 8), 164u);
    EXPECT_EQ(le32(sfo, 12), 256u);
    EXPECT_EQ(le32(sfo, 16), 9u);

    struct Entry {
        const char *key;
        uint16_t key_ofs, fmt;
        uint32_t len, max, data_ofs;
        uint32_t number;
        const char *text;
    };
    // len counts the closing zero of a text, max the room kept for it: DISC_ID has 9 characters,
    // so it uses 10 of 12, and the next value starts at 12 + 12 = 24.
    const Entry table[] = {
        {"MEMSIZE", 0, 0x0404, 4, 4, 0, 1, nullptr},
        {"BOOTABLE", 8, 0x0404, 4, 4, 4, 1, nullptr},
        {"CATEGORY", 17, 0x0204, 3, 4, 8, 0, "MG"},
        {"DISC_ID", 26, 0x0204, 10, 12, 12, 0, "UCJS10041"},
        {"DISC_VERSION", 34, 0x0204, 5, 8, 24, 0, "1.00"},
        {"PARENTAL_LEVEL", 47, 0x0404, 4, 4, 32, 1, nullptr},
        {"PSP_SYSTEM_VER", 62, 0x0204, 5, 8, 36, 0, "1.00"},
        {"REGION", 77, 0x0404, 4, 4, 44, 0x8000, nullptr},
        {"TITLE", 84, 0x0204, 8, 8, 48, 0, "Ostevin"},
    };
    std::string keys;
    std::string data(56, '\0');
    for (size_t i = 0; i < 9; i++) {
        const Entry &e = table[i];
        const size_t at = 20 + 16 * i;
        EXPECT_EQ(le16(sfo, at), e.key_ofs) << e.key;
        EXPECT_EQ(le16(sfo, at + 2), e.fmt) << e.key;
        EXPECT_EQ(le32(sfo, at + 4), e.len) << e.key;
        EXPECT_EQ(le32(sfo, at + 8), e.max) << e.key;
        EXPECT_EQ(le32(sfo, at + 12), e.data_ofs) << e.key;
        // Checks the table against itself: the keys collected so far, each with its zero, must end
        // where this one starts, such as 8 after MEMSIZE.
        EXPECT_EQ(keys.size(), e.key_ofs);
        keys += e.key;
        keys += '\0';
        if (e.text) {
            data.replace(e.data_ofs, std::strlen(e.text), e.text);
        } else {
            for (int b = 0; b < 4; b++) data[e.data_ofs + b] = static_cast<char>(e.number >> 8 * b);
        }
    }
    ASSERT_EQ(keys.size(), 90u);
    EXPECT_EQ(sfo.substr(164, 90), keys);
    EXPECT_EQ(sfo.substr(254, 2), std::string(2, '\0'));
    EXPECT_EQ(sfo.substr(256), data) << "values, with zeros after each string";
}

TEST(Eboot, MissingIconIsAskedAboutThenReadAfterRetry) {
    TempDir dir;
    ScriptedFrontend ui;
    fs::create_directories(dir / "in");
    const std::string icon_path = (dir / "in/ICON0.PNG").string();
    ui.on_retry = [&](const std::string &) {
        write_file(icon_path, "late icon");
        return true;
    };
    EXPECT_TRUE(succeeded(build_eboot((dir / "in").c_str(), (dir / "out").c_str())));
    ASSERT_EQ(ui.retry_lines.size(), 1u);
    EXPECT_EQ(ui.retry_lines[0].rfind("While reading " + icon_path + ": ", 0), 0u)
        << ui.retry_lines[0];
    EXPECT_EQ(read_file(dir / "out/EBOOT.PBP").substr(352, 9), "late icon");
}

TEST(Eboot, ReplacesAnEarlierBundle) {
    TempDir dir;
    ScriptedFrontend ui;
    // Longer than the new bundle, so writing over it without cutting off the tail would leave the
    // wrong file size.
    write_file(dir / "out/EBOOT.PBP", std::string(10 * 1024 * 1024, 'x'));
    const std::string pbp = make_eboot(dir, "icon", ui);
    EXPECT_EQ(pbp.size(), 356 + align4(ostevin_prx_size));
    EXPECT_EQ(fs::file_size(dir / "out/EBOOT.PBP"), pbp.size());
}

TEST(EbootInfo, ShowsSectionsAndParameters) {
    TempDir dir;
    ScriptedFrontend ui;
    const std::string pbp = make_eboot(dir, icon_of(10001), ui);
    const std::string file = (dir / "out/EBOOT.PBP").string();
    std::string out;
    ASSERT_EQ(run_command(cli_path() + " eboot info " + shell_quote(file), &out), 0) << out;
    const uint32_t p = 10356, m = static_cast<uint32_t>(ostevin_prx_size);
    auto row = [](const char *name, uint64_t ofs, uint64_t len) {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "  %-10s %10llu %10llu\n", name,
                      static_cast<unsigned long long>(ofs), static_cast<unsigned long long>(len));
        return std::string(buf);
    };
    // A length is the distance to the next section, so ICON0.PNG counts its 3 padding bytes (10001
    // gives 10004) and DATA.PSAR the 2 after the module. That 2 holds for a module length that
    // leaves 2 when divided by 4.
    for (const std::string &line :
         {row("PARAM.SFO", 40, 312), row("ICON0.PNG", 352, 10004), row("ICON1.PMF", p, 0),
          row("SND0.AT3", p, 0), row("DATA.PSP", p, m), row("DATA.PSAR", p + m, 2)}) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "in:\n" << out;
    }
    for (const char *text : {"9 entries", "TITLE", "\"Ostevin\"", "\"UCJS10041\"", "32768 (0x8000)",
                             "0x0204 string", "0x0404 integer"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << " in:\n" << out;
    }
}

TEST(EbootInfo, RefusesDamagedBundlesAndBadUsage) {
    TempDir dir;
    ScriptedFrontend ui;
    const std::string good = make_eboot(dir, "icon", ui);
    auto patched = [&](size_t at, uint32_t v) {
        std::string s = good;
        for (int b = 0; b < 4; b++) s[at + b] = static_cast<char>(v >> 8 * b);
        return s;
    };
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    };
    // PARAM.SFO starts at 40 in the file and its index at 40 + 20. A key offset of 0xF0 points to
    // 164 + 240 = 404, past the 312-byte section; 0x0404 keeps the format in the same word intact.
    // Entry 8 is TITLE, whose length 9 exceeds its max of 8.
    const Case cases[] = {
        {"too short", good.substr(0, 39), "shorter than the 40-byte PBP header"},
        {"magic", "XPBP" + good.substr(4), "does not begin"},
        {"section past the end", patched(36, 0x7FFFFFFF), "past the end of the file"},
        {"sections out of order", patched(12, 30), "before the one in front of it"},
        {"SFO magic", patched(40, 0x12345678), "PARAM.SFO does not begin"},
        {"SFO count", patched(40 + 16, 1000), "index runs past the end"},
        {"SFO key offset", patched(40 + 20, 0x00F0 | 0x0404u << 16), "key is not a text"},
        {"SFO value offset", patched(40 + 20 + 12, 1000), "do not fit the section"},
        {"SFO length > max", patched(40 + 20 + 16 * 8 + 4, 9), "do not fit the section"},
    };
    for (const Case &c : cases) {
        write_file(dir / "bad.pbp", c.bytes);
        std::string out;
        EXPECT_EQ(run_command(cli_path() + " eboot info " + shell_quote(dir / "bad.pbp"), &out), 1)
            << c.what << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
    /* A parameter block far larger than any real one is not read. */
    std::string huge_sfo = good;
    // Moves the sections from ICON0.PNG to DATA.PSP to 65577. They stay in order and below
    // DATA.PSAR, so what gets refused is the size of PARAM.SFO, 65577 - 40 = 65537.
    for (size_t at = 12; at <= 32; at += 4) {
        for (int b = 0; b < 4; b++) huge_sfo[at + b] = static_cast<char>((40 + 65537) >> 8 * b);
    }
    write_file(dir / "bad.pbp", huge_sfo);
    std::string out;
    EXPECT_EQ(run_command(cli_path() + " eboot info " + shell_quote(dir / "bad.pbp"), &out), 1);
    EXPECT_NE(out.find("PARAM.SFO is 65537 bytes, more than a parameter block holds (64 KiB)"),
              std::string::npos)
        << out;
    /* Keys are quoted like the values. */
    std::string odd_key = good;
    // The keys start at 164 in the block, so this turns the M of MEMSIZE into an escape character.
    // The bundle is still accepted, but the raw character must not reach the output.
    odd_key[40 + 164] = '\x1B';
    write_file(dir / "key.pbp", odd_key);
    EXPECT_EQ(run_command(cli_path() + " eboot info " + shell_quote(dir / "key.pbp"), &out), 0);
    EXPECT_NE(out.find("  \"\\x1BEMSIZE\""), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1B'), std::string::npos);
    /* Not a file: refused before anything is read. */
    for (const char *path : {"/dev/zero", "/"}) {
        // /dev/zero has no end, so a command that tried to read it whole would not come back.
        EXPECT_EQ(run_command(cli_path() + " eboot info " + path, &out), 1);
        EXPECT_NE(out.find(std::string("cannot read ") + path + ": "), std::string::npos) << out;
    }
    // Exit status 1 means the file was refused, 2 that the command line was wrong.
    EXPECT_EQ(run_command(cli_path() + " eboot info " + shell_quote(dir / "none"), &out), 1);
    EXPECT_EQ(run_command(cli_path() + " eboot", &out), 2);
    EXPECT_EQ(run_command(cli_path() + " eboot show x", &out), 2);
    EXPECT_EQ(run_command(cli_path() + " eboot info a b", &out), 2);
    EXPECT_EQ(run_command(cli_path() + " eboot --help", &out), 0);
    EXPECT_NE(out.find("ostevin-psp eboot [OPTION"), std::string::npos) << out;
    EXPECT_NE(out.find("] info FILE"), std::string::npos) << out;
}

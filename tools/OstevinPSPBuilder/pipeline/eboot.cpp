#include "eboot.h"

#include "bounded-read.h"
#include "build-files.h"
#include "frontend.h"
#include "png-bridge.h"
#include "resources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

/* PARAM.SFO, laid out from its table: a 20-byte header, nine 16-byte index
 * entries, the key names (zero-terminated, padded to 4 bytes) and the data
 * table, every number little-endian. */
struct SfoParam {
    const char *key;
    bool is_string;
    uint32_t max_length; /* bytes reserved in the data table */
    uint32_t number;     /* value of an integer */
    const char *text;    /* value of a string */
};

constexpr SfoParam kSfoParams[] = {
    /* MEMSIZE comes first; the others follow in alphabetical order. */
    {"MEMSIZE", false, 4, 1, nullptr},      {"BOOTABLE", false, 4, 1, nullptr},
    {"CATEGORY", true, 4, 0, "MG"},         {"DISC_ID", true, 12, 0, "UCJS10041"},
    {"DISC_VERSION", true, 8, 0, "1.00"},   {"PARENTAL_LEVEL", false, 4, 1, nullptr},
    {"PSP_SYSTEM_VER", true, 8, 0, "1.00"}, {"REGION", false, 4, 0x8000, nullptr},
    {"TITLE", true, 8, 0, "Ostevin"},
};

constexpr size_t length_of(const char *s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

constexpr void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

constexpr std::array<uint8_t, kParamSfoSize> make_param_sfo() {
    std::array<uint8_t, kParamSfoSize> sfo{};
    constexpr uint32_t kParamCount = std::size(kSfoParams);
    constexpr uint32_t kIndexStart = 20;
    constexpr uint32_t kKeyTable = kIndexStart + 16 * kParamCount; /* 164 */
    uint32_t key_bytes = 0;
    for (const SfoParam &p : kSfoParams) key_bytes += static_cast<uint32_t>(length_of(p.key) + 1);
    const uint32_t data_table = (kKeyTable + key_bytes + 3) / 4 * 4; /* 256 */

    sfo[0] = 0x00, sfo[1] = 'P', sfo[2] = 'S', sfo[3] = 'F';
    put32(&sfo[4], 0x00000101); /* version */
    put32(&sfo[8], kKeyTable);
    put32(&sfo[12], data_table);
    put32(&sfo[16], kParamCount);

    uint32_t key_ofs = 0, data_ofs = 0;
    for (uint32_t i = 0; i < kParamCount; i++) {
        const SfoParam &p = kSfoParams[i];
        uint8_t *entry = &sfo[kIndexStart + 16 * i];
        const uint32_t used = p.is_string ? static_cast<uint32_t>(length_of(p.text) + 1) : 4;
        put16(entry + 0, key_ofs);
        put16(entry + 2, p.is_string ? kSfoFormatString : kSfoFormatInteger);
        put32(entry + 4, used);
        put32(entry + 8, p.max_length);
        put32(entry + 12, data_ofs);

        for (size_t k = 0; k < length_of(p.key); k++) {
            sfo[kKeyTable + key_ofs + k] = static_cast<uint8_t>(p.key[k]);
        }
        key_ofs += static_cast<uint32_t>(length_of(p.key) + 1);

        uint8_t *value = &sfo[data_table + data_ofs];
        if (p.is_string) {
            for (size_t k = 0; k < length_of(p.text); k++)
                value[k] = static_cast<uint8_t>(p.text[k]);
        } else {
            put32(value, p.number);
        }
        data_ofs += p.max_length;
    }
    return sfo;
}

constexpr std::array<uint8_t, kParamSfoSize> kParamSfo = make_param_sfo();

/* The table fills the 312 bytes exactly. */
static_assert(20 + 16 * std::size(kSfoParams) == 164);
static_assert(kParamSfo[12] == 0 && kParamSfo[13] == 1, "data table at offset 256");

constexpr uint32_t align4(uint32_t n) {
    return (n + 3) & ~3u;
}

}  // namespace

const std::array<uint8_t, kParamSfoSize> &param_sfo() {
    return kParamSfo;
}

namespace {

/* The bundle around the icon's bytes (the caller frees it). */
uint8_t *assemble_eboot(const char *icon0_png_data, uint32_t icon0_png_size, uint32_t prx_size,
                        const EngineFiles &engine, uint32_t *size) {
    const uint32_t param_sfo_size_aligned = align4(kParamSfoSize);
    const uint32_t icon0_png_size_aligned = align4(icon0_png_size);
    const uint32_t ostevin_prx_size_aligned = align4(prx_size);
    const uint32_t offset_icon0 = kPbpHeaderSize + param_sfo_size_aligned; /* 352 */
    const uint32_t offset_prx = offset_icon0 + icon0_png_size_aligned;     /* P */
    const uint32_t offset_psar = offset_prx + prx_size;                    /* P + M */
    const uint32_t eboot_pbp_size = offset_prx + ostevin_prx_size_aligned;

    uint8_t *eboot_pbp = static_cast<uint8_t *>(std::malloc(eboot_pbp_size));
    if (!eboot_pbp) ui_oom();

    std::memcpy(eboot_pbp + kPbpHeaderSize, kParamSfo.data(), kParamSfoSize);
    std::memcpy(eboot_pbp + offset_icon0, icon0_png_data, icon0_png_size);
    std::memset(eboot_pbp + offset_icon0 + icon0_png_size, 0,
                icon0_png_size_aligned - icon0_png_size);
    std::memcpy(eboot_pbp + offset_prx, engine.module, prx_size);
    std::memset(eboot_pbp + offset_psar, 0, ostevin_prx_size_aligned - prx_size);

    uint8_t *h = eboot_pbp;
    h[0] = 0x00, h[1] = 'P', h[2] = 'B', h[3] = 'P';
    put32(h + 4, 0x00010000);     /* version */
    put32(h + 8, kPbpHeaderSize); /* PARAM.SFO */
    put32(h + 12, offset_icon0);  /* ICON0.PNG */
    put32(h + 16, offset_prx);    /* ICON1.PMF (empty) */
    put32(h + 20, offset_prx);    /* PIC0.PNG (empty) */
    put32(h + 24, offset_prx);    /* PIC1.PNG (empty) */
    put32(h + 28, offset_prx);    /* SND0.AT3 (empty) */
    put32(h + 32, offset_prx);    /* DATA.PSP, the engine module */
    put32(h + 36, offset_psar);   /* DATA.PSAR */
    *size = eboot_pbp_size;
    return eboot_pbp;
}

/* The most bytes of icon the bundle takes: it is written with a signed
 * 32-bit length, and an icon that would push it past that is refused
 * rather than written as a broken file. */
uint64_t icon_room(uint32_t prx_size) {
    return std::min<uint64_t>(INT32_MAX - (kPbpHeaderSize + kParamSfoSize + 3) - align4(prx_size),
                              kPngInputMax);
}

}  // namespace

Result stage_eboot(const char *in_path, const char *out_path, TempFile *file,
                   const EngineFiles &engine, TempFile *written_before) {
    ui_set_status("Building Ostevin for PSP...");
    current_file = "EBOOT.PBP";
    show_current_filename();
    ui_clear_file_count();
    ui_pump_events();
    if (written_before && !written_before->path().empty()) {
        *file = std::move(*written_before);
        return Result();
    }

    /* At most kEngineModuleMax bytes: the bundle stays far below 2 GiB. */
    const uint32_t prx_size = static_cast<uint32_t>(engine.module_size);
    char *icon0_png_data;
    uint32_t icon0_png_size;
    RETURN_IF_FAILED(build_read_file(in_path, "ICON0.PNG", &icon0_png_data, &icon0_png_size,
                                     icon_room(prx_size), "File too large for EBOOT.PBP"));
    uint32_t eboot_pbp_size = 0;
    uint8_t *eboot_pbp =
        assemble_eboot(icon0_png_data, icon0_png_size, prx_size, engine, &eboot_pbp_size);
    std::free(icon0_png_data);
    const Result staged = build_stage_file(out_path, "EBOOT.PBP", eboot_pbp,
                                           static_cast<int32_t>(eboot_pbp_size), file);
    std::free(eboot_pbp);
    return staged;
}

EbootMemory eboot_memory(const EngineFiles &engine, uint64_t icon_size) {
    EbootMemory memory;
    memory.buffer = kPbpHeaderSize + align4(kParamSfoSize) + (icon_size + 3) / 4 * 4 +
                    (engine.module_size + 3) / 4 * 4;
    if (engine.module_kind != EngineModuleKind::file) memory.module = engine.module_size;
    return memory;
}

bool write_eboot_ahead(const char *in_path, const char *out_path, TempFile *file,
                       const EngineFiles &engine, HeldAside *held) {
    const uint32_t prx_size = static_cast<uint32_t>(engine.module_size);
    const std::string icon_path = join_path(in_path, "ICON0.PNG");
    char *icon0_png_data = nullptr;
    uint32_t icon0_png_size = 0;
    if (!read_bounded_file(icon_path.c_str(), icon_room(prx_size), &icon0_png_data, &icon0_png_size)
             .ok()) {
        if (held) held->set(0);
        return false;
    }
    uint32_t eboot_pbp_size = 0;
    uint8_t *eboot_pbp =
        assemble_eboot(icon0_png_data, icon0_png_size, prx_size, engine, &eboot_pbp_size);
    std::free(icon0_png_data);
    Result written = file->create(join_path(out_path, "EBOOT.PBP"));
    if (written.ok()) written = file->write_at(0, eboot_pbp, eboot_pbp_size);
    if (written.ok()) written = file->finish();
    std::free(eboot_pbp);
    if (held) held->set(eboot_memory(engine, icon0_png_size).module);
    if (!written.ok()) file->discard();
    return written.ok();
}

Result build_eboot(const char *in_path, const char *out_path, const EngineFiles &engine) {
    TempFile file;
    RETURN_IF_FAILED(stage_eboot(in_path, out_path, &file, engine));
    return build_commit_file(file);
}

}  // namespace ostevin

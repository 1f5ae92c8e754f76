/*
 * The game bundle EBOOT.PBP: PARAM.SFO, the menu icon and the engine module.
 */
#ifndef OSTEVIN_EBOOT_H
#define OSTEVIN_EBOOT_H

#include "atomic-file.h"
#include "engine-files.h"
#include "memory-budget.h"
#include "result.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostevin {

/* The PARAM.SFO the bundle carries: 312 bytes, little-endian. */
constexpr size_t kParamSfoSize = 312;
const std::array<uint8_t, kParamSfoSize> &param_sfo();
/* The format word of a PARAM.SFO entry: an integer, a zero-terminated
 * string, or bytes. */
constexpr uint16_t kSfoFormatInteger = 0x0404;
constexpr uint16_t kSfoFormatString = 0x0204;
constexpr uint16_t kSfoFormatBytes = 0x0004;

/* The PBP header opening the bundle: ten little-endian words. */
constexpr size_t kPbpHeaderSize = 40;

/* Writes out_path/EBOOT.PBP from in_path/ICON0.PNG, PARAM.SFO and the
 * engine module of engine, replacing an old one atomically. */
Result build_eboot(const char *in_path, const char *out_path,
                   const EngineFiles &engine = builtin_engine_files());
/* The same, but the finished bundle is handed back under its temporary name
 * in *file for the caller to put in place (build_commit_file): the builds
 * rename it after the package, so that a game folder never pairs a new
 * bundle with a cut package. */
Result stage_eboot(const char *in_path, const char *out_path, TempFile *file,
                   const EngineFiles &engine = builtin_engine_files(),
                   TempFile *written_before = nullptr);
/* The memory writing the bundle takes, with an icon of icon_size bytes:
 * the bundle's buffer while it is written, and the engine module's bytes,
 * which stay in memory once read when they lie in the program's own image
 * (a module read from a file is in memory from the start). */
struct EbootMemory {
    uint64_t buffer = 0;
    uint64_t module = 0;
};
EbootMemory eboot_memory(const EngineFiles &engine, uint64_t icon_size);

/* The bundle's file written ahead, on any thread, while the build goes on:
 * out_path/EBOOT.PBP from in_path/ICON0.PNG under its temporary name in
 * *file, complete and flushed.  It asks and shows nothing: false, with
 * nothing left, on any failure, and stage_eboot then writes the bundle in
 * its place in the build as always.  stage_eboot, given the file as
 * written_before, shows what it always shows and takes that file.  With
 * held, which the caller set to all of eboot_memory() before, it lowers
 * held to what stays in memory once its buffer is freed. */
bool write_eboot_ahead(const char *in_path, const char *out_path, TempFile *file,
                       const EngineFiles &engine = builtin_engine_files(),
                       HeldAside *held = nullptr);

}  // namespace ostevin

#endif

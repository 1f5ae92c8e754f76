/*
 * The engine files a build packs: the PSP module that EBOOT.PBP carries as
 * DATA.PSP, and the replacement scripts that ostevin.dat stores.  By default
 * the ones built into the program; a build may take others from disk, which
 * are read and checked here by the same rules as the built-in ones were at
 * build time (make-resources uses this code too).
 */
#ifndef OSTEVIN_ENGINE_FILES_H
#define OSTEVIN_ENGINE_FILES_H

#include "resources.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ostevin {

/* Limits of engine files read from disk, checked before memory is taken. */
constexpr size_t kEngineScriptPathMax = 56;                 /* "scripts/...lua" in the package */
constexpr size_t kEngineModuleMax = size_t{32} << 20;       /* beyond a PSP's memory */
constexpr size_t kEngineScriptsMax = 65536;                 /* scripts in a folder */
constexpr size_t kEngineScriptsBytesMax = size_t{64} << 20; /* their texts together */

enum class EngineModuleKind { builtin_standin, builtin_release, file };

struct EngineFiles {
    /* The module: its bytes, what it is, and for a file its path. */
    const unsigned char *module = nullptr;
    size_t module_size = 0;
    EngineModuleKind module_kind = EngineModuleKind::builtin_standin;
    std::string module_path;
    /* The scripts (read from a folder: in path order): paths "scripts/...lua", texts
     * zero-terminated without a zero byte inside.  scripts_dir is empty for
     * the built-in ones. */
    std::vector<ScriptData> scripts;
    std::string scripts_dir;
    bool scripts_are_standins = false;
    /* Own the bytes read from disk (the built-in ones need nothing). */
    std::shared_ptr<const std::string> module_bytes;
    std::shared_ptr<const std::vector<std::string>> script_bytes;
};

/* The files built into the program. */
const EngineFiles &builtin_engine_files();

/* Replaces the module of files by the file at path, read whole.  Returns
 * false, leaving files as they were, with a message that names the file and
 * the rule it breaks in error. */
bool engine_load_module(EngineFiles &files, const char *path, std::string &error);

/* Replaces the scripts of files by the .lua files below the folder dir,
 * stored as "scripts/<path below dir>".  Every path has at most 56
 * characters and no two are equal ignoring case; no text holds a zero byte.
 * Returns false as engine_load_module does. */
bool engine_load_scripts(EngineFiles &files, const char *dir, std::string &error);

/* The built-in files with the module and the scripts replaced where a path
 * is given (null or empty: the built-in ones stay). */
bool engine_choose(EngineFiles &files, const char *module_path, const char *scripts_dir,
                   std::string &error);

/* One line each for --version, the About page and a build:
 * "Engine module: built-in stand-in, 4,754,326 bytes (not a runnable engine)"
 * "Scripts: 779 built-in stand-ins". */
std::string engine_module_text(const EngineFiles &files);
std::string engine_scripts_text(const EngineFiles &files);

/* The line a build with the stand-in module shows. */
extern const char kEngineStandinNote[];

}  // namespace ostevin

#endif

/* The resources built into the program at build time. */
#ifndef OSTEVIN_RESOURCES_H
#define OSTEVIN_RESOURCES_H

#include <cstddef>

namespace ostevin {

/* One built-in replacement script: its path in the package ("scripts/...")
 * and its text (zero-terminated; the stored bytes exclude the zero). */
struct ScriptData {
    const char *path;
    const char *data;
};
extern const ScriptData kScriptData[];
extern const unsigned kScriptDataCount;

/* The PSP engine module carried as DATA.PSP in EBOOT.PBP. */
extern "C" const unsigned char ostevin_prx[];
extern "C" const size_t ostevin_prx_size;

/* Whether the binary carries the generated stand-ins or the engine
 * release's files. */
extern const bool kModuleIsStandin;
extern const bool kScriptsAreStandins;

}  // namespace ostevin

#endif

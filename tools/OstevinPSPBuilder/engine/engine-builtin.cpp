/*
 * The engine files built into the program, and the choice of others.
 */
#include "engine-files.h"

namespace ostevin {

const EngineFiles &builtin_engine_files() {
    static const EngineFiles files = [] {
        EngineFiles f;
        f.module = ostevin_prx;
        f.module_size = ostevin_prx_size;
        f.module_kind = kModuleIsStandin ? EngineModuleKind::builtin_standin
                                         : EngineModuleKind::builtin_release;
        f.scripts.assign(kScriptData, kScriptData + kScriptDataCount);
        f.scripts_are_standins = kScriptsAreStandins;
        return f;
    }();
    return files;
}

bool engine_choose(EngineFiles &files, const char *module_path, const char *scripts_dir,
                   std::string &error) {
    EngineFiles chosen = builtin_engine_files();
    if (module_path && *module_path && !engine_load_module(chosen, module_path, error))
        return false;
    if (scripts_dir && *scripts_dir && !engine_load_scripts(chosen, scripts_dir, error))
        return false;
    files = std::move(chosen);
    return true;
}

}  // namespace ostevin

#include "build-runs.h"
#include "output-folders.h"

void reuse_build(const char *path_pspin, const char *path_gameout, const EngineFiles &engine) {
    const BuildLocks locks = start_reuse_output(path_pspin, path_gameout);
    build_game_files(path_pspin, path_gameout, 0.0, 1.0, engine);
}

#include "build-runs.h"
#include "eboot.h"
#include "package.h"

void reuse_build(const char *path_pspin, const char *path_gameout) {
    build_eboot(path_pspin, path_gameout);
    build_package(path_pspin, path_gameout, 0.0, 1.0);
}

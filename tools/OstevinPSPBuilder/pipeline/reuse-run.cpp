#include "build-runs.h"
#include "build-trace.h"
#include "output-folders.h"

namespace ostevin {

void reuse_build(const char *pspin, const char *gameout, const EngineFiles &engine) {
    TraceSpan building(TraceSpan::Phase{"reuse build"});
    TraceSpan starting("output folders");
    const BuildLocks locks = start_reuse_output(pspin, gameout);
    starting.end();
    build_game_files(pspin, gameout, 0.0, 1.0, engine);
}

}  // namespace ostevin

#include "build-runs.h"
#include "build-trace.h"
#include "frontend.h"
#include "output-folders.h"

namespace ostevin {

namespace {

Result run_reuse_build(const ReuseRequest &request, BuildReport &report) {
    TraceSpan building(TraceSpan::Phase{"reuse build"});
    TraceSpan starting("output folders");
    BuildLocks locks;
    RETURN_IF_FAILED(start_reuse_output(request.pspin.c_str(), request.gameout.c_str(), locks));
    starting.end();
    const WorkClock clock;
    RETURN_IF_FAILED(build_game_files(request.pspin.c_str(), request.gameout.c_str(), 0.0, 1.0,
                                      *request.engine));
    report.package_seconds = clock.seconds();
    return Result();
}

}  // namespace

BuildReport reuse_build(const ReuseRequest &request) {
    BuildReport report;
    report.result = run_reuse_build(request, report);
    return report;
}

}  // namespace ostevin

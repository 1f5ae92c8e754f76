#include "build-runs.h"
#include "build-trace.h"
#include "frontend.h"
#include "output-folders.h"

#include <algorithm>
#include <chrono>

namespace ostevin {

BuildReport reuse_build(const ReuseRequest &request) {
    TraceSpan building(TraceSpan::Phase{"reuse build"});
    TraceSpan starting("output folders");
    const BuildLocks locks = start_reuse_output(request.pspin.c_str(), request.gameout.c_str());
    starting.end();
    const auto started = std::chrono::steady_clock::now();
    const double asked_before = ui_frontend().question_seconds();
    build_game_files(request.pspin.c_str(), request.gameout.c_str(), 0.0, 1.0, *request.engine);
    BuildReport report;
    /* Less the time the user spent at a question. */
    report.package_seconds = std::max(
        0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() -
                 (ui_frontend().question_seconds() - asked_before));
    return report;
}

}  // namespace ostevin

/*
 * The two builds, as the front ends start them.  The front end enters its
 * build page before and shows its finished state after.
 */
#ifndef OSTEVIN_BUILD_RUNS_H
#define OSTEVIN_BUILD_RUNS_H

#include "engine-files.h"
#include "file-classes.h"
#include "result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostevin {

class PackageStream;
class HeldAside;
class FolderFiles;

class ConversionCache;

/* What a conversion pass did with the files of one class. */
struct ClassStats {
    unsigned files = 0;      /* converted, left out or copied */
    unsigned from_cache = 0; /* of those, the ones the cache held */
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    double seconds = 0; /* time spent on them (summed over threads) */
};

/* What a build did, for a summary: a generate build's pass and package
 * step, a reuse build's package step. */
struct BuildReport {
    ClassCounts<ClassStats> classes;
    double longest_seconds = 0;  /* the longest single conversion */
    double package_seconds = 0;  /* EBOOT.PBP and the package */
    unsigned large_textures = 0; /* textures wider or taller than 512 texels */
    /* With keep_going: the files left out, in path order, and why. */
    struct Failure {
        std::string path;
        std::string reason;
    };
    std::vector<Failure> failures;
    /* Success, or why the build ended (result.h): the user's Abort at a
     * question, or a refusal for the front end to show.  Either way the
     * build's temporary files and locks are gone by then, and the front end
     * ends the process. */
    Result result;
    /* The files left out (keep_going). */
    uint32_t left_out() const { return static_cast<uint32_t>(failures.size()); }
};

/* A generate build, as a front end starts it. */
struct GenerateRequest {
    /* The PC data folder, the PSP data folder and the game folder. */
    std::string pcdata = {};
    std::string pspout = {};
    std::string gameout = {};
    /* The conversions run at once (0: one per available core). */
    unsigned jobs = 0;
    /* The bytes the conversions may take at once (0: half the physical
     * memory). */
    uint64_t memory_limit = 0;
    /* Where conversions are kept for the next build, or null. */
    ConversionCache *cache = nullptr;
    /* The module and scripts that are packed. */
    const EngineFiles *engine = &builtin_engine_files();
    /* A file that cannot be read or converted is left out instead of asked
     * about. */
    bool keep_going = false;
};

/* A reuse build: EBOOT.PBP and ostevin.dat from an existing PSP data
 * folder and the engine files. */
struct ReuseRequest {
    std::string pspin = {};
    std::string gameout = {};
    const EngineFiles *engine = &builtin_engine_files();
};

/* The share of the progress bar a step moves. */
struct ProgressSpan {
    double min = 0, max = 1;
};

/* Reuse build: packs request.pspin into request.gameout; the report has
 * the package step's time. */
BuildReport reuse_build(const ReuseRequest &request);

/* Generate build: the menu icon, the conversion pass, the data version, then
 * EBOOT.PBP and ostevin.dat.  The caller has checked the folders
 * (judge_folder, generate_start_refusal in folder-checks.h).  With a
 * cache (conversion-cache.h) the pass's new results are stored once the
 * PSP data folder is flushed and stamped (when it cannot be written, one
 * detail line says so), and the cache is trimmed to its limit at the end.
 * With keep_going a file that cannot be read or converted is left out (its
 * placeholder too) and named in the report's failures; when any is, the
 * build stops after the pass, without the data version and without writing
 * the game folder. */
BuildReport generate_build(const GenerateRequest &request);

/* The menu icon ICON0.PNG (144 x 80) from the title logo; a logo that
 * cannot be decoded or made into an icon is a refusal. */
Result create_icon0(const char *in_path, const char *out_path);

/* The conversion pass over the six data subfolders of request.pcdata into
 * request.pspout, moving the bar across span.  With request.jobs > 1 the
 * conversions run on that many worker threads (0 and 1: on this one); the
 * result, and what the user sees, is the same for any jobs.  Conversions
 * start only while their estimated memory fits the memory limit; a file
 * whose estimate alone passes it is refused with the Abort/Retry question
 * (left out, with keep_going).  Conversions the cache holds are taken from
 * it; new ones are stored in it as their conversions end (a failure to
 * store is the cache's store_failure, for the caller to tell).  What the pass did
 * goes into report; file_systems gets one folder on each file system the
 * outputs were written to, for finish_generate_output.  With package, the
 * package of request.pspout is written into request.gameout as the pass
 * goes (PackageStream), for the package step to finish.  What aside holds
 * while the pass runs counts in its memory limit beside the conversions;
 * held, when given, is what request.pspout held before the build wrote
 * (FolderFiles). */
Result generate_data(const GenerateRequest &request, ProgressSpan span, BuildReport &report,
                     std::vector<std::string> &file_systems, PackageStream *package = nullptr,
                     const HeldAside *aside = nullptr, const FolderFiles *held = nullptr);

/* The number of conversions a build runs at once by default: one per CPU
 * this process may use (its affinity mask, and its control group's CPU
 * quota). */
unsigned default_jobs();

/* The CPUs' worth of time that a control group's "cpu.max" text grants
 * ("QUOTA PERIOD" in microseconds, or "max PERIOD" for no quota), a part of
 * a CPU counted as a whole one; 0 for no quota or a text that says nothing
 * clear. */
unsigned cpu_max_cpus(const std::string &text);

}  // namespace ostevin

#endif

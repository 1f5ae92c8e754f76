#include "build-runs.h"

#include "build-trace.h"
#include "conversion-cache.h"
#include "conversion.h"
#include "data-folder.h"
#include "eboot.h"
#include "failure-lines.h"
#include "folder-checks.h"
#include "frontend.h"
#include "name-conflicts.h"
#include "number-text.h"
#include "output-manifest.h"
#include "output-folders.h"
#include "package.h"
#include "path-names.h"
#include "png-bridge.h"
#include "texture-gen.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace ostevin {

namespace {

/* The menu icon: the 630 x 350 region at (210, 89) of the title logo,
 * scaled to 144 x 80. */
constexpr int kIconLeft = 210, kIconTop = 89, kIconWidth = 630, kIconHeight = 350;
constexpr int kIconNewWidth = 144, kIconNewHeight = 80;

/* The bundle is written during the pass only when what it takes is at
 * most this share of the memory limit.  Under a tighter limit it would
 * hold a conversion back; it then waits for the pass's end, when the
 * memory is free and its few milliseconds count for less. */
constexpr uint64_t kEbootAheadShare = 8;

uint64_t memory_limit_of(const GenerateRequest &request) {
    return request.memory_limit ? request.memory_limit : default_memory_limit();
}

/* What writing the bundle of pspout's icon takes (eboot_memory); 0 when
 * the icon cannot be seen (the bundle is then written in its place). */
uint64_t eboot_ahead_memory(const char *pspout, const EngineFiles &engine) {
    GStatBuf st;
    if (g_stat(join_path(pspout, "ICON0.PNG").c_str(), &st) != 0 || st.st_size < 0) return 0;
    const EbootMemory memory = eboot_memory(engine, static_cast<uint64_t>(st.st_size));
    return memory.buffer + memory.module;
}

Result corrupt_logo() {
    return Result::refusal(
        "The file \"gfx/title/logo.png\" is corrupt! Unable to continue; the build will now "
        "abort.");
}

}  // namespace

Result create_icon0(const char *in_path, const char *out_path) {
    char *png;
    uint32_t png_size;
    RETURN_IF_FAILED(build_read_file(in_path, kTitleLogoPath, &png, &png_size, kPngInputMax));
    Texture *tex = nullptr;
    const Result parsed = parse_png(reinterpret_cast<const uint8_t *>(png), png_size, &tex);
    std::free(png);
    if (!parsed.ok()) {
        write_failure_lines(followed_by(parsed, "Failed to parse PNG file\n"));
        return corrupt_logo();
    }
    /* The crop reads up to column 839 and row 438; a smaller logo would make
     * it read outside the picture. */
    if (tex->width < kIconLeft + kIconWidth || tex->height < kIconTop + kIconHeight) {
        diag_message("Title logo too small (%dx%d, need at least %dx%d)\n", tex->width, tex->height,
                     kIconLeft + kIconWidth, kIconTop + kIconHeight);
        std::free(tex);
        return corrupt_logo();
    }

    /* Crop in place: source rows always lie at or after their destination. */
    for (int y = 0; y < kIconHeight; y++) {
        std::memmove(tex->pixels + y * kIconWidth * 4,
                     tex->pixels + ((kIconTop + y) * tex->stride + kIconLeft) * 4, kIconWidth * 4);
    }
    tex->width = tex->stride = kIconWidth;
    tex->height = kIconHeight;

    /* The sizes fit after the crop, so a failure (said in a detail line)
     * is of memory: its scratch buffer or the resampler's set-up. */
    if (const Result shrunk = shrink_texture(tex, kIconNewWidth, kIconNewHeight); !shrunk.ok()) {
        write_failure_lines(shrunk);
        std::free(tex);
        return Result::refusal(kOutOfMemoryText);
    }

    uint8_t *icon;
    uint32_t icon_size;
    const Result encoded = create_png(tex, &icon, &icon_size);
    std::free(tex);
    if (!encoded.ok()) {
        write_failure_lines(followed_by(encoded, "Failed to create PNG data for icon\n"));
        return Result::refusal(
            "An error occurred while generating PNG data! Unable to continue; the build will "
            "now abort.");
    }
    const Result written =
        build_write_file(out_path, "ICON0.PNG", icon, static_cast<int32_t>(icon_size));
    std::free(icon);
    return written;
}

namespace {

/* Keeps a task's detail lines for its turn, as the workers of the threaded
 * pass do, while it converts on this thread. */
class TaskDetails final : public DiagnosticWriter {
  public:
    explicit TaskDetails(FileTask &task) : task_(task) { diag_set_thread_writer(this); }
    ~TaskDetails() override { diag_set_thread_writer(nullptr); }
    TaskDetails(const TaskDetails &) = delete;
    TaskDetails &operator=(const TaskDetails &) = delete;
    void write_diagnostic(const char *text) override { task_.details.emplace_back(text); }

  private:
    FileTask &task_;
};

/* The pass on the calling thread: each file in its turn, converted with
 * the progress bar moving inside its share. */
Result generate_data_one_thread(ConversionPass &pass) {
    for (uint32_t i = 0; i < pass.file_count(); i++) {
        pass.show_file(i);
        const double progress = pass.progress();
        ui_set_progress(progress);
        if (!is_converted(pass.cls(i))) {
            RETURN_IF_FAILED(pass.copy_or_skip(i));
            continue;
        }
        FileTask task;
        pass.init_task(task, i);
        RETURN_IF_FAILED(pass.read_input(task));
        pass.count_done(task);
        const double next = pass.progress();
        bool converted = false;
        for (;;) {
            /* Taken from the cache though its estimate passes the budget. */
            if (task.state == FileTask::converted) {
                converted = true;
                break;
            }
            if (task.state == FileTask::waiting) {
                /* Keeping going, the reason for a failure is its detail lines. */
                std::optional<TaskDetails> details;
                if (pass.keep_going()) details.emplace(task);
                converted = convert_task(task, progress, next);
                if (converted) break;
                task.state = FileTask::failed;
            }
            bool again = false;
            RETURN_IF_FAILED(pass.retry(task, &again));
            if (!again) break; /* left out */
        }
        if (converted) RETURN_IF_FAILED(pass.finish(task));
    }
    return pass.commit_outputs();
}

}  // namespace

namespace {

/* The clashes of names in the list (name-conflicts.h).  Without keep_going
 * the first is asked about, and after Retry the folder is scanned again,
 * until there is none; with it the later file of each is taken out of the
 * list and put in *refused as a failure. */
Result refuse_name_conflicts(const char *in_path, FileList &list, bool keep_going,
                             std::vector<BuildReport::Failure> *refused) {
    std::vector<NameConflict> conflicts = data_name_conflicts(list.entries, list.count);
    while (!keep_going && !conflicts.empty()) {
        RETURN_IF_FAILED(build_report_error(Result::failure(
            false, list.entries[conflicts.front().later].path, conflicts.front().reason)));
        list.clear();
        RETURN_IF_FAILED(list_data_files(in_path, &list.entries, &list.count));
        conflicts = data_name_conflicts(list.entries, list.count);
    }
    if (conflicts.empty()) return Result();
    std::vector<bool> out(list.count, false);
    for (const NameConflict &c : conflicts) {
        out[c.later] = true;
        refused->push_back({list.entries[c.later].path, c.reason});
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list.count; i++) {
        if (out[i]) {
            std::free(list.entries[i].path);
        } else {
            list.entries[kept++] = list.entries[i];
        }
    }
    list.count = kept;
    return Result();
}

}  // namespace

Result generate_data(const GenerateRequest &request, ProgressSpan span, BuildReport &report,
                     std::vector<std::string> &file_systems, PackageStream *package,
                     const HeldAside *aside, const FolderFiles *held) {
    const char *in_path = request.pcdata.c_str();
    const char *out_path = request.pspout.c_str();
    const unsigned jobs = request.jobs;
    FileList list;
    TraceSpan scanning("scan");
    RETURN_IF_FAILED(list_data_files(in_path, &list.entries, &list.count));
    /* Names the folder cannot hold side by side are refused before
     * anything is converted; keeping going, the later of each pair is left
     * out (and named), the rest is built. */
    std::vector<BuildReport::Failure> refused;
    RETURN_IF_FAILED(refuse_name_conflicts(in_path, list, request.keep_going, &refused));
    scanning.end();
    const uint32_t nfiles = list.count;
    FileListEntry *filelist = list.entries;

    /* What an earlier build wrote for files that are gone goes, before
     * anything is written; then what this one writes is recorded. */
    std::vector<std::string> outputs;
    for (uint32_t i = 0; i < nfiles; i++) {
        const FileClass cls = file_class(filelist[i].path);
        if (class_info(cls).handling == ClassHandling::leave_out) continue;
        outputs.emplace_back(filelist[i].path);
        if (is_converted(cls)) outputs.push_back(converted_name(cls, filelist[i].path));
    }
    uint32_t removed = 0;
    RETURN_IF_FAILED(replace_output_manifest(out_path, outputs, &removed));
    if (removed) {
        diag_message("Removed %s old output%s of files no longer in the PC data folder\n",
                     format_count(removed).c_str(), removed == 1 ? "" : "s");
    }

    ui_set_file_count_sensitive(true);

    /* Nothing is said if it cannot be planned: the package step then
     * writes it all, as it always could. */
    if (package && !package->start(out_path, request.gameout.c_str(), outputs, *request.engine)) {
        package = nullptr;
    }

    TraceSpan passing(TraceSpan::Phase{"pass"});
    trace_note("jobs", std::max(jobs, 1u));
    Result result;
    if (nfiles > 0) {
        ConversionPass pass(request, span, filelist, nfiles, report);
        pass.set_package(package);
        pass.set_held_aside(aside);
        pass.set_folder_files(held);
        if (jobs > 1) {
            result = generate_data_parallel(pass, jobs);
        } else {
            result = generate_data_one_thread(pass);
        }
        file_systems = pass.written_file_systems();
    }
    current_file = nullptr;
    RETURN_IF_FAILED(result);
    if (!refused.empty()) {
        /* Among the pass's own, in path order. */
        report.failures.insert(report.failures.end(), refused.begin(), refused.end());
        std::stable_sort(report.failures.begin(), report.failures.end(),
                         [](const BuildReport::Failure &a, const BuildReport::Failure &b) {
                             return path_casecmp(a.path.c_str(), b.path.c_str()) < 0;
                         });
    }
    return Result();
}

namespace {

/* The generate build, its report filled in as it goes; returns success or
 * why it ended. */
Result run_generate_build(const GenerateRequest &request, BuildReport &report) {
    const char *pcdata = request.pcdata.c_str();
    const char *pspout = request.pspout.c_str();
    const char *gameout = request.gameout.c_str();
    ConversionCache *cache = request.cache;
    TraceSpan building(TraceSpan::Phase{"generate build"});
    TraceSpan starting("output folders");
    /* Its entries go into the game as they are: a cache folder that cannot
     * be trusted, or that lies among the build's own folders, is not used.
     * Its place is checked first, since opening it makes it. */
    if (cache) {
        std::string why = cache_folder_refusal(cache->dir().c_str(), pcdata, pspout, gameout);
        if (why.empty()) why = cache->usable().message();
        if (!why.empty()) {
            diag_message("Conversion cache: %s; this build goes on without it\n", why.c_str());
            cache = nullptr;
        }
    }
    BuildLocks locks;
    /* What the folder holds before anything is written: the outputs it
     * does not hold have no old file to take attributes from. */
    FolderFiles held;
    RETURN_IF_FAILED(start_generate_output(pspout, gameout, locks, pcdata, &held));
    starting.end();
    current_file = "ICON0.PNG";
    show_current_filename();
    ui_clear_file_count();
    ui_pump_events();

    TraceSpan icon("menu icon");
    RETURN_IF_FAILED(create_icon0(pcdata, pspout));
    icon.end();
    /* The bundle needs only the icon: it is written while the files
     * convert, and put in place at the end.  What it takes counts in the
     * pass's memory limit; when that is more than a small share of it,
     * the bundle waits for the pass's end, when the memory is free. */
    TempFile eboot;
    HeldAside eboot_memory_held;
    std::future<bool> eboot_written;
    if (const uint64_t needs = eboot_ahead_memory(pspout, *request.engine);
        needs && needs <= memory_limit_of(request) / kEbootAheadShare) {
        eboot_memory_held.set(needs);
        eboot_written = std::async(std::launch::async, [&] {
            trace_name_thread("EBOOT.PBP ahead", 0);
            TraceSpan span("EBOOT.PBP");
            return write_eboot_ahead(pspout, gameout, &eboot, *request.engine, &eboot_memory_held);
        });
    }
    /* Waited for on every way out: the file is the thread's until then. */
    struct Joined {
        std::future<bool> &f;
        ~Joined() {
            if (f.valid()) f.wait();
        }
    } eboot_joined{eboot_written};
    PackageStream package;
    /* The stamp's bytes are known: written now, they are flushed with the
     * outputs at the end, and the stamp is only renamed then (or, should
     * this write fail, written then).  Removed, unnamed, on every way out
     * but the end. */
    TempFile stamp;
    (void)stage_stamp(pspout, &stamp);

    /* A reuse build accepts the folder only when it holds all six data
     * subfolders, but the pass writes nothing into one that holds only
     * scripts or nothing: make them all first, so that a folder left by a
     * stopped build is refused for its missing data version, not as a
     * stranger. */
    for (const char *subdir : kDataSubfolders) {
        const std::string path = join_path(pspout, subdir);
        RETURN_IF_FAILED(build_until_done([&] {
            if (g_mkdir_with_parents(path.c_str(), 0777) == 0) return Result();
            return system_failure(path.c_str(), true, "Unable to create directory: %s", errno);
        }));
    }

    ui_set_status("Generating PSP data files...");
    ui_pump_events();
    /* The pass's request: its jobs and its cache as decided here. */
    GenerateRequest pass = request;
    pass.jobs = request.jobs ? request.jobs : default_jobs();
    pass.cache = cache;
    std::vector<std::string> written;
    RETURN_IF_FAILED(
        generate_data(pass, {0.0, 0.985}, report, written, &package, &eboot_memory_held, &held));
    /* The pass stored its new results as they came.  The record of the
     * build's lookups and the trim only spare later builds some work:
     * their failures are passed over. */
    auto tidy_cache = [cache] {
        TraceSpan span("cache trim");
        (void)cache_write_last_build(cache->dir(), cache->counts());
        cache_trim(cache->dir(), cache->limit());
    };
    auto tell_store_failure = [cache] {
        if (const Result stored = cache->store_failure(); !stored.ok()) {
            diag_message(
                "Conversion cache: %s; this build went on without keeping its conversions\n",
                stored.message().c_str());
        }
    };
    /* An incomplete folder gets no data version, so that a reuse build
     * refuses it, and no game is packed from it. */
    if (report.left_out() > 0) {
        if (cache) tidy_cache(), tell_store_failure();
        return Result();
    }

    /* The data version is stamped only once every file has been handled. */
    RETURN_IF_FAILED(finish_generate_output(pspout, written, &stamp));

    /* The cache is trimmed while the game folder is written. */
    std::future<void> tidied;
    if (cache) {
        tidied = std::async(std::launch::async, [&] {
            trace_name_thread("cache trim", 0);
            tidy_cache();
        });
    }
    const WorkClock clock;
    TraceSpan waiting_for_eboot(TraceSpan::Wait{"wait for EBOOT.PBP"});
    const bool eboot_ready = eboot_written.valid() && eboot_written.get();
    waiting_for_eboot.end();
    const Result packed = build_game_files(pspout, gameout, 0.99, 1.0, *request.engine,
                                           {eboot_ready ? &eboot : nullptr, &package});
    if (tidied.valid()) {
        TraceSpan waiting(TraceSpan::Wait{"wait for cache trim"});
        tidied.get();
    }
    if (!packed.ok()) return packed;
    report.package_seconds = clock.seconds();
    if (cache) tell_store_failure();
    return Result();
}

}  // namespace

BuildReport generate_build(const GenerateRequest &request) {
    BuildReport report;
    report.result = run_generate_build(request, report);
    return report;
}

}  // namespace ostevin

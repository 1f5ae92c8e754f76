#include "build-runs.h"

#include "build-trace.h"
#include "conversion-cache.h"
#include "conversion.h"
#include "data-folder.h"
#include "eboot.h"
#include "folder-checks.h"
#include "frontend.h"
#include "name-conflicts.h"
#include "number-text.h"
#include "output-manifest.h"
#include "output-folders.h"
#include "package.h"
#include "png-bridge.h"
#include "texture-gen.h"

#include <glib.h>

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

/* Threads that store a build's new cache entries at its end, at most. */
constexpr unsigned kStoreThreads = 4;

/* The menu icon: the 630 x 350 region at (210, 89) of the title logo,
 * scaled to 144 x 80. */
constexpr int kIconLeft = 210, kIconTop = 89, kIconWidth = 630, kIconHeight = 350;
constexpr int kIconNewWidth = 144, kIconNewHeight = 80;

[[noreturn]] void corrupt_logo() {
    ui_show_error("%s",
                  "The file \"gfx/title/logo.png\" is corrupt! Unable to continue; the build "
                  "will now abort.");
    ui_end_process(1);
}

}  // namespace

void create_icon0(const char *in_path, const char *out_path) {
    char *png;
    uint32_t png_size;
    build_read_file(in_path, kTitleLogoPath, &png, &png_size, kPngInputMax);
    Texture *tex = parse_png(reinterpret_cast<const uint8_t *>(png), png_size);
    std::free(png);
    if (!tex) {
        diag_message("Failed to parse PNG file\n");
        corrupt_logo();
    }
    /* The crop reads up to column 839 and row 438; a smaller logo would make
     * it read outside the picture. */
    if (tex->width < kIconLeft + kIconWidth || tex->height < kIconTop + kIconHeight) {
        diag_message("Title logo too small (%dx%d, need at least %dx%d)\n", tex->width, tex->height,
                     kIconLeft + kIconWidth, kIconTop + kIconHeight);
        std::free(tex);
        corrupt_logo();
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
    if (!shrink_texture(tex, kIconNewWidth, kIconNewHeight)) ui_oom();

    uint8_t *icon;
    uint32_t icon_size;
    const int ok = create_png(tex, &icon, &icon_size);
    std::free(tex);
    if (!ok) {
        diag_message("Failed to create PNG data for icon\n");
        ui_show_error("%s",
                      "An error occurred while generating PNG data! Unable to continue; the "
                      "build will now abort.");
        ui_end_process(1);
    }
    build_write_file(out_path, "ICON0.PNG", icon, static_cast<int32_t>(icon_size));
    std::free(icon);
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
void generate_data_one_thread(ConversionPass &pass) {
    for (uint32_t i = 0; i < pass.file_count(); i++) {
        pass.show_file(i);
        const double progress = pass.progress();
        ui_set_progress(progress);
        if (!is_converted(pass.cls(i))) {
            pass.copy_or_skip(i);
            continue;
        }
        FileTask task;
        pass.init_task(task, i);
        pass.read_input(task);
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
            if (!pass.retry(task)) break; /* left out */
        }
        if (converted) pass.finish(task);
    }
    pass.commit_outputs();
}

}  // namespace

namespace {

/* The clashes of names in the list (name-conflicts.h).  Without keep_going
 * the first is asked about, and after Retry the folder is scanned again,
 * until there is none; with it the later file of each is taken out of the
 * list and returned as a failure. */
std::vector<BuildReport::Failure> refuse_name_conflicts(const char *in_path,
                                                        FileListEntry **filelist, uint32_t *nfiles,
                                                        bool keep_going) {
    std::vector<NameConflict> conflicts = data_name_conflicts(*filelist, *nfiles);
    while (!keep_going && !conflicts.empty()) {
        const std::string message = conflicts.front().reason;
        GError error = {0, 0, const_cast<char *>(message.c_str())};
        build_report_error((*filelist)[conflicts.front().later].path, 0, &error);
        for (uint32_t i = 0; i < *nfiles; i++) std::free((*filelist)[i].path);
        std::free(*filelist);
        list_data_files(in_path, filelist, nfiles);
        conflicts = data_name_conflicts(*filelist, *nfiles);
    }
    std::vector<BuildReport::Failure> refused;
    if (conflicts.empty()) return refused;
    std::vector<bool> out(*nfiles, false);
    for (const NameConflict &c : conflicts) {
        out[c.later] = true;
        refused.push_back({(*filelist)[c.later].path, c.reason});
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < *nfiles; i++) {
        if (out[i]) {
            std::free((*filelist)[i].path);
        } else {
            (*filelist)[kept++] = (*filelist)[i];
        }
    }
    *nfiles = kept;
    return refused;
}

}  // namespace

std::vector<std::string> generate_data(const GenerateRequest &request, ProgressSpan span,
                                       BuildReport &report) {
    const char *in_path = request.pcdata.c_str();
    const char *out_path = request.pspout.c_str();
    const unsigned jobs = request.jobs;
    FileListEntry *filelist;
    uint32_t nfiles;
    TraceSpan scanning("scan");
    list_data_files(in_path, &filelist, &nfiles);
    /* Names the folder cannot hold side by side are refused before
     * anything is converted; keeping going, the later of each pair is left
     * out (and named), the rest is built. */
    std::vector<BuildReport::Failure> refused =
        refuse_name_conflicts(in_path, &filelist, &nfiles, request.keep_going);
    scanning.end();

    /* What an earlier build wrote for files that are gone goes, before
     * anything is written; then what this one writes is recorded. */
    std::vector<std::string> outputs;
    for (uint32_t i = 0; i < nfiles; i++) {
        const FileClass cls = file_class(filelist[i].path);
        if (class_info(cls).handling == ClassHandling::leave_out) continue;
        outputs.emplace_back(filelist[i].path);
        if (is_converted(cls)) outputs.push_back(converted_name(cls, filelist[i].path));
    }
    if (const uint32_t removed = replace_output_manifest(out_path, outputs)) {
        diag_message("Removed %s old output%s of files no longer in the PC data folder\n",
                     format_count(removed).c_str(), removed == 1 ? "" : "s");
    }

    ui_set_file_count_sensitive(true);

    TraceSpan passing(TraceSpan::Phase{"pass"});
    trace_note("jobs", std::max(jobs, 1u));
    std::vector<std::string> file_systems;
    if (nfiles > 0) {
        ConversionPass pass(request, span, filelist, nfiles, report);
        if (jobs > 1) {
            generate_data_parallel(pass, jobs);
        } else {
            generate_data_one_thread(pass);
        }
        file_systems = pass.written_file_systems();
    }
    current_file = nullptr;
    for (uint32_t i = 0; i < nfiles; i++) std::free(filelist[i].path);
    std::free(filelist);
    if (!refused.empty()) {
        /* Among the pass's own, in path order. */
        report.failures.insert(report.failures.end(), refused.begin(), refused.end());
        std::stable_sort(report.failures.begin(), report.failures.end(),
                         [](const BuildReport::Failure &a, const BuildReport::Failure &b) {
                             return g_ascii_strcasecmp(a.path.c_str(), b.path.c_str()) < 0;
                         });
    }
    return file_systems;
}

BuildReport generate_build(const GenerateRequest &request) {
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
        if (why.empty()) why = cache->problem();
        if (!why.empty()) {
            diag_message("Conversion cache: %s; this build goes on without it\n", why.c_str());
            cache = nullptr;
        }
    }
    const BuildLocks locks = start_generate_output(pspout, gameout, pcdata);
    starting.end();
    current_file = "ICON0.PNG";
    show_current_filename();
    ui_clear_file_count();
    ui_pump_events();

    TraceSpan icon("menu icon");
    create_icon0(pcdata, pspout);
    icon.end();

    /* A reuse build accepts the folder only when it holds all six data
     * subfolders, but the pass writes nothing into one that holds only
     * scripts or nothing: make them all first, so that a folder left by a
     * stopped build is refused for its missing data version, not as a
     * stranger. */
    for (const char *subdir : kDataSubfolders) {
        gchar *path = g_build_filename(pspout, subdir, nullptr);
        if (!path) ui_oom();
        while (g_mkdir_with_parents(path, 0777) != 0) {
            char message[1000];
            std::snprintf(message, sizeof(message), "Unable to create directory: %s",
                          g_strerror(errno));
            GError error = {0, 0, message};
            build_report_error(path, 1, &error);
        }
        g_free(path);
    }

    ui_set_status("Generating PSP data files...");
    ui_pump_events();
    /* The pass's request: its jobs and its cache as decided here. */
    GenerateRequest pass = request;
    pass.jobs = request.jobs ? request.jobs : default_jobs();
    pass.cache = cache;
    const unsigned jobs = pass.jobs;
    BuildReport report;
    const std::vector<std::string> written = generate_data(pass, {0.0, 0.985}, report);
    /* The pass keeps its new results for later: stored while the build
     * flushes its outputs, the entries would be flushed with them, on its
     * time.  A few threads store them; storing is mostly waiting for the
     * file system. */
    const unsigned store_threads = std::min(jobs, kStoreThreads);
    auto keep_cache = [&] {
        if (!cache) return;
        TraceSpan span("cache store and trim");
        cache->store_kept(store_threads);
        if (!cache->write_failure().empty()) {
            diag_message(
                "Conversion cache: %s; this build went on without keeping its conversions\n",
                cache->write_failure().c_str());
        }
        cache_write_last_build(cache->dir(), cache->counts());
        cache_trim(cache->dir(), cache->limit());
    };
    /* An incomplete folder gets no data version, so that a reuse build
     * refuses it, and no game is packed from it. */
    if (report.left_out() > 0) {
        keep_cache();
        return report;
    }

    /* The data version is stamped only once every file has been handled. */
    finish_generate_output(pspout, written);

    /* The outputs are on the disk: their results are stored while the
     * game folder is written. */
    std::future<void> stored;
    if (cache) {
        stored = std::async(std::launch::async, [&] {
            trace_name_thread("cache store", 0);
            cache->store_kept(store_threads);
        });
    }
    const auto started = std::chrono::steady_clock::now();
    const double asked_before = ui_frontend().question_seconds();
    build_game_files(pspout, gameout, 0.99, 1.0, *request.engine);
    /* Less the time the user spent at a question. */
    report.package_seconds = std::max(
        0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() -
                 (ui_frontend().question_seconds() - asked_before));
    TraceSpan waiting(TraceSpan::Wait{"wait for cache store"});
    if (stored.valid()) stored.get();
    waiting.end();
    keep_cache();
    return report;
}

}  // namespace ostevin

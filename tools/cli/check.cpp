/*
 * ostevin-psp check: what a generate build would make of a PC data folder,
 * without writing anything.  The folder checks of the build, the scan, and
 * every check the converters make before their long stages (PNG: decode,
 * cut or halve, row width; Ogg: open, channels, links, decode), so that the
 * files it names are the files a build would fail on.
 */
#include "bounded-read.h"
#include "quoting.h"
#include "build-command.h"
#include "build-files.h"
#include "command-line.h"
#include "commands.h"
#include "conversion.h"
#include "failure-lines.h"
#include "json-writer.h"
#include "name-conflicts.h"
#include "number-text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostevin {

namespace {

const CommandHelp kHelp = {
    "check",
    "PCDATA",
    "Checks the PC data folder PCDATA as a generate build would, writing nothing:\n"
    "the folder itself, then every file the build would convert (images are\n"
    "decoded and halved, Ogg Vorbis files decoded, but nothing is encoded).\n"
    "Prints the files and bytes of each class, an estimate of the PSP data\n"
    "folder's size, every file a build would fail on with the reason, and how\n"
    "many textures come out wider or taller than 512 texels (the PSP's own\n"
    "texture limit, which the engine works around).",
    "Exit status: 0 when a build would succeed, 1 when it would fail, 2 for a\n"
    "usage error.",
};

struct CheckLine {
    BuildArgs args;
    CommandLine line{kHelp};
    CheckLine() { add_build_options(line, args, 0); }
};

struct Failure {
    std::string path;
    FileClass cls;
    std::string reason;
};

/* The files of one class. */
struct ClassCheck {
    unsigned files = 0;
    uint64_t bytes = 0;
    uint64_t estimate = 0; /* output bytes, estimated */
};

struct CheckReport {
    std::string folder_problem; /* empty when the folder passes */
    ClassCounts<ClassCheck> classes;
    unsigned large_textures = 0;
    std::vector<Failure> failures;
    bool ok() const { return folder_problem.empty() && failures.empty(); }
};

/* A failure's detail lines in one text: "a; b". */
std::string join_details(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += (text.empty() ? "" : "; ") + l;
    return text;
}

/* Checks one file as the pass would convert it; false with the reason. */
bool check_file(ConsoleFrontend &ui, const char *pcdata, const FileListEntry &entry,
                CheckReport &report, std::string &reason) {
    const FileClass cls = file_class(entry.path);
    const FileClassInfo &info = class_info(cls);
    if (info.handling == ClassHandling::leave_out) return true;
    /* A file that cannot be read is one a build would fail on: named in the
     * report with the reason, never asked about, as a build that keeps
     * going names it. */
    const std::string path = join_path(pcdata, entry.path);
    uint64_t &estimate = report.classes[cls].estimate;
    if (info.handling == ClassHandling::copy) {
        /* A copy is read whole by the build; here its first byte will do. */
        if (const Result read = check_bounded_file(path.c_str(), info.input_limit); !read.ok()) {
            reason = "cannot read it: " + read.message();
            return false;
        }
        estimate += entry.size;
        return true;
    }
    char *data = nullptr;
    uint32_t length = 0;
    if (const Result read = read_bounded_file(path.c_str(), info.input_limit, &data, &length);
        !read.ok()) {
        reason = "cannot read it: " + read.message();
        return false;
    }
    /* The lines the check writes and those of its failure make the
     * reason. */
    std::vector<std::string> details;
    ui.capture_diagnostics(&details);
    CheckedFile checked;
    const Result result = info.check(entry.path, data, length, &checked);
    if (!result.ok()) write_failure_lines(result);
    ui.capture_diagnostics(nullptr);
    std::free(data);
    if (!result.ok()) {
        reason = class_info(cls).failure_text;
        if (!details.empty()) reason += ": " + join_details(details);
        return false;
    }
    if (checked.large_texture) report.large_textures++;
    estimate += checked.output_estimate;
    return true;
}

void print_text(const std::string &pcdata, const CheckReport &r) {
    std::printf("%s\n", quote_name(pcdata).c_str());
    if (!r.folder_problem.empty()) {
        std::printf("  %s\nA build would fail.\n", r.folder_problem.c_str());
        return;
    }
    uint64_t estimate = 0;
    for (const FileClassInfo &info : kFileClasses) {
        const ClassCheck &c = r.classes[info.cls];
        std::printf("  %5u %-22s %s\n", c.files, info.files_label,
                    format_byte_size(c.bytes).c_str());
        estimate += c.estimate;
    }
    std::printf("  PSP data folder: about %s\n", format_byte_size(estimate).c_str());
    std::printf("  textures wider or taller than %d texels: %u\n",
                static_cast<int>(TEXTURE_PSP_MAX_SIZE), r.large_textures);
    if (r.failures.empty()) {
        std::printf("A build would succeed.\n");
        return;
    }
    std::printf("Files a build would fail on (%zu):\n", r.failures.size());
    for (const Failure &f : r.failures) {
        std::printf("  %s: %s\n", quote_name(f.path).c_str(), f.reason.c_str());
    }
    std::printf("A build would fail.\n");
}

void print_json(const std::string &pcdata, const CheckReport &r) {
    JsonWriter j;
    j.begin_object().member("command", "check").member("pcdata", pcdata).member("ok", r.ok());
    j.member("folder_problem", r.folder_problem);
    j.key("classes").begin_object();
    uint64_t estimate = 0;
    for (const FileClassInfo &info : kFileClasses) {
        const ClassCheck &c = r.classes[info.cls];
        j.key(info.json_name).begin_object();
        j.member("files", c.files).member("bytes", c.bytes);
        j.member("estimated_output_bytes", c.estimate);
        j.end_object();
        estimate += c.estimate;
    }
    j.end_object();
    j.member("estimated_output_bytes", estimate);
    j.member("large_textures", r.large_textures);
    write_failures(j, r.failures, [](const Failure &f) { return class_info(f.cls).json_name; });
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
}

}  // namespace

std::string describe_check(HelpKind kind) {
    CheckLine c;
    return describe_command(c.line, kind);
}

int cmd_check(int argc, char **argv) {
    CheckLine c;
    if (const std::optional<int> status = c.line.parse(argc, argv, 1, 1, "PCDATA")) return *status;
    if (const std::optional<int> status = check_build_args("check", c.args)) return *status;
    const std::string &pcdata = c.line.operands()[0];

    ConsoleFrontend ui(c.args.frontend_options());
    FrontendInstalled installed(ui);
    CheckReport report;
    report.folder_problem = pcdata_refusal(pcdata);
    if (report.folder_problem.empty()) {
        FileList list;
        if (const Result listed = list_data_files(pcdata.c_str(), &list.entries, &list.count);
            !listed.ok()) {
            return build_failed(ui, listed);
        }
        const FileListEntry *filelist = list.entries;
        const uint32_t nfiles = list.count;
        uint64_t total = 0, done = 0;
        for (uint32_t i = 0; i < nfiles; i++) total += filelist[i].size;
        /* A build refuses the later of two names that clash, before it
         * converts anything. */
        std::vector<std::string> clashes(nfiles);
        for (const NameConflict &conflict : data_name_conflicts(filelist, nfiles)) {
            clashes[conflict.later] = conflict.reason;
        }
        for (uint32_t i = 0; i < nfiles; i++) {
            const FileListEntry &entry = filelist[i];
            const FileClass cls = file_class(entry.path);
            current_file = entry.path;
            show_current_filename();
            ui_set_file_count(i + 1, nfiles);
            ui_set_progress(total ? double(done) / double(total) : 0);
            report.classes[cls].files++;
            report.classes[cls].bytes += entry.size;
            std::string reason = clashes[i];
            if (!reason.empty() || !check_file(ui, pcdata.c_str(), entry, report, reason))
                report.failures.push_back({entry.path, cls, reason});
            done += entry.size;
        }
        current_file = nullptr;
        ui.finish(nullptr);
    }
    if (c.args.json) {
        print_json(pcdata, report);
    } else {
        print_text(pcdata, report);
    }
    return report.ok() ? 0 : 1;
}

}  // namespace ostevin

#include "folder-checks.h"

#include "data-folder.h"
#include "file-ends.h"
#include "folder-relation.h"
#include "quoting.h"
#include "result.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace ostevin {

namespace {

/* What a data folder must hold, in the order it is looked for: the six
 * subfolders, and in PC data the title logo too. */
size_t required_count(bool pc_data) {
    return DATA_SUBFOLDER_COUNT + (pc_data ? 1 : 0);
}
const char *required_entry(size_t i) {
    return i < DATA_SUBFOLDER_COUNT ? kDataSubfolders[i] : kTitleLogoPath;
}

/* An entry of any kind exists under that name. */
bool exists(const char *path, const char *name) {
    char buf[kPathBufferSize];
    std::snprintf(buf, sizeof(buf), "%s/%s", path, name);
    return g_access(buf, F_OK) == 0;
}

/* A folder that cannot be listed (not there yet) or is empty is accepted;
 * one with an entry asks whether to go on. */
FolderVerdict empty_folder_test(const char *path) {
    GDir *dir = g_dir_open(path, 0, nullptr);
    if (!dir) return {FolderVerdict::accept, FolderMessage::none};
    const bool has_entry = g_dir_read_name(dir) != nullptr;
    g_dir_close(dir);
    if (!has_entry) return {FolderVerdict::accept, FolderMessage::none};
    return {FolderVerdict::ask, FolderMessage::overwrite_generic};
}

/* The number in "data-version.txt", read as "%i" reads it from the first
 * kDataVersionTextMax bytes; false when the file cannot be opened, is no
 * regular file or holds no number there.  Opened without waiting, so that
 * a pipe in its place is refused rather than waited on (file-ends.h). */
constexpr uint32_t kDataVersionTextMax = 4096;

bool read_data_version(const char *path, int *version) {
    char buf[kPathBufferSize];
    std::snprintf(buf, sizeof(buf), "%s/%s", path, "data-version.txt");
    FileEnds text; /* its head alone */
    if (!read_file_ends(buf, kDataVersionTextMax, 0, text)) return false;
    return std::sscanf(text.head.c_str(), "%i", version) == 1;
}

}  // namespace

bool path_too_long(const char *path) {
    return std::strlen(path) + 8 >= kPathBufferSize;
}

namespace {

/* A data folder's verdict from what is wrong with it: one that lacks what
 * it must hold is no data folder; one that has it all but the right data
 * version is out of date. */
FolderVerdict data_folder_verdict(const FolderProblem &problem) {
    switch (problem.kind) {
        case FolderProblem::none:
            return {FolderVerdict::accept, FolderMessage::none};
        case FolderProblem::no_version:
        case FolderProblem::old_version:
            return {FolderVerdict::refuse, FolderMessage::psp_out_of_date};
        default:
            return {FolderVerdict::refuse, FolderMessage::bad_sourcedir};
    }
}

}  // namespace

FolderVerdict check_pcdata(const char *path) {
    return data_folder_verdict(data_folder_problem(path, true));
}

FolderVerdict check_pspout(const char *path) {
    for (const char *name : kDataSubfolders) {
        if (exists(path, name)) return {FolderVerdict::ask, FolderMessage::overwrite_pspout};
    }
    return empty_folder_test(path);
}

FolderVerdict check_gameout(const char *path) {
    if (exists(path, "ostevin.dat")) return {FolderVerdict::ask, FolderMessage::overwrite_gameout};
    return empty_folder_test(path);
}

FolderVerdict check_pspin(const char *path) {
    return data_folder_verdict(data_folder_problem(path, false));
}

FolderProblem data_folder_problem(const char *path, bool pc_data) {
    FolderProblem problem;
    GStatBuf st;
    if (g_stat(path, &st) != 0) {
        const int err = errno;
        problem.kind = err == ENOENT ? FolderProblem::not_found : FolderProblem::unreadable;
        problem.text = err == ENOENT ? std::string("The folder \"") + path + "\" does not exist."
                                     : std::string("\"") + path +
                                           "\" cannot be read: " + system_error_text(err) + ".";
        return problem;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem.kind = FolderProblem::not_a_folder;
        problem.text = std::string("\"") + path + "\" is not a folder.";
        return problem;
    }
    for (size_t i = 0; i < required_count(pc_data); i++) {
        const char *name = required_entry(i);
        char buf[kPathBufferSize];
        std::snprintf(buf, sizeof(buf), "%s/%s", path, name);
        if (g_access(buf, F_OK) == 0) continue;
        const int err = errno;
        problem.entry = name;
        if (err == ENOENT || err == ENOTDIR) {
            problem.kind = FolderProblem::missing_entry;
            problem.text = std::string("\"") + name + "\" is missing from this folder.";
        } else {
            problem.kind = FolderProblem::unreadable;
            problem.text = std::string("\"") + name +
                           "\" cannot be looked for: " + system_error_text(err) + ".";
        }
        return problem;
    }
    if (pc_data) return problem;
    int version = 0;
    if (!read_data_version(path, &version)) {
        problem.kind = FolderProblem::no_version;
        problem.text = "There is no \"data-version.txt\" holding a version number in this folder.";
    } else if (version != kDataVersion) {
        problem.kind = FolderProblem::old_version;
        problem.version = version;
        problem.text = "Its \"data-version.txt\" holds version " + std::to_string(version) +
                       "; this builder needs version " + std::to_string(kDataVersion) + ".";
    }
    return problem;
}

const FolderMessageText &folder_message_text(FolderMessage message) {
    static const FolderMessageText texts[] = {
        {"", "", ""},
        {"message_bad_sourcedir", "This doesn't look like an Ostevin data folder!",
         "One or more necessary files couldn't be found in the folder you selected. Please "
         "double-check that you've chosen the correct folder."},
        {"message_psp_out_of_date", "This PSP data folder is out of date.",
         "The data in the PSP data folder you selected seems to have been generated using an old "
         "version of the Ostevin PSP Builder, and will not work properly with the current "
         "version of the game. You'll need to generate a new PSP data folder from the original "
         "game data in order to complete the build.\n\n(Note: You may also see this error if the "
         "build that created this folder was aborted before it finished.)"},
        {"message_overwrite_pspout", "Do you want to overwrite this folder?",
         "This folder seems to contain Ostevin data files. If this is your original Ostevin "
         "data directory, your data files will be destroyed! Do you want to continue anyway?"},
        {"message_overwrite_gameout", "Do you want to overwrite this folder?",
         "This folder already contains a PSP build of Ostevin. Do you want to replace the "
         "existing files?"},
        {"message_overwrite_generic", "Do you want to overwrite this folder?",
         "It's recommended to use a new folder for storing data. If you continue, data in the "
         "folder you selected may be overwritten. Do you want to continue anyway?"},
        {"message_need_separate_dirs", "You can't use the same folder for input and output!",
         "You've specified the same folder for both the source (PC) data and the new PSP data "
         "to be created. This won't work! Please create a new folder for the PSP data."},
    };
    return texts[static_cast<int>(message)];
}

bool same_data_folders(const char *pcdata, const char *pspout) {
    return folder_relation(pspout, pcdata) == FolderRelation::same;
}

bool folder_within(const char *folder, const char *outer) {
    return folder_relation(folder, outer) != FolderRelation::apart;
}

StartRefusal generate_start_refusal(const char *pcdata, const char *pspout, const char *gameout) {
    /* Equal data folders first: they have a message of their own. */
    switch (folder_nesting(pspout, pcdata)) {
        case FolderNesting::same:
            return {FolderMessage::need_separate_dirs, nullptr};
        case FolderNesting::inside:
            return {FolderMessage::none, kPspInsidePcText};
        case FolderNesting::around:
            return {FolderMessage::none, kPcInsidePspText};
        case FolderNesting::apart:
            break;
    }
    if (folder_within(gameout, pspout)) return {FolderMessage::none, kGameFolderInsideText};
    if (folder_within(gameout, pcdata)) return {FolderMessage::none, kGameInsidePcText};
    return {};
}

StartRefusal reuse_start_refusal(const char *pspin, const char *gameout) {
    if (folder_within(gameout, pspin)) return {FolderMessage::none, kGameFolderInsideText};
    return {};
}

std::string cache_folder_refusal(const char *cache_dir, const char *pcdata, const char *pspout,
                                 const char *gameout) {
    const std::pair<const char *, const char *> folders[] = {{pcdata, "the PC data folder"},
                                                             {pspout, "the PSP data folder"},
                                                             {gameout, "the game folder"}};
    for (const auto &[folder, name] : folders) {
        const char *how = nullptr;
        switch (folder_nesting(cache_dir, folder)) {
            case FolderNesting::apart:
                break;
            case FolderNesting::same:
                how = " is ";
                break;
            case FolderNesting::inside:
                how = " lies inside ";
                break;
            case FolderNesting::around:
                how = " holds ";
                break;
        }
        if (how) {
            return "the cache folder " + quote_name(cache_dir) + how + name + " " +
                   quote_name(folder);
        }
    }
    return "";
}

namespace {

/* A folder with the six subfolders (found out of date as a PSP data
 * folder) that holds what a PC data folder does besides: a title logo that
 * is not a generate build's empty placeholder, and no menu icon. */
bool looks_like_pc_data(const char *path) {
    GStatBuf st;
    const std::string logo = std::string(path) + "/" + kTitleLogoPath;
    const std::string icon = std::string(path) + "/ICON0.PNG";
    return g_stat(logo.c_str(), &st) == 0 && st.st_size > 0 &&
           !g_file_test(icon.c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

FolderChoice judge_folder(FolderRole role, const char *path) {
    FolderChoice decision;
    if (path_too_long(path)) {
        decision.kind = FolderVerdict::refuse;
        decision.error = kPathTooLongText;
        return decision;
    }
    /* The data folders are looked through once: what is wrong with one
     * decides its verdict and is the reason shown with a refusal. */
    FolderProblem problem;
    FolderVerdict verdict{FolderVerdict::refuse, FolderMessage::bad_sourcedir};
    switch (role) {
        case FolderRole::pc_data:
        case FolderRole::psp_in:
            problem = data_folder_problem(path, role == FolderRole::pc_data);
            verdict = data_folder_verdict(problem);
            break;
        case FolderRole::psp_out:
            verdict = check_pspout(path);
            break;
        case FolderRole::game_out:
            verdict = check_gameout(path);
            break;
    }
    decision.kind = verdict.kind;
    decision.message = verdict.message;
    if (verdict.kind != FolderVerdict::refuse) return decision;
    /* Only the data folders are refused, each for what it lacks. */
    decision.problem = std::move(problem);
    decision.pc_data_for_reuse = role == FolderRole::psp_in &&
                                 verdict.message == FolderMessage::psp_out_of_date &&
                                 looks_like_pc_data(path);
    return decision;
}

const char kPathTooLongText[] = "Internal error: pathname too long!\nTry another folder.";
const char kGameFolderInsideText[] =
    "The game folder can't be the PSP data folder or lie inside it: the build would pack its "
    "own output.\nChoose another game folder.";
const char kPspInsidePcText[] =
    "The new PSP data folder can't lie inside the PC data folder: the build would mix its "
    "output with the game's data, and the next build of that folder would take it for game "
    "data.\nChoose another PSP data folder.";
const char kPcInsidePspText[] =
    "The PC data folder can't lie inside the new PSP data folder: the build would write over "
    "the data it reads.\nChoose another PSP data folder.";
const char kGameInsidePcText[] =
    "The game folder can't be the PC data folder or lie inside it: the build would write into "
    "the game's data.\nChoose another game folder.";

}  // namespace ostevin

#include "folder-checks.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

const char *const kPcdataEntries[] = {
    "data", "gfx", "mus", "scripts", "sfx", "vox", "gfx/title/logo.png"};
const char *const kSubfolders[] = {"data", "gfx", "mus", "scripts", "sfx", "vox"};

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

}  // namespace

bool path_too_long(const char *path) {
    return std::strlen(path) + 8 >= kPathBufferSize;
}

FolderVerdict check_pcdata(const char *path) {
    for (const char *name : kPcdataEntries) {
        if (!exists(path, name)) return {FolderVerdict::refuse, FolderMessage::bad_sourcedir};
    }
    return {FolderVerdict::accept, FolderMessage::none};
}

FolderVerdict check_pspout(const char *path) {
    for (const char *name : kSubfolders) {
        if (exists(path, name)) return {FolderVerdict::ask, FolderMessage::overwrite_pspout};
    }
    return empty_folder_test(path);
}

FolderVerdict check_gameout(const char *path) {
    if (exists(path, "ostevin.dat")) return {FolderVerdict::ask, FolderMessage::overwrite_gameout};
    return empty_folder_test(path);
}

FolderVerdict check_pspin(const char *path) {
    for (const char *name : kSubfolders) {
        if (!exists(path, name)) return {FolderVerdict::refuse, FolderMessage::bad_sourcedir};
    }
    char buf[kPathBufferSize];
    std::snprintf(buf, sizeof(buf), "%s/%s", path, "data-version.txt");
    int version = 0;
    bool ok = false;
    if (FILE *f = std::fopen(buf, "r")) {
        ok = std::fscanf(f, "%i", &version) == 1 && version == kDataVersion;
        std::fclose(f);
    }
    if (!ok) return {FolderVerdict::refuse, FolderMessage::psp_out_of_date};
    return {FolderVerdict::accept, FolderMessage::none};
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

bool game_folder_inside(const char *gameout, const char *pspdata) {
    namespace fs = std::filesystem;
    /* The folders need not exist yet (a new PSP data folder, say): follow
     * the links of the part that does and normalise the rest. */
    auto resolved = [](const char *path, fs::path &out) {
        std::error_code ec;
        /* Absolute first: a relative path whose start does not exist yet
         * would stay relative and never match the other. */
        const fs::path absolute = fs::absolute(path, ec);
        if (ec) return false;
        out = fs::weakly_canonical(absolute, ec).lexically_normal();
        if (!out.has_filename()) out = out.parent_path();
        return !ec;
    };
    fs::path psp, game;
    if (!resolved(pspdata, psp) || !resolved(gameout, game)) return false;
    return std::mismatch(psp.begin(), psp.end(), game.begin(), game.end()).first == psp.end();
}

const char kGameFolderInsideText[] =
    "The game folder can't be the PSP data folder or lie inside it: the build would pack its "
    "own output.\nChoose another game folder.";

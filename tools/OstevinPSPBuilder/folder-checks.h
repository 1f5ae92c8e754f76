/*
 * The checks a chosen folder must pass before a build may use it, and the
 * texts of the questions and refusals they lead to.  The window shows these
 * as its message dialogs; the command line prints them.
 */
#ifndef OSTEVIN_FOLDER_CHECKS_H
#define OSTEVIN_FOLDER_CHECKS_H

enum class FolderMessage {
    none,
    bad_sourcedir,
    psp_out_of_date,
    overwrite_pspout,
    overwrite_gameout,
    overwrite_generic,
    need_separate_dirs,
};

struct FolderVerdict {
    enum Kind { accept, refuse, ask } kind;
    FolderMessage message; /* the refusal or the question; none on accept */
};

struct FolderMessageText {
    const char *id;        /* the dialog's id in the window */
    const char *primary;   /* its primary text */
    const char *secondary; /* its secondary text, plain (no markup) */
};

/* The data version a generate build stamps into "data-version.txt". */
constexpr int kDataVersion = 5;

/* Paths are composed in a buffer of this size; a chosen path whose length
 * plus 8 reaches it is refused ("Internal error: pathname too long!..."). */
constexpr int kPathBufferSize = 10000;
bool path_too_long(const char *path);

FolderVerdict check_pcdata(const char *path);  /* PC data folder (generate input) */
FolderVerdict check_pspout(const char *path);  /* new PSP data folder (generate output) */
FolderVerdict check_pspin(const char *path);   /* existing PSP data folder (reuse input) */
FolderVerdict check_gameout(const char *path); /* output game folder (both builds) */

const FolderMessageText &folder_message_text(FolderMessage message);

/* Folders are compared as files: each spelling of a folder (a trailing
 * slash, "./", a ".." detour, a link, a bind mount of it) is the same
 * folder, whether or not it exists yet. */

/* True when the two PC data and new PSP data folders are one folder; the
 * generate build refuses them with "message_need_separate_dirs". */
bool same_data_folders(const char *path_pcdata, const char *path_pspout);

/* True when folder is the folder outer or lies below it. */
bool folder_within(const char *folder, const char *outer);

/* True when the game folder is the PSP data folder or lies below it: the
 * package step would then pack the bundle just written and an earlier
 * package, which shrinks while it is being read. */
bool game_folder_inside(const char *gameout, const char *pspdata);
extern const char kGameFolderInsideText[];

/* Why a generate build may not use these three folders together, or null
 * when it may.  Two equal data folders are left to same_data_folders. */
const char *generate_folders_refusal(const char *pcdata, const char *pspout, const char *gameout);
/* The same for a reuse build. */
const char *reuse_folders_refusal(const char *pspin, const char *gameout);
extern const char kPspInsidePcText[];
extern const char kPcInsidePspText[];
extern const char kGameInsidePcText[];

#endif

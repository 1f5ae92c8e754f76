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

/* True when the game folder is the PSP data folder or lies below it (links
 * followed): the package step would then pack the bundle just written and
 * an earlier package, which shrinks while it is being read.  Both builds
 * refuse such a game folder with kGameFolderInsideText before they start. */
bool game_folder_inside(const char *gameout, const char *pspdata);
extern const char kGameFolderInsideText[];

#endif

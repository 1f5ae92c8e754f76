/*
 * The checks a chosen folder must pass before a build may use it, and the
 * texts of the questions and refusals they lead to.  The window shows these
 * as its message dialogs; the command line prints them.
 */
#ifndef OSTEVIN_FOLDER_CHECKS_H
#define OSTEVIN_FOLDER_CHECKS_H

#include <string>

namespace ostevin {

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

/* Why a data folder is refused, for the user: the same tests as check_pcdata
 * (pc_data true) or check_pspin, in the same order, naming the first that
 * fails.  text is one sentence in the system's encoding of path, e.g.
 * "The folder \"/x\" does not exist." or "\"gfx/title/logo.png\" is missing
 * from this folder."; empty with kind none. */
struct FolderProblem {
    enum Kind {
        none,
        not_found,     /* the folder itself does not exist */
        not_a_folder,  /* the path names a file (or anything but a folder) */
        unreadable,    /* an entry cannot be looked for (permissions, say) */
        missing_entry, /* entry is the first required entry missing */
        no_version,    /* no readable "data-version.txt" holding a number */
        old_version,   /* "data-version.txt" holds another number (version) */
    } kind = none;
    const char *entry = nullptr; /* missing_entry, unreadable: the entry */
    int version = 0;             /* old_version: the number found */
    std::string text;
};
FolderProblem data_folder_problem(const char *path, bool pc_data);

/* Folders are compared as files: each spelling of a folder (a trailing
 * slash, "./", a ".." detour, a link, a bind mount of it) is the same
 * folder, whether or not it exists yet. */

/* True when the two PC data and new PSP data folders are one folder; the
 * generate build refuses them with "message_need_separate_dirs". */
bool same_data_folders(const char *pcdata, const char *pspout);

/* True when folder is the folder outer or lies below it. */
bool folder_within(const char *folder, const char *outer);

/* Why a game folder that is the PSP data folder or lies below it
 * (folder_within) is refused: the package step would then pack the bundle
 * just written and an earlier package, which shrinks while it is being
 * read. */
extern const char kGameFolderInsideText[];

extern const char kPspInsidePcText[];
extern const char kPcInsidePspText[];
extern const char kGameInsidePcText[];

/* The folders a build is given, each with its check above. */
enum class FolderRole {
    pc_data,  /* check_pcdata */
    psp_out,  /* check_pspout */
    psp_in,   /* check_pspin */
    game_out, /* check_gameout */
};

/* Whether a chosen folder may be used, as both front ends decide it before
 * they show it in their own way: accepted, refused, or a question to ask
 * first (overwrite?). */
struct FolderChoice {
    FolderVerdict::Kind kind = FolderVerdict::accept;
    /* The refusal's or the question's texts; none when accepted, and when
     * the refusal is error. */
    FolderMessage message = FolderMessage::none;
    /* A refusal shown as an error instead: kPathTooLongText. */
    const char *error = nullptr;
    /* A refused data folder: what in particular is wrong with it. */
    FolderProblem problem;
    /* A reuse build was given what looks like the PC data folder itself:
     * what a PC data folder holds, a title logo that is not a generate
     * build's empty placeholder, and no menu icon. */
    bool pc_data_for_reuse = false;
};
FolderChoice judge_folder(FolderRole role, const char *path);
extern const char kPathTooLongText[];

/* The checks of the folders together, made when a build is started (each
 * folder was judged on its own when it was chosen): the build may start
 * (nothing set), or is refused with the texts of a message (two equal data
 * folders, need_separate_dirs, said of the PSP data folder) or with a text
 * (one folder inside another). */
struct StartRefusal {
    FolderMessage message = FolderMessage::none;
    const char *text = nullptr;
    explicit operator bool() const { return message != FolderMessage::none || text; }
};
StartRefusal generate_start_refusal(const char *pcdata, const char *pspout, const char *gameout);
StartRefusal reuse_start_refusal(const char *pspin, const char *gameout);

/* Why a generate build may not keep its conversion cache in cache_dir
 * ("" when it may): a cache folder that is one of the build's folders,
 * holds one or lies inside one would be packed as game data or read as
 * PC data, or would write into what the build reads. */
std::string cache_folder_refusal(const char *cache_dir, const char *pcdata, const char *pspout,
                                 const char *gameout);

}  // namespace ostevin

#endif
